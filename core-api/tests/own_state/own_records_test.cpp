/*
 * Checks how drafts, contact groups and the identity pass between the local store and the synced
 * own state. The first tests need no session: they try the acceptance rules for values written by
 * another device and the size bound past which a draft travels as a short marker. The push tests
 * change local rows, call a push and read the synced value back, or let the compose frame do the
 * push after a command. A push that fails is logged and leaves the command's own result alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "own_state_fixture.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/compose/session_compose.hpp"
#include "vantrel/testing/store_faults.hpp"

namespace vantrel::api::own_state {
namespace {

using testing::draft_id;
using testing::draft_with_attachment;
using testing::kAda;
using testing::kBob;
using testing::OwnStateSession;
using testing::small_draft;

// --- checks of what another device wrote ------------------------------------------------------

proto::SyncedDraftBody valid_body() {
  // The base for the whole table: it has to pass each rule, so that a refusal can be put down to
  // the single edit made to it. The attachment id 2 is below the counter 3, and 300 seconds has
  // its refused neighbour at 299.
  proto::SyncedDraftBody d;
  d.to = {kAda};
  d.cc = {kBob};
  d.subject = "Lunch";
  d.html = "<p>Hello</p>";
  d.text = "Hello";
  d.attachments.push_back({2, "menu.pdf", "application/pdf", false, Bytes(10, 1)});
  d.attachment_counter = 3;
  d.disappear_after = 300;
  return d;
}

TEST(SyncedDraftCheck, TableOfRefusedDraftsAndTheirValidNeighbours) {
  struct Case {
    const char* name;
    // A plain function pointer, so the edits must be lambdas without captures.
    void (*edit)(proto::SyncedDraftBody&);
    bool accepted;
  };
  const Case cases[] = {
      {"the valid draft", [](auto&) {}, true},
      {"60 to and 41 cc (101)",
       [](auto& d) {
         // Neither list is over 100 alone; 60 + 41 = 101 is refused and 60 + 40 = 100 accepted,
         // which shows that the recipients are counted together.
         d.to.assign(60, kAda);
         d.cc.assign(41, kBob);
       },
       false},
      {"60 to and 40 cc (100)",
       [](auto& d) {
         d.to.assign(60, kAda);
         d.cc.assign(40, kBob);
       },
       true},
      {"a recipient that is no user address", [](auto& d) { d.bcc = {"ada@example.com"}; }, false},
      {"subject of 999 bytes", [](auto& d) { d.subject.assign(999, 's'); }, false},
      {"subject of 998 bytes", [](auto& d) { d.subject.assign(998, 's'); }, true},
      {"subject with a tab", [](auto& d) { d.subject = "a\tb"; }, false},
      {"subject not UTF-8", [](auto& d) { d.subject = "caf\xE9"; }, false},
      {"subject in UTF-8", [](auto& d) { d.subject = "caf\xC3\xA9"; }, true},
      {"a script element in the body",
       [](auto& d) { d.html = "<p>Hi</p><script>alert(1)</script>"; }, false},
      {"an attachment id equal to the counter", [](auto& d) { d.attachment_counter = 2; }, false},
      {"an attachment without a name", [](auto& d) { d.attachments[0].name.clear(); }, false},
      {"disappearing after 299 s", [](auto& d) { d.disappear_after = 299; }, false},
      {"disappearing after 31,536,000 s", [](auto& d) { d.disappear_after = 31'536'000; }, true},
      {"disappearing after 31,536,001 s", [](auto& d) { d.disappear_after = 31'536'001; }, false},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh body, so no edit carries over into the next one.
    proto::SyncedDraftBody d = valid_body();
    c.edit(d);
    const auto r = synced_draft_accept(d);
    EXPECT_EQ(r.has_value(), c.accepted) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), ErrorKind::InvalidDraft) << c.name;
    }
  }
  // A refused body is refused as it is: nothing cleans it.
  proto::SyncedDraftBody scripted = valid_body();
  scripted.html = "<p>Hi</p><script>alert(1)</script>";
  const std::string before = scripted.html;
  EXPECT_FALSE(synced_draft_accept(scripted));
  EXPECT_EQ(scripted.html, before);
}

TEST(SyncedDraftCheck, TableOfGroupRecords) {
  auto group = [](std::uint32_t id, std::string name) {
    return proto::ContactGroup{id, std::move(name), {kAda}};
  };
  struct Case {
    const char* name;
    proto::ContactGroups groups;
    bool accepted;
  };
  std::vector<Case> cases;
  // The number after the list is the id counter, and each group id has to be below it: id 0 with
  // counter 1 passes, id 1 with counter 1 does not.
  cases.push_back({"one group", {{group(0, "Team")}, 1}, true});
  {
    proto::ContactGroups many;
    // The ids run from 0 to 500 under a counter of 501, so the id rule holds and the count alone
    // causes the refusal. Dropping the last group leaves 500 and is accepted with the same
    // counter.
    for (std::uint32_t i = 0; i < 501; ++i)
      many.groups.push_back(group(i, "g" + std::to_string(i)));
    many.number = 501;
    cases.push_back({"501 groups", many, false});
    many.groups.pop_back();
    cases.push_back({"500 groups", many, true});
  }
  cases.push_back({"a name of spaces only", {{group(0, "   ")}, 1}, false});
  cases.push_back({"a name of 129 bytes", {{group(0, std::string(129, 'n'))}, 1}, false});
  cases.push_back({"a name of 128 bytes", {{group(0, std::string(128, 'n'))}, 1}, true});
  cases.push_back({"an id equal to the counter", {{group(1, "Team")}, 1}, false});
  cases.push_back({"a member that is no user address",
                   {{proto::ContactGroup{0, "Team", {"nobody"}}}, 1},
                   false});
  for (const auto& c : cases) {
    EXPECT_EQ(synced_groups_accept(c.groups).has_value(), c.accepted) << c.name;
    Bytes value;
    // Encoding does not apply the rules, so refused groups can be encoded too. That lets the same
    // table show that decoding a synced value runs the same check.
    ASSERT_TRUE(proto::encode_contact_groups(c.groups, value));
    EXPECT_EQ(decode_groups_value(value).has_value(), c.accepted) << c.name;
  }
  EXPECT_FALSE(decode_groups_value(Bytes{0x07, 0x00}));
}

TEST(SyncedDraftCheck, DraftsTravelWholeUpToTheBoundAndAsTheMarkerPastIt) {
  // Find the attachment size whose draft encodes to exactly 524,288 bytes.
  const std::size_t probe = 500'000;
  // Near this size each content byte adds one encoded byte, so the gap left by the probe can be
  // added to the content. If the probe encoded to 500,200 bytes, the content would grow by 24,088
  // to 524,088.
  const std::size_t probe_len = encode_loaded_draft(draft_with_attachment(probe)).value().size();
  const std::size_t at_bound = probe + (proto::kSyncedDraftMaxLen - probe_len);
  const auto whole = encode_loaded_draft(draft_with_attachment(at_bound)).value();
  EXPECT_EQ(whole.size(), proto::kSyncedDraftMaxLen);
  EXPECT_FALSE(synced_draft_too_large(draft_with_attachment(at_bound)));
  // A single content byte more and the marker travels instead of the draft. synced_draft_too_large
  // has to change its answer at the same size.
  EXPECT_EQ(encode_loaded_draft(draft_with_attachment(at_bound + 1)).value(), (Bytes{0, 1}));
  EXPECT_TRUE(synced_draft_too_large(draft_with_attachment(at_bound + 1)));
  // Contents that alone reach the bound, in one attachment or spread over two.
  EXPECT_EQ(encode_loaded_draft(draft_with_attachment(proto::kSyncedDraftMaxLen)).value(),
            (Bytes{0, 1}));
  // Each half is well under the bound, so only the sum of the contents can reach it.
  LoadedDraft two = draft_with_attachment(proto::kSyncedDraftMaxLen / 2);
  two.attachments.push_back(two.attachments.front());
  // The copy needs its own id before its description is added to the draft, or the two lists would
  // disagree.
  two.attachments.back().attachment.id = 2;
  two.draft.attachments.push_back(two.attachments.back().attachment);
  EXPECT_EQ(encode_loaded_draft(two).value(), (Bytes{0, 1}));

  // What travels comes back as the same draft, without a due time.
  LoadedDraft d = draft_with_attachment(100);
  // Set so that the empty due time after the round trip shows it was dropped and not merely never
  // there.
  d.draft.due = 77;
  auto decoded = proto::decode_synced_draft(encode_loaded_draft(d).value()).value();
  // std::get throws if the value decoded to something other than a full draft body, such as the
  // marker.
  const LoadedDraft back = draft_from_synced(std::get<proto::SyncedDraftBody>(decoded));
  EXPECT_EQ(back.draft.due, std::nullopt);
  EXPECT_EQ(back.draft.subject, d.draft.subject);
  ASSERT_EQ(back.attachments.size(), 1u);
  EXPECT_EQ(back.attachments[0].content.size(), 100u);
  EXPECT_EQ(back.draft.attachments[0].size, 100u);
}

// --- pushes -------------------------------------------------------------------------------------

class OwnRecordPush : public OwnStateSession {
 protected:
  // A draft to Ada saved by the compose frame, as the compose command saves it.
  KindResult<ipc::DraftSaved> save_through_compose(std::string subject) {
    add_contact_ada();
    ipc::DraftInput input;
    input.to = {kAda};
    input.subject = std::move(subject);
    // The callback keeps its own copy of the input, so it does not refer to a local of this
    // function when the compose frame runs it.
    return run(compose::session_compose<ipc::DraftSaved>(
        session_, [input](compose::ComposeStore& s, std::uint64_t now) {
          return compose::save_draft(s, input, now);
        }));
  }
};

TEST_F(OwnRecordPush, AnEmptyListTakesNoLockAndRunsNoStoreJob) {
  // Both the own-state lock and the engine's state lock are held: a push that touched either
  // would never finish.
  auto own = session_->loaded_state.lock_blocking();
  auto state = mail::engine_job_context(engine()).mail_state->lock_blocking();
  run(push_draft_to_devices(session_, {}));
  SUCCEED();
}

TEST_F(OwnRecordPush, DraftsArePushedAndADeletedOneAsARemoval) {
  put_local(draft_id(1), small_draft("one", 10));
  put_local(draft_id(2), draft_with_attachment(proto::kSyncedDraftMaxLen));
  // One push covers a draft that travels whole, one too large to do so and an id with no draft
  // behind it.
  run(push_draft_to_devices(session_, {draft_id(1), draft_id(2), draft_id(3)}));
  EXPECT_EQ(synced_draft(draft_id(1)), encode_loaded_draft(small_draft("one", 10)).value());
  EXPECT_EQ(synced_draft(draft_id(2)), (Bytes{0, 1}));  // the marker
  EXPECT_EQ(synced_draft(draft_id(3)), std::nullopt);   // no draft, nothing to remove

  remove_local(draft_id(1));
  run(push_draft_to_devices(session_, {draft_id(1)}));
  // There are two levels of optional: an empty outer one means the key was never written, while an
  // outer value holding nothing is the entry left by a removal. Draft 3 above gives the first and
  // the deleted draft 1 the second.
  const auto entry = synced_draft(draft_id(1));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(*entry, std::nullopt);
}

TEST_F(OwnRecordPush, AnUnchangedDraftAppendsNothingAndBroadcastsNothing) {
  put_local(draft_id(1), small_draft("one", 10));
  run(push_draft_to_devices(session_, {draft_id(1)}));
  const auto before = clock_map();
  // The receiver is taken and emptied after the first push, so the events read below belong to the
  // second one.
  auto events = take_engine_receiver(*session_);
  while (events.try_recv()) {
  }
  run(push_draft_to_devices(session_, {draft_id(1)}));
  EXPECT_EQ(clock_map(), before);
  bool changed = false;
  while (auto e = events.try_recv()) {
    // Other kinds of event are let through; only a Changed event would mean that the unchanged
    // draft was announced.
    changed = changed || std::holds_alternative<mail::engine_event::Changed>(e->value);
  }
  EXPECT_FALSE(changed);
}

TEST_F(OwnRecordPush, AnEmptyGroupsListIsWrittenWithItsCounter) {
  // An empty list with a counter other than zero: the counter has to travel even though no group
  // is left to show which ids were used.
  set_local_groups({}, 7);
  run(push_groups_to_devices(session_));
  const auto value = synced(std::string(kGroupsKey));
  ASSERT_TRUE(value.has_value());
  const auto groups = decode_groups_value(*value).value();
  EXPECT_TRUE(groups.groups.empty());
  EXPECT_EQ(groups.number, 7u);
}

TEST_F(OwnRecordPush, AStoreFailureIsLoggedAndTheComposeReplyIsUnchanged) {
  // Every sync operation row written from now on fails; the draft rows do not.
  job([](mail::MailState&, store::Store& st,
         const mail::StoreJobEnv&) -> std::expected<void, mail::DeliveryError> {
    // The fault is set inside a store job because that is where the store's connection is at hand.
    vantrel::testing::fail_nth_row_insert(st.connection, sync::kOpTable, 1);
    return {};
  });
  auto saved = save_through_compose("Kept");
  // The save itself has to succeed although its push failed, and the draft must still be in the
  // local store afterwards.
  ASSERT_TRUE(saved) << proto::error_code(saved.error());
  EXPECT_EQ(logged("draft_sync_failed"), 1u);
  EXPECT_EQ(logged_code("draft_sync_failed"), "storage_failed");
  EXPECT_EQ(stored_drafts().size(), 1u);
}

TEST_F(OwnRecordPush, TheComposeFramePushesWhatACommandChanged) {
  auto saved = save_through_compose("Pushed");
  ASSERT_TRUE(saved) << proto::error_code(saved.error());
  // The reply carries the id as text, while the synced entry is looked up by the raw 16 bytes.
  const proto::Id16 id = compose::read_draft_id(saved->id).value();
  const auto entry = synced_draft(id);
  // Both levels are checked, because an entry that records a removal would pass the outer test and
  // then be dereferenced below.
  ASSERT_TRUE(entry.has_value() && entry->has_value());
  auto decoded = proto::decode_synced_draft(**entry).value();
  EXPECT_EQ(std::get<proto::SyncedDraftBody>(decoded).subject, "Pushed");

  // No push is called here or for the draft above: the compose frame pushes after the command, and
  // for groups as well as drafts.
  auto group = run(compose::session_compose<std::uint32_t>(
      session_,
      [](compose::ComposeStore& s, std::uint64_t) -> compose::ComposeResult<std::uint32_t> {
        return s.create_group("Team", {kAda});
      }));
  ASSERT_TRUE(group);
  const auto groups = decode_groups_value(synced(std::string(kGroupsKey)).value()).value();
  ASSERT_EQ(groups.groups.size(), 1u);
  EXPECT_EQ(groups.groups[0].name, "Team");
}

TEST_F(OwnRecordPush, TheIdentityJobWritesTheRow) {
  proto::IdentityRecord record;
  record.display_name = "Ada";
  // identity_store_job only builds the job; the row is written when the engine runs it. The row is
  // then read raw and decoded here, so the check does not rely on the loading code.
  auto r = run(mail::engine_job(engine(), identity_store_job(record)));
  ASSERT_TRUE(r.has_value());
  const auto row = raw_row(records::kIdentityRow.byte);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(proto::decode_identity_record(*row).value(), record);
}

}  // namespace
}  // namespace vantrel::api::own_state
