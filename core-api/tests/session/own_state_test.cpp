/*
 * Exercises the in-memory copy of drafts, attachment indexes and contact groups, and after it the
 * drafts and groups store. The OwnState tests fill a state by hand or load it from records, pass
 * it through one free function after another, and compare both the returned copy and the state
 * left behind, so the order of calls inside a test matters. The store tests do the same through
 * the put, save and remove calls, whose return values are part of what is checked. Each test
 * builds its own state or store, so none depends on another having run.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vantrel/api/session/drafts_store.hpp"
#include "vantrel/api/session/own_state.hpp"

namespace vantrel::api {
namespace {

// Sets just the first and last byte and leaves the rest zero, so ids sort by `first` and then by
// `last`: draft_id(0, 1) comes before draft_id(1).
DraftId draft_id(std::uint8_t first, std::uint8_t last = 0) {
  DraftId id{};
  id[0] = first;
  id[15] = last;
  return id;
}

// The recipient and the saved time of 7 are fixed because the summary check further down expects
// exactly these values. A `due` of nullopt makes a draft that isn't scheduled.
LoadedDraft draft_with(std::string subject, std::optional<std::uint64_t> due) {
  LoadedDraft d;
  d.draft.subject = std::move(subject);
  d.draft.to = {"bob@example.org"};
  d.draft.saved_at = 7;
  d.draft.due = due;
  return d;
}

// Builds an index with one entry, the attachment number mapped to a single blob id. Two results
// are equal only if both the number and the blob byte agree.
AttachmentIndex index_of(std::uint32_t number, std::uint8_t blob) {
  store::BlobId b{};
  b[0] = blob;
  return AttachmentIndex{{number, {b}}};
}

TEST(OwnStateCache, MergeKeepsIndexesOnDraftsOnly) {
  struct Case {
    const char* name;
    bool is_draft;
    bool stale_index;
    bool index_after;
  };
  const Case cases[] = {
      {"draft gets its index", true, false, true},
      {"draft's index replaced", true, true, true},
      {"no draft: no index added", false, false, false},
      {"no draft: stale index removed", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnState state;
    const DraftId id = draft_id(3);
    if (c.is_draft) state.drafts.emplace(id, draft_with("s", std::nullopt));
    if (c.stale_index) state.attachment_indexes.emplace(id, index_of(1, 1));
    // The incoming index (2, 9) differs from the stale (1, 1) in number and blob, so the equality
    // check below fails if the old entry was kept or the two were combined.
    own_state_merge(state, {{id, index_of(2, 9)}});
    EXPECT_EQ(state.attachment_indexes.contains(id), c.index_after);
    if (c.index_after) {
      EXPECT_EQ(state.attachment_indexes.at(id), index_of(2, 9));
    }
  }
}

// The list and its version follow different rules. Replacing with version 2 after 5 still empties
// the list, but the version stays at 5.
TEST(OwnStateCache, GroupsVersionNeverDecreases) {
  OwnState state;
  proto::ContactGroup g{1, "team", {"a@example.org"}};
  auto snap = replace_groups(state, {g}, 5);
  ASSERT_TRUE(snap.groups);
  // A group change reports groups alone, so the snapshot carries no draft items.
  EXPECT_TRUE(snap.items.empty());
  EXPECT_EQ(snap.groups->version, 5u);
  snap = replace_groups(state, {}, 2);
  EXPECT_EQ(snap.groups->version, 5u);
  EXPECT_TRUE(snap.groups->groups.empty());
  EXPECT_EQ(groups_snapshot(state), (GroupsCopy{{}, 5}));
}

// Taking moves drafts and groups out and leaves the state usable: the second take gives no drafts,
// no groups and version 0.
TEST(OwnStateCache, TakeTwiceAnswersEmptyTheSecondTime) {
  OwnState state;
  state.drafts.emplace(draft_id(1), draft_with("one", 10));
  state.attachment_indexes.emplace(draft_id(1), index_of(0, 1));
  state.groups.push_back({1, "g", {}});
  state.groups_version = 4;
  auto first = own_state_take(state);
  EXPECT_EQ(first.drafts.size(), 1u);
  EXPECT_EQ(first.groups_version, 4u);
  auto second = own_state_take(state);
  EXPECT_TRUE(second.drafts.empty());
  EXPECT_TRUE(second.groups.empty());
  EXPECT_EQ(second.groups_version, 0u);
  // The attachment indexes stay in place.
  EXPECT_TRUE(state.attachment_indexes.contains(draft_id(1)));
  // Putting the first result back restores both the draft and version 4, which the second take had
  // seen as 0.
  own_state_put(state, std::move(first));
  EXPECT_EQ(state.groups_version, 4u);
  EXPECT_NE(find_draft(state, draft_id(1)), nullptr);
}

TEST(OwnStateCache, UnscheduleAndSyncedDrafts) {
  OwnState state;
  state.drafts.emplace(draft_id(1), draft_with("one", 10));
  state.attachment_indexes.emplace(draft_id(1), index_of(0, 1));

  // An unknown id still gets one item, with no draft and an empty index, and nothing is inserted
  // into the state.
  auto none = unschedule_draft(state, draft_id(9));
  ASSERT_EQ(none.items.size(), 1u);
  EXPECT_EQ(none.items[0].id, draft_id(9));
  EXPECT_FALSE(none.items[0].draft);
  EXPECT_TRUE(none.items[0].attachment_index.empty());
  EXPECT_EQ(state.drafts.size(), 1u);

  // Unscheduling clears the due time but keeps the draft and its attachment index, so the draft
  // drops out of scheduled_drafts without being deleted.
  auto one = unschedule_draft(state, draft_id(1));
  ASSERT_TRUE(one.items[0].draft);
  EXPECT_FALSE(one.items[0].draft->draft.due);
  EXPECT_EQ(one.items[0].attachment_index, index_of(0, 1));
  EXPECT_TRUE(scheduled_drafts(state).empty());

  auto added = apply_synced_draft(state, draft_id(2), draft_with("two", 3));
  ASSERT_TRUE(added.items[0].draft);
  EXPECT_EQ(added.items[0].draft->draft.subject, "two");
  // A synced nullopt means the draft is gone. Its index has to go with it, or the state would hold
  // an index without a draft.
  auto removed = apply_synced_draft(state, draft_id(1), std::nullopt);
  EXPECT_FALSE(removed.items[0].draft);
  EXPECT_FALSE(state.attachment_indexes.contains(draft_id(1)));
}

TEST(OwnStateCache, DueScheduledSummariesAndSnapshots) {
  OwnState state;
  // Inserted out of id order, with one draft that has no due time, so the results below show
  // sorting by id and the skipping of unscheduled drafts.
  state.drafts.emplace(draft_id(3), draft_with("late", 101));
  state.drafts.emplace(draft_id(1), draft_with("now", 100));
  state.drafts.emplace(draft_id(2), draft_with("plain", std::nullopt));
  state.drafts.emplace(draft_id(0, 1), draft_with("early", 5));

  struct Case {
    std::uint64_t now;
    std::vector<DraftId> due;
  };
  // The due time is inclusive: at 100 the draft due at 100 is listed and the one due at 101 isn't,
  // and at 4 even the draft due at 5 is still waiting.
  const Case cases[] = {
      {4, {}},
      {5, {draft_id(0, 1)}},
      {100, {draft_id(0, 1), draft_id(1)}},
      {101, {draft_id(0, 1), draft_id(1), draft_id(3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    std::vector<DraftId> ids;
    for (const auto& [id, d] : due_drafts(state, c.now)) ids.push_back(id);
    EXPECT_EQ(ids, c.due);
    EXPECT_EQ(due_draft_count(state, c.now), c.due.size());
  }
  const std::map<DraftId, std::uint64_t> scheduled{
      {draft_id(0, 1), 5}, {draft_id(1), 100}, {draft_id(3), 101}};
  EXPECT_EQ(scheduled_drafts(state), scheduled);

  const DraftSender sender{"me@example.org", "Me"};
  auto summaries = draft_summaries(state, sender);
  ASSERT_EQ(summaries.size(), 4u);
  EXPECT_EQ(summaries.at(draft_id(2)),
            (DraftSummary{sender, "plain", {"bob@example.org"}, 7, std::nullopt}));

  // Asked for 3, 9 and 1, the snapshot answers 1, 3 and 9. The unknown id 9 keeps its place as an
  // item without a draft.
  auto snap = own_state_snapshot(state, {draft_id(3), draft_id(9), draft_id(1)}, true);
  ASSERT_EQ(snap.items.size(), 3u);
  EXPECT_EQ(snap.items[0].id, draft_id(1));
  EXPECT_EQ(snap.items[1].id, draft_id(3));
  EXPECT_EQ(snap.items[2].id, draft_id(9));
  EXPECT_FALSE(snap.items[2].draft);
  EXPECT_TRUE(snap.groups);

  remove_draft(state, draft_id(1));
  EXPECT_EQ(find_draft(state, draft_id(1)), nullptr);
}

TEST(OwnStateCache, LoadReadsTheGroupsRow) {
  proto::ContactGroups groups{{{4, "team", {"a@example.org"}}}, 12};
  proto::Bytes row;
  ASSERT_TRUE(proto::encode_contact_groups(groups, row));
  records::LoadedDrafts drafts;
  auto d = draft_with("x", std::nullopt);
  d.attachment_index = index_of(0, 3);
  drafts.emplace(draft_id(1), d);
  // Loading lifts each draft's attachment index into the state's separate map, and decodes groups
  // and version from the encoded row.
  auto state = own_state_from_load(std::move(drafts), row);
  EXPECT_EQ(state.groups, groups.groups);
  EXPECT_EQ(state.groups_version, 12u);
  EXPECT_EQ(state.attachment_indexes.at(draft_id(1)), index_of(0, 3));

  // A row that can't be decoded gives empty groups instead of making the load fail.
  auto broken = own_state_from_load({}, proto::Bytes{0x00, 0xFF});
  EXPECT_TRUE(broken.groups.empty());
}

TEST(DraftsStore, DraftsGetPutRemove) {
  auto ops = new_drafts_store();
  EXPECT_FALSE(ops->draft_get(draft_id(1)));
  // A put returns the draft it replaced, so the first put under an id returns nothing and the
  // second returns "first".
  EXPECT_FALSE(ops->draft_put(draft_id(1), draft_with("first", std::nullopt)));
  auto replaced = ops->draft_put(draft_id(1), draft_with("second", std::nullopt));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->draft.subject, "first");
  // Id 0 is added after id 1 yet listed first, so the list follows id order, not insertion order.
  ops->draft_put(draft_id(0), draft_with("zero", std::nullopt));
  auto list = ops->draft_list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].first, draft_id(0));
  EXPECT_EQ(ops->draft_remove(draft_id(1))->draft.subject, "second");
  EXPECT_FALSE(ops->draft_remove(draft_id(1)));
  EXPECT_TRUE(ops->text_pairs().empty());
  EXPECT_FALSE(ops->pending_value());
}

TEST(DraftsStore, GroupsByNameAndId) {
  DraftsStore store;
  EXPECT_EQ(store.group_save_by_name("a", {"x"}), 0u);
  EXPECT_EQ(store.group_save_by_name("b", {"y"}), 1u);
  // An existing name keeps its id and place; "A" is another name.
  EXPECT_EQ(store.group_save_by_name("a", {"z"}), 0u);
  EXPECT_EQ(store.group_save_by_name("A", {}), 2u);
  const std::vector<StoreGroup> expected{{"a", {"z"}, 0}, {"b", {"y"}, 1}, {"A", {}, 2}};
  EXPECT_EQ(store.group_list(), expected);
  // Updating goes by id and may rename: group 1 becomes "bee" but keeps its id and its place in
  // the list. An unknown id returns false and adds nothing.
  EXPECT_TRUE(store.group_update(1, "bee", {"q"}));
  EXPECT_FALSE(store.group_update(7, "none", {}));
  EXPECT_EQ(store.group_list()[1], (StoreGroup{"bee", {"q"}, 1}));
  EXPECT_TRUE(store.group_remove(0));
  EXPECT_FALSE(store.group_remove(0));
}

TEST(DraftsStore, IdsStopAtTheLastAndRemoveTakesAllHoldingIt) {
  DraftsStore store;
  // Starts one below the last id so the limit is reached on the second save. From then on the
  // counter stays put, and "two", "three" and "four" all get kLastGroupId.
  store.set_next_group_id(kLastGroupId - 1);
  struct Case {
    const char* name;
    std::uint32_t id;
  };
  const Case cases[] = {{"one", kLastGroupId - 1},
                        {"two", kLastGroupId},
                        {"three", kLastGroupId},
                        {"four", kLastGroupId}};
  for (const auto& c : cases) EXPECT_EQ(store.group_save_by_name(c.name, {}), c.id) << c.name;
  // One call removes all three groups that share the last id, leaving only "one", which got the id
  // before it.
  EXPECT_TRUE(store.group_remove(kLastGroupId));
  ASSERT_EQ(store.group_list().size(), 1u);
  EXPECT_EQ(store.group_list()[0].name, "one");
}

}  // namespace
}  // namespace vantrel::api
