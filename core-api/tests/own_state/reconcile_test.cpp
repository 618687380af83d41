#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "own_state_fixture.hpp"
#include "vantrel/api/account/account_rows.hpp"
#include "vantrel/api/contacts/contact_notes.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/own_state/reconcile.hpp"
#include "vantrel/api/records/spam_jobs.hpp"
#include "vantrel/api/session/arrivals.hpp"
#include "vantrel/api/session/follow_ups.hpp"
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

// Two devices of one account, reduced to what the merge sees: each device's record and the
// log's value. A push writes a device's record to the log, where the last write wins; a pass
// merges the log's record into the device's and leaves the result in both (stored, and written
// back when it differs from the log's).
template <class Record, auto Merge>
struct TwoDevices {
  Record here, there, log;
  void push(const Record& r) { log = r; }
  void pass(Record& device) {
    device = Merge(log, device);
    log = device;
  }
  // Passes on both devices, the one whose push came first starting, until nothing changes.
  bool settle(bool here_first) {
    for (int round = 0; round < 4; ++round) {
      pass(here_first ? here : there);
      pass(here_first ? there : here);
      if (here == there && there == log) return true;
    }
    return false;
  }
};

// One contact's note changed on two devices, apart and together, in both orders of their pushes:
// both devices end with the same record, and a removal (a cleared entry) keeps its place against
// an older note and gives way to a later one.
TEST(RecordRulesContactNotesMerge, RemovalsAndReAddsInBothOrders) {
  struct Change {
    const char* nickname;
    const char* notes;
    std::uint64_t now;
  };
  struct Case {
    const char* what;
    std::vector<Change> here, there;
    bool there_after_here;  // the other device changes only once this one's change reached it
    proto::ContactNote expected;
  };
  const std::vector<Case> cases{
      {"removed here", {{"", "", 20}}, {}, false, {"", "", 20}},
      {"removed here, an older edit there",
       {{"", "", 20}},
       {{"Ada L.", "", 15}},
       false,
       {"", "", 20}},
      {"removed here, a later edit there",
       {{"", "", 20}},
       {{"Ada L.", "", 25}},
       false,
       {"Ada L.", "", 25}},
      {"removed and set again here",
       {{"", "", 20}, {"Ada", "again", 20}},
       {},
       false,
       {"Ada", "again", 21}},
      {"removed on both", {{"", "", 20}}, {{"", "", 22}}, false, {"", "", 22}},
      {"edited on both", {{"Ada H.", "", 20}}, {{"Ada L.", "", 22}}, false, {"Ada L.", "", 22}},
      {"set again there, behind in time, after the removal came",
       {{"", "", 20}},
       {{"Ada", "back", 12}},
       true,
       {"Ada", "back", 21}},
  };
  const proto::ContactNote start{"Ada", "met at the fair", 10};
  for (const auto& c : cases) {
    for (const bool here_last : {true, false}) {
      if (c.there_after_here && !here_last) continue;
      SCOPED_TRACE(std::string(c.what) +
                   (here_last ? ", pushed last here" : ", pushed last there"));
      TwoDevices<proto::ContactNotes, merge_contact_notes> d;
      d.here.entries[kAda] = start;
      d.there = d.log = d.here;
      const auto change = [&](proto::ContactNotes& r, const std::vector<Change>& list) {
        if (list.empty()) return;
        for (const auto& ch : list)
          ASSERT_TRUE(set_contact_note(r, kAda, ch.nickname, ch.notes, ch.now));
        d.push(r);
      };
      if (here_last) {
        if (c.there_after_here) {
          change(d.here, c.here);
          d.pass(d.there);
          change(d.there, c.there);
        } else {
          change(d.there, c.there);
          change(d.here, c.here);
        }
      } else {
        change(d.here, c.here);
        change(d.there, c.there);
      }
      ASSERT_TRUE(d.settle(!here_last));
      EXPECT_EQ(d.here.entries.at(kAda), c.expected);
      EXPECT_TRUE(d.here.removed.empty());
    }
  }
  // Equal stamps on both devices: both end with the same entry, whichever was pushed last.
  for (const bool here_last : {true, false}) {
    TwoDevices<proto::ContactNotes, merge_contact_notes> d;
    ASSERT_TRUE(set_contact_note(d.here, kAda, "", "", 30));
    ASSERT_TRUE(set_contact_note(d.there, kAda, "Ada", "", 30));
    d.push(here_last ? d.there : d.here);
    d.push(here_last ? d.here : d.there);
    ASSERT_TRUE(d.settle(!here_last));
    EXPECT_EQ(d.here.entries.at(kAda),
              (here_last ? proto::ContactNote{"", "", 30} : proto::ContactNote{"Ada", "", 30}));
  }
}

// The full record evicts cleared entries. A device that missed a removal and the eviction of its
// cleared entry does not bring the note back; notes made apart on both devices stay; the
// removal, held in the removed map, gives way to the note set again later.
TEST(RecordRulesContactNotesMerge, AnEvictedRemovalDoesNotBringTheNoteBack) {
  proto::ContactNotes full;
  for (std::size_t i = 0; full.entries.size() + 3 < proto::kContactNotesMaxEntries; ++i)
    full.entries["c" + std::to_string(10000 + i)] = {"", "kept", 100 + i};
  full.entries["x"] = {"Xia", "met at the fair", 10};
  full.entries["w"] = {"", "", 50};
  full.entries["v"] = {"", "", 70};
  ASSERT_EQ(full.entries.size(), proto::kContactNotesMaxEntries);
  for (const bool here_last : {true, false}) {
    SCOPED_TRACE(here_last ? "pushed last here" : "pushed last there");
    TwoDevices<proto::ContactNotes, merge_contact_notes> d;
    d.here = d.there = d.log = full;
    // Here: the note removed, then a new contact's note evicts its cleared entry.
    ASSERT_TRUE(set_contact_note(d.here, "x", "", "", 20));
    ASSERT_TRUE(set_contact_note(d.here, "z", "Zoe", "", 30));
    ASSERT_FALSE(d.here.entries.contains("x"));
    ASSERT_EQ(d.here.removed, (std::map<std::string, std::uint64_t>{{"x", 20}}));
    // There, without either: another new note evicts the oldest cleared entry it holds.
    ASSERT_TRUE(set_contact_note(d.there, "y", "Yan", "", 40));
    ASSERT_TRUE(d.there.entries.contains("x"));
    d.push(here_last ? d.there : d.here);
    d.push(here_last ? d.here : d.there);
    ASSERT_TRUE(d.settle(!here_last));
    EXPECT_FALSE(d.here.entries.contains("x"));
    EXPECT_TRUE(d.here.entries.contains("y"));
    EXPECT_TRUE(d.here.entries.contains("z"));
    EXPECT_EQ(d.here.entries.size(), proto::kContactNotesMaxEntries);
    EXPECT_TRUE(proto::validate_contact_notes(d.here));

    // The note set again on the device that had missed the removal, with a clock behind it.
    ASSERT_TRUE(set_contact_note(d.there, "x", "Xia", "again", 15));
    d.push(d.there);
    ASSERT_TRUE(d.settle(false));
    EXPECT_EQ(d.here.entries.at("x"), (proto::ContactNote{"Xia", "again", 21}));
    EXPECT_FALSE(d.here.removed.contains("x"));
  }
}

// A follow-up cleared, or cleared and set again, within the second of the write it replaces,
// while the other device changed another one: the later write wins on both devices, in both
// orders of the pushes.
TEST(RecordRulesFollowUpsMerge, AClearInTheSecondOfItsSetStaysCleared) {
  const std::string key(32, 'a');
  const std::string other(32, 'b');
  for (const bool set_again : {false, true}) {
    for (const bool here_last : {true, false}) {
      SCOPED_TRACE(std::string(set_again ? "set again" : "cleared") +
                   (here_last ? ", pushed last here" : ", pushed last there"));
      TwoDevices<proto::FollowUps, merge_follow_ups> d;
      follow_ups_insert(d.here, key, {500, 100, false});
      d.there = d.log = d.here;
      follow_ups_insert(d.here, key, {0, 100, true});
      if (set_again) follow_ups_insert(d.here, key, {600, 100, false});
      follow_ups_insert(d.there, other, {700, 90, false});
      d.push(here_last ? d.there : d.here);
      d.push(here_last ? d.here : d.there);
      ASSERT_TRUE(d.settle(!here_last));
      const proto::FollowUp expected =
          set_again ? proto::FollowUp{600, 102, false} : proto::FollowUp{0, 101, true};
      EXPECT_EQ(d.here.entries.at(key), expected);
      EXPECT_TRUE(d.here.entries.contains(other));
    }
  }
}

// A device that missed a clear and the eviction of the cleared entry (the full record moves it
// to its removed map) does not bring the reminder back; set again later, it comes back.
TEST(RecordRulesFollowUpsMerge, AnEvictedClearDoesNotBringTheReminderBack) {
  const auto key = [](unsigned n) {
    std::string k = std::to_string(n);
    return std::string(32 - k.size(), '0') + k;
  };
  proto::FollowUps full;
  for (unsigned n = 1; n <= kFollowUpsKept; ++n) full.entries[key(n)] = {5000 + n, 100, false};
  for (const bool here_last : {true, false}) {
    SCOPED_TRACE(here_last ? "pushed last here" : "pushed last there");
    TwoDevices<proto::FollowUps, merge_follow_ups> d;
    d.here = d.there = d.log = full;
    follow_ups_insert(d.here, key(7), {0, 200, true});
    follow_ups_insert(d.here, key(2000), {9000, 210, false});
    ASSERT_FALSE(d.here.entries.contains(key(7)));
    ASSERT_EQ(d.here.removed, (std::map<std::string, std::uint64_t>{{key(7), 200}}));
    follow_ups_insert(d.there, key(3000), {9500, 220, false});
    d.push(here_last ? d.there : d.here);
    d.push(here_last ? d.here : d.there);
    ASSERT_TRUE(d.settle(!here_last));
    EXPECT_FALSE(d.here.entries.contains(key(7)));
    EXPECT_TRUE(d.here.entries.contains(key(2000)));
    EXPECT_TRUE(d.here.entries.contains(key(3000)));
    EXPECT_TRUE(proto::validate_follow_ups(d.here));

    follow_ups_insert(d.there, key(7), {9900, 150, false});
    d.push(d.there);
    ASSERT_TRUE(d.settle(false));
    const proto::FollowUp again{9900, 201, false};
    EXPECT_EQ(d.here.entries.at(key(7)), again);
    EXPECT_FALSE(d.here.removed.contains(key(7)));
  }
}

// Groups changed on two devices in both orders of their pushes: both end with the same list, a
// removed group does not come back (also against a rename there), and groups made apart stay.
TEST(RecordRulesGroupsMerge, RemovalsStayAndNewGroupsJoinInBothOrders) {
  using Groups = proto::ContactGroups;
  const auto remove = [](std::uint32_t id) {
    return [id](Groups& g) {
      std::erase_if(g.groups, [id](const proto::ContactGroup& x) { return x.id == id; });
    };
  };
  const auto make = [](const char* name) {
    return [name](Groups& g) { g.groups.push_back({g.number++, name, {}}); };
  };
  const auto rename = [](std::uint32_t id, const char* name) {
    return [id, name](Groups& g) {
      for (auto& x : g.groups)
        if (x.id == id) x.name = name;
    };
  };
  using Change = std::function<void(Groups&)>;
  struct Case {
    const char* what;
    std::vector<Change> here, there;
    bool there_after_here;
    std::vector<std::pair<std::uint32_t, std::string>> expected;  // by id
    std::uint32_t number;
  };
  const std::vector<Case> cases{
      {"removed here", {remove(1)}, {}, false, {{0, "Team"}}, 2},
      {"removed here, made there",
       {remove(1)},
       {make("Choir")},
       false,
       {{0, "Team"}, {2, "Choir"}},
       3},
      {"removed here, renamed there",
       {remove(1)},
       {rename(1, "Climbing club")},
       false,
       {{0, "Team"}},
       2},
      {"removed on both", {remove(1)}, {remove(0)}, false, {}, 2},
      {"removed and made here",
       {remove(1), make("Choir")},
       {},
       false,
       {{0, "Team"}, {2, "Choir"}},
       3},
      {"made here, removed there after it came",
       {make("Choir")},
       {remove(2)},
       true,
       {{0, "Team"}, {1, "Climbing"}},
       3},
  };
  for (const auto& c : cases) {
    for (const bool here_last : {true, false}) {
      if (c.there_after_here && !here_last) continue;
      SCOPED_TRACE(std::string(c.what) +
                   (here_last ? ", pushed last here" : ", pushed last there"));
      TwoDevices<Groups, merge_groups> d;
      d.here = Groups{{{0, "Team", {kAda}}, {1, "Climbing", {}}}, 2};
      d.there = d.log = d.here;
      const auto change = [&](Groups& r, const std::vector<Change>& list) {
        if (list.empty()) return;
        for (const auto& ch : list) ch(r);
        d.push(r);
      };
      if (c.there_after_here) {
        change(d.here, c.here);
        d.pass(d.there);
        change(d.there, c.there);
      } else {
        change(here_last ? d.there : d.here, here_last ? c.there : c.here);
        change(here_last ? d.here : d.there, here_last ? c.here : c.there);
      }
      ASSERT_TRUE(d.settle(!here_last));
      std::vector<std::pair<std::uint32_t, std::string>> got;
      for (const auto& g : d.here.groups) got.emplace_back(g.id, g.name);
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, c.expected);
      EXPECT_EQ(d.here.number, c.number);
    }
  }
}

// The pass keeps a group made here and leaves out one removed here, and writes the list back to
// the log, which still held the removed group.
TEST_F(OwnStateSync, AGroupRemovedHereStaysRemovedAndOneMadeHereIsWrittenBack) {
  const std::vector<proto::ContactGroup> mine{{0, "Team", {kAda}}, {2, "Choir", {}}};
  set_local_groups(mine, 3);
  Bytes value;
  ASSERT_TRUE(proto::encode_contact_groups(
      proto::ContactGroups{{{0, "Team", {kAda}}, {1, "Climbing", {}}}, 2}, value));
  set_synced(std::string(kGroupsKey), value);
  EXPECT_FALSE(pass().groups);
  EXPECT_EQ(local_groups(), (GroupsCopy{mine, 3}));
  ASSERT_TRUE(synced(std::string(kGroupsKey)).has_value());
  EXPECT_EQ(decode_groups_value(*synced(std::string(kGroupsKey))).value(),
            (proto::ContactGroups{mine, 3}));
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
