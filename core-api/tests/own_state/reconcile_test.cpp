#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "own_state_fixture.hpp"
#include "vantrel/api/account/account_rows.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/own_state/reconcile.hpp"
#include "vantrel/api/records/spam_jobs.hpp"
#include "vantrel/api/session/arrivals.hpp"
#include "vantrel/mail/mailbox/spam.hpp"

namespace vantrel::api::own_state {
namespace {

using testing::draft_id;
using testing::draft_with_attachment;
using testing::kAda;
using testing::kBob;
using testing::kPng;
using testing::kRedPng;
using testing::small_draft;

class OwnStateSync : public testing::OwnStateSession {
 protected:
  OwnStateSyncOutcome pass() {
    auto r = run(sync_own_state(session_));
    EXPECT_TRUE(r.has_value()) << (r ? "" : std::string(proto::error_code(r.error())));
    return r.value_or(OwnStateSyncOutcome{});
  }
  std::optional<proto::IdentityRecord> memory_identity() {
    return identity_record_snapshot(*session_);
  }
  void set_memory_identity(proto::IdentityRecord r) {
    std::lock_guard lock(session_->identity_mutex);
    session_->identity_record = std::move(r);
  }
  static Bytes draft_bytes(const LoadedDraft& d) { return encode_loaded_draft(d).value(); }
};

TEST_F(OwnStateSync, AnEmptyAccountWithoutSyncedValuesWritesNothing) {
  const auto before = clock_map();
  EXPECT_EQ(pass(), OwnStateSyncOutcome{});
  EXPECT_EQ(clock_map(), before);
  EXPECT_TRUE(synced_drafts().empty());
}

TEST_F(OwnStateSync, IdentityWrittenWhenOnlyLocalAndAdoptedWhenTheAvatarDiffers) {
  proto::IdentityRecord local;
  local.display_name = "Ada";
  local.avatar = kPng;
  set_memory_identity(local);
  auto first = pass();
  EXPECT_FALSE(first.identity);
  ASSERT_TRUE(synced(std::string(kIdentityKey)).has_value());
  EXPECT_EQ(proto::decode_identity_record(*synced(std::string(kIdentityKey))).value(), local);

  // Another device changed only the avatar.
  proto::IdentityRecord remote = local;
  remote.avatar = kRedPng;
  set_synced(std::string(kIdentityKey), proto::encode_identity_record(remote).value());
  auto second = pass();
  EXPECT_TRUE(second.identity);
  EXPECT_EQ(memory_identity(), remote);
  EXPECT_EQ(proto::decode_identity_record(raw_row(records::kIdentityRow.byte).value()).value(),
            remote);
  // The same value again adopts nothing.
  EXPECT_FALSE(pass().identity);

  // A synced record whose avatar is no picture is refused; the local one stays.
  proto::IdentityRecord broken = remote;
  broken.avatar = Bytes(64, 0x42);
  set_synced(std::string(kIdentityKey), proto::encode_identity_record(broken).value());
  EXPECT_FALSE(pass().identity);
  EXPECT_EQ(logged("identity_sync_refused"), 1u);
  EXPECT_EQ(memory_identity(), remote);
}

TEST_F(OwnStateSync, GroupsWithALargerCounterAreAdoptedAndRefusedOnesLeftAlone) {
  const std::vector<proto::ContactGroup> groups{{0, "Team", {kAda}}};
  set_local_groups(groups, 1);
  Bytes value;
  ASSERT_TRUE(proto::encode_contact_groups(proto::ContactGroups{groups, 5}, value));
  set_synced(std::string(kGroupsKey), value);
  EXPECT_TRUE(pass().groups);
  EXPECT_EQ(local_groups(), (GroupsCopy{groups, 5}));
  const auto row = raw_row(records::kGroupsRow.byte);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(proto::decode_versioned<proto::ContactGroups>(*row).value(),
            (proto::ContactGroups{groups, 5}));

  // A group id equal to the counter is refused.
  Bytes bad;
  ASSERT_TRUE(proto::encode_contact_groups(proto::ContactGroups{{{9, "Other", {kBob}}}, 9}, bad));
  set_synced(std::string(kGroupsKey), bad);
  EXPECT_FALSE(pass().groups);
  EXPECT_EQ(logged("groups_sync_refused"), 1u);
  EXPECT_EQ(local_groups(), (GroupsCopy{groups, 5}));
}

TEST_F(OwnStateSync, DraftsAdoptedRemovedKeptAndPushed) {
  // 1: equal on both sides; 2: removed on another device; 3: newer on another device; 4: edited
  // here later than the log's copy; 5: only here; 6: a marker against a small local draft.
  for (std::uint8_t n : {1, 2, 3, 4, 6}) {
    put_local(draft_id(n), small_draft("local " + std::to_string(n), 100));
  }
  put_local(draft_id(5), small_draft("only here", 100));
  set_synced_draft(draft_id(1), draft_bytes(small_draft("local 1", 100)));
  set_synced_draft(draft_id(2), draft_bytes(small_draft("local 2", 100)));
  set_synced_draft(draft_id(2), std::nullopt);
  set_synced_draft(draft_id(3), draft_bytes(small_draft("remote 3", 200)));
  set_synced_draft(draft_id(4), draft_bytes(small_draft("old 4", 50)));
  set_synced_draft(draft_id(6), Bytes{0, 1});
  // 7: a draft only in the log.
  set_synced_draft(draft_id(7), draft_bytes(small_draft("remote 7", 300)));

  const auto outcome = pass();
  EXPECT_EQ(outcome.drafts, 3u);  // 2 removed, 3 replaced, 7 added

  EXPECT_EQ(local(draft_id(1))->draft.subject, "local 1");
  EXPECT_FALSE(local(draft_id(2)).has_value());
  EXPECT_EQ(local(draft_id(3))->draft.subject, "remote 3");
  EXPECT_EQ(local(draft_id(4))->draft.subject, "local 4");
  EXPECT_EQ(local(draft_id(7))->draft.subject, "remote 7");
  ASSERT_TRUE(local(draft_id(6)).has_value());
  EXPECT_EQ(logged("draft_sync_refused"), 1u);

  // The kept local edit and the local-only draft went to the log; the marker stayed.
  EXPECT_EQ(synced_draft(draft_id(4)), draft_bytes(small_draft("local 4", 100)));
  EXPECT_EQ(synced_draft(draft_id(5)), draft_bytes(small_draft("only here", 100)));
  EXPECT_EQ(synced_draft(draft_id(6)), (Bytes{0, 1}));

  // The adopted drafts are in the store, the removed one is not.
  const auto rows = stored_drafts();
  EXPECT_TRUE(rows.contains(draft_id(3)));
  EXPECT_TRUE(rows.contains(draft_id(7)));
  EXPECT_FALSE(rows.contains(draft_id(2)));

  // A second pass has nothing left to take in.
  EXPECT_EQ(pass().drafts, 0u);
}

TEST_F(OwnStateSync, AMarkerLeavesALocallyTooLargeDraftAlone) {
  put_local(draft_id(1), draft_with_attachment(proto::kSyncedDraftMaxLen));
  set_synced_draft(draft_id(1), Bytes{0, 1});
  EXPECT_EQ(pass().drafts, 0u);
  EXPECT_TRUE(local(draft_id(1)).has_value());
  EXPECT_EQ(logged("draft_sync_refused"), 0u);
}

TEST_F(OwnStateSync, ARefusedSyncedDraftKeepsTheLocalOne) {
  put_local(draft_id(1), small_draft("mine", 100));
  LoadedDraft scripted = small_draft("theirs", 500);
  scripted.draft.html = "<script>alert(1)</script>";
  set_synced_draft(draft_id(1), draft_bytes(scripted));
  EXPECT_EQ(pass().drafts, 0u);
  EXPECT_EQ(local(draft_id(1))->draft.subject, "mine");
  EXPECT_EQ(logged("draft_sync_refused"), 1u);
}

TEST_F(OwnStateSync, KeyedEntriesMergeByStampTheSyncedOneWinningATie) {
  proto::InviteAnswers local;
  local.entries["tie"] = {proto::InviteAnswer::Declined, 10};
  local.entries["later here"] = {proto::InviteAnswer::Tentative, 20};
  proto::InviteAnswers remote;
  remote.entries["tie"] = {proto::InviteAnswer::Accepted, 10};
  remote.entries["later here"] = {proto::InviteAnswer::Accepted, 5};
  remote.entries["only there"] = {proto::InviteAnswer::Accepted, 1};
  put_row(records::kInviteAnswersRow, proto::encode_invite_answers(local).value());
  set_synced("invite_answers", proto::encode_invite_answers(remote).value());
  pass();

  proto::InviteAnswers merged;
  merged.entries["tie"] = {proto::InviteAnswer::Accepted, 10};
  merged.entries["later here"] = {proto::InviteAnswer::Tentative, 20};
  merged.entries["only there"] = {proto::InviteAnswer::Accepted, 1};
  EXPECT_EQ(proto::decode_invite_answers(raw_row(records::kInviteAnswersRow).value()).value(),
            merged);
  EXPECT_EQ(proto::decode_invite_answers(synced("invite_answers").value()).value(), merged);

  // Notes only held here go to the log; a synced record that does not decode is refused.
  proto::ContactNotes notes;
  notes.entries[kAda] = {"Ada", "met at the fair", 3};
  put_row(records::kContactNotesRow, proto::encode_contact_notes(notes).value());
  set_synced("follow_ups", Bytes{9, 9, 9});
  pass();
  EXPECT_EQ(proto::decode_contact_notes(synced("contact_notes").value()).value(), notes);
  EXPECT_EQ(logged("record_sync_refused"), 1u);
}

// The merge itself: a copy of the synced record, a local entry taking its place only with a
// strictly later time (compared unsigned), entries of either side alone kept.
TEST(RecordRulesContactNotesMerge, LaterTimeWinsAndTheSyncedEntryKeepsATie) {
  proto::ContactNotes synced;
  synced.entries["equal"] = {"Synced", "kept on a tie", 7};
  synced.entries["later here"] = {"Old", "older", 7};
  synced.entries["later there"] = {"New", "newer", UINT64_MAX};
  synced.entries["only there"] = {"There", "", 1};
  proto::ContactNotes local;
  local.entries["equal"] = {"Local", "lost on a tie", 7};
  local.entries["later here"] = {"Mine", "newer here", 8};
  local.entries["later there"] = {"Mine", "older here", UINT64_MAX - 1};
  local.entries["only here"] = {"Here", "", 0};
  const auto merged = merge_contact_notes(synced, local);
  proto::ContactNotes expected;
  expected.entries["equal"] = synced.entries["equal"];
  expected.entries["later here"] = local.entries["later here"];
  expected.entries["later there"] = synced.entries["later there"];
  expected.entries["only there"] = synced.entries["only there"];
  expected.entries["only here"] = local.entries["only here"];
  EXPECT_EQ(merged, expected);
  EXPECT_EQ(merge_contact_notes(synced, {}), synced);
  EXPECT_EQ(merge_contact_notes({}, local), local);
}

// One contact's notes changed on this device and on another one (whose record is in the sync
// log): after this device's pass both the stored row and the log hold the same entry, the one
// with the later time, or the log's entry when the times are equal.
class RecordRulesContactNotes : public OwnStateSync {};

TEST_F(RecordRulesContactNotes, TwoDevicesEndWithTheSameNotes) {
  struct Case {
    const char* what;
    std::uint64_t here, there;
    bool here_wins;
  };
  for (const auto& c : {Case{"later here", 20, 10, true}, Case{"later there", 10, 20, false},
                        Case{"equal times", 15, 15, false}}) {
    proto::ContactNotes here;
    here.entries[kAda] = {"Ada", std::string("written here: ") + c.what, c.here};
    proto::ContactNotes there;
    there.entries[kAda] = {"Ada L.", std::string("written there: ") + c.what, c.there};
    put_row(records::kContactNotesRow, proto::encode_contact_notes(here).value());
    set_synced("contact_notes", proto::encode_contact_notes(there).value());
    pass();
    const auto& winner = c.here_wins ? here : there;
    EXPECT_EQ(proto::decode_contact_notes(raw_row(records::kContactNotesRow).value()).value(),
              winner)
        << c.what;
    EXPECT_EQ(proto::decode_contact_notes(synced("contact_notes").value()).value(), winner)
        << c.what;
  }
}

// Entries made apart on two devices can join beyond the record's bound: up to the bound the
// merge is taken; beyond it neither the row nor the log changes, the refusal is logged, and the
// pass goes on to the next kinds (the notes only held here reach the log) and runs again.
TEST_F(OwnStateSync, AMergeBeyondTheRecordsBoundKeepsBothRecords) {
  const auto answers = [](char side, std::size_t count) {
    proto::InviteAnswers r;
    for (std::size_t n = 0; n < count; ++n) {
      r.entries[side + std::to_string(n)] = {proto::InviteAnswer::Accepted, 1};
    }
    return r;
  };
  struct Case {
    std::size_t here, there;
    bool merged;
  };
  const std::size_t max = proto::kInviteAnswersMaxEntries;
  std::uint64_t stamp = 0;
  for (const Case c : {Case{max / 2, max - max / 2, true}, Case{max / 2, max - max / 2 + 1, false},
                       Case{max, 1, false}}) {
    SCOPED_TRACE(std::to_string(c.here) + " + " + std::to_string(c.there));
    const proto::InviteAnswers local = answers('l', c.here);
    const proto::InviteAnswers remote = answers('r', c.there);
    put_row(records::kInviteAnswersRow, proto::encode_invite_answers(local).value());
    set_synced("invite_answers", proto::encode_invite_answers(remote).value());
    proto::ContactNotes notes;
    const std::string note_key = "note " + std::to_string(++stamp);
    notes.entries[note_key] = {"Ada", "met at the fair", stamp};
    put_row(records::kContactNotesRow, proto::encode_contact_notes(notes).value());
    const std::size_t refused = logged("record_sync_refused");
    pass();

    proto::InviteAnswers both = remote;
    both.entries.insert(local.entries.begin(), local.entries.end());
    const auto row = proto::decode_invite_answers(raw_row(records::kInviteAnswersRow).value());
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(*row, c.merged ? both : local);
    EXPECT_EQ(proto::decode_invite_answers(synced("invite_answers").value()).value(),
              c.merged ? both : remote);
    EXPECT_EQ(logged("record_sync_refused"), refused + (c.merged ? 0 : 1));
    EXPECT_TRUE(proto::decode_contact_notes(synced("contact_notes").value())
                    .value()
                    .entries.contains(note_key));
    pass();
    EXPECT_EQ(proto::decode_invite_answers(raw_row(records::kInviteAnswersRow).value()).value(),
              c.merged ? both : local);
  }
}

TEST_F(OwnStateSync, FilterRepliesMergeAndTheCounterTakesTheLarger) {
  proto::MailFilters local;
  local.replied["a@example.com"] = 50;
  local.next_rule_id = 4;
  proto::MailFilters remote;
  remote.replied["a@example.com"] = 40;
  remote.replied["b@example.com"] = 60;
  remote.next_rule_id = 2;
  job([local](mail::MailState&, store::Store& st,
              const mail::StoreJobEnv&) -> std::expected<void, mail::DeliveryError> {
    if (!records::save_filters_row(st, local))
      return std::unexpected(mail::DeliveryError::task_failed());
    return {};
  });
  set_synced("filters", proto::encode_filters(remote).value());
  pass();
  proto::MailFilters merged = remote;
  merged.replied["a@example.com"] = 50;
  merged.next_rule_id = 4;
  EXPECT_EQ(proto::decode_filters(synced("filters").value()).value(), merged);
}

// A record adopted from an own device replaces the one the session's arrivals read: the next
// arrival's rules are the adopted ones, not a record read before the pass.
TEST_F(OwnStateSync, AnAdoptedFilterRecordIsWhatTheNextArrivalReads) {
  const auto read = [&] {
    auto f = run(current_filters(session_));
    EXPECT_TRUE(f.has_value());
    return f ? **f : proto::MailFilters{};
  };
  EXPECT_EQ(read(), proto::MailFilters{});  // the default record, now held by the session
  proto::MailFilters remote;
  proto::FilterRule rule;
  rule.id = 1;
  rule.enabled = true;
  rule.name = "from the laptop";
  rule.subject = "invoice";
  rule.mark_read = true;
  remote.rules.push_back(rule);
  remote.next_rule_id = 2;
  set_synced("filters", proto::encode_filters(remote).value());
  pass();
  EXPECT_EQ(read(), remote);
}

// The spam step over the training rows: a sample the rows lack, or a newer different one, is
// taken in; an older one is not; one that does not decode is refused; the rows' own samples the
// log lacks are written to it.
TEST_F(OwnStateSync, SpamSamplesTakenInByTheirStampAndLocalOnesWritten) {
  auto sample = [](bool spam, std::uint64_t at) {
    return mail::make_spam_sample(spam, at, "spammer@example.org", {3, 1, 2});
  };
  auto id = [](std::uint8_t n) {
    proto::Id16 v{};
    v[15] = n;
    return v;
  };
  auto key = [](const proto::Id16& v) { return "spam." + id_text(v); };
  const auto local_rows = [&] {
    std::map<proto::Id16, mail::SpamSample> out;
    job([&out](mail::MailState&, store::Store& st,
               const mail::StoreJobEnv&) -> std::expected<void, mail::DeliveryError> {
      auto r = records::spam_records(st);
      if (!r) return std::unexpected(mail::DeliveryError::task_failed());
      for (auto& [rid, sample] : *r) out.emplace(rid, std::move(sample));
      return {};
    });
    return out;
  };
  // Local: 1 (stamp 50), 2 (stamp 50), 5 (only here).
  const std::vector<SpamRowEntry> rows = {
      {id(1), mail::encode_spam_sample(sample(true, 50)).value()},
      {id(2), mail::encode_spam_sample(sample(true, 50)).value()},
      {id(5), mail::encode_spam_sample(sample(false, 7)).value()}};
  job([&rows](mail::MailState&, store::Store& st,
              const mail::StoreJobEnv&) -> std::expected<void, mail::DeliveryError> {
    if (!spam_rows_put(st, rows)) return std::unexpected(mail::DeliveryError::task_failed());
    return {};
  });
  set_synced(key(id(1)), mail::encode_spam_sample(sample(false, 49)).value());  // older
  set_synced(key(id(2)), mail::encode_spam_sample(sample(false, 51)).value());  // newer
  set_synced(key(id(3)), mail::encode_spam_sample(sample(true, 1)).value());    // new here
  set_synced(key(id(4)), Bytes{7, 7});                                          // undecodable
  pass();
  const auto now = local_rows();
  EXPECT_EQ(now.at(id(1)), sample(true, 50));
  EXPECT_EQ(now.at(id(2)), sample(false, 51));
  EXPECT_EQ(now.at(id(3)), sample(true, 1));
  EXPECT_FALSE(now.contains(id(4)));
  EXPECT_EQ(logged("spam_sample_refused"), 1u);
  ASSERT_TRUE(synced(key(id(5))).has_value());
  EXPECT_EQ(mail::decode_spam_sample(*synced(key(id(5)))).value(), sample(false, 7));
  // The older synced sample is not written over with the local one either.
  EXPECT_EQ(mail::decode_spam_sample(*synced(key(id(1)))).value(), sample(false, 49));
}

}  // namespace
}  // namespace vantrel::api::own_state
