// Conversations and list views: joins through named ids, renamed conversations, replacements,
// the list order, the keep rule, paging, and a seeded property that the incrementally kept
// indexes always equal a fresh build.

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <vector>

#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/mailbox/list_views.hpp"
#include "vantrel/mail/mailbox/thread_index.hpp"
#include "vantrel/mail/mailbox/trees.hpp"

namespace vantrel::mail {
namespace {

using proto::FolderRef;

Id16 tid(std::uint16_t n, std::uint8_t space = 0) {
  Id16 id{};
  id[0] = static_cast<std::uint8_t>(n * 37);  // spread over shards
  id[1] = space;
  id[14] = static_cast<std::uint8_t>(n >> 8);
  id[15] = static_cast<std::uint8_t>(n);
  return id;
}
Id16 key(std::uint16_t n) { return tid(n, 0xEE); }

proto::MailItem conv_item(std::uint16_t n, std::uint16_t message_key, std::uint64_t date,
                          std::vector<Id16> refs = {}) {
  proto::MailItem item;
  item.id = tid(n);
  item.message_id = key(message_key);
  item.references = std::move(refs);
  item.date = date;
  return item;
}

// The views as a reader sees them: per list its threads in order and its counts, per thread its
// entry. Empty lists and zero counts are left out.
struct ViewsSnapshot {
  std::map<ListKey, std::vector<Id16>> lists;
  std::map<ListKey, ListCounts> counts;
  std::map<Id16, ConversationEntry> entries;
  friend bool operator==(const ViewsSnapshot&, const ViewsSnapshot&) = default;
};

ViewsSnapshot snapshot(const ListViews& v) {
  ViewsSnapshot s;
  for (const auto& [k, slots] : v.list_entries) {
    if (slots.empty()) continue;
    auto& out = s.lists[k];
    for (auto slot : slots) out.push_back(v.entries.at(slot).thread_id);
  }
  for (const auto& [k, c] : v.list_counts) {
    if (c.total != 0 || c.unread != 0) s.counts[k] = c;
  }
  for (const auto& [t, slot] : v.by_thread) s.entries[t] = v.entries.at(slot);
  return s;
}

// Compares the kept cells with a fresh build of the same items.
void expect_fresh(Mailbox& box, const char* where) {
  if (!box.threads) return;
  Mailbox fresh = box;
  fresh.threads.reset();
  fresh.views.reset();
  EXPECT_EQ(*box.threads, thread_index(fresh)) << where;
  if (box.views) {
    EXPECT_EQ(snapshot(*box.views), snapshot(list_views(fresh))) << where;
  }
}

TEST(ThreadIndex, NamedIdsJoinAndArrivalLeavesMissing) {
  Mailbox box = new_mailbox(
      {}, {conv_item(1, 1, 10, {tid(9)}), conv_item(2, 2, 20, {tid(9)}), conv_item(3, 3, 30)});
  (void)list_views(box);
  ASSERT_EQ(thread_of(box, tid(1)), thread_of(box, tid(2)));
  EXPECT_NE(thread_of(box, tid(1)), thread_of(box, tid(3)));
  EXPECT_EQ(box.threads->missing_ref_thread.at(tid(9)), key(1));

  put_item(box, conv_item(9, 5, 5));  // the named item arrives
  ASSERT_TRUE(box.threads && box.views);
  EXPECT_EQ(thread_of(box, tid(9)), key(1));
  EXPECT_FALSE(box.threads->missing_ref_thread.contains(tid(9)));
  EXPECT_EQ(box.threads->thread_members.at(key(1)), (std::vector{tid(9), tid(1), tid(2)}));
  expect_fresh(box, "arrival");

  // Equal message ids alone join; an item naming itself is no missing id.
  put_item(box, conv_item(4, 3, 40, {tid(4)}));
  EXPECT_EQ(thread_of(box, tid(4)), key(3));
  EXPECT_TRUE(box.threads->thread_links.at(key(3)).missing.empty());
  expect_fresh(box, "equal keys");
}

TEST(ThreadIndex, SmallerMessageIdRenamesTheConversation) {
  Mailbox box = new_mailbox({}, {conv_item(1, 50, 10), conv_item(2, 60, 20, {tid(1)})});
  (void)list_views(box);
  ASSERT_TRUE(mailbox_map_get(box, key(50)).has_value());
  put_item(box, conv_item(3, 7, 30, {tid(2)}));
  ASSERT_TRUE(box.threads && box.views);
  EXPECT_EQ(thread_of(box, tid(1)), key(7));
  EXPECT_FALSE(mailbox_map_get(box, key(50)).has_value());
  EXPECT_EQ(mailbox_map_get(box, key(7))->members.size(), 3u);
  EXPECT_EQ(folder_list(box, FolderRef::of(FolderRef::kInbox)).size(), 1u);
  expect_fresh(box, "renamed");
}

TEST(ThreadIndex, ReplacementsKeepOrDropTheCells) {
  Mailbox box = new_mailbox({}, {conv_item(1, 1, 10), conv_item(2, 2, 20, {tid(1)})});
  (void)list_views(box);
  put_item(box, conv_item(1, 1, 30));  // only the date changes
  ASSERT_TRUE(box.threads && box.views);
  EXPECT_EQ(box.threads->thread_members.at(key(1)), (std::vector{tid(2), tid(1)}));
  EXPECT_EQ(mailbox_map_get(box, key(1))->latest, 30u);
  expect_fresh(box, "date");

  const auto grouping = box.threads->item_thread;
  put_item(box, conv_item(1, 1, 30, {tid(77)}));  // new references: both unbuilt
  EXPECT_FALSE(box.threads || box.views);
  EXPECT_EQ(thread_pairs(box).size(), grouping.size());
  EXPECT_EQ(thread_of(box, tid(2)), key(1));
}

// The index maps keep their nodes in an arena per map: a copy is independent of its source, an
// emptied source stays usable after a move, freed nodes are taken again, and values too large
// for the arena's classes still work.
TEST(ThreadIndex, MapsKeepTheirNodesApart) {
  Id16Map<std::uint32_t> a;
  for (std::uint16_t n = 0; n < 3000; ++n) a.emplace(tid(n), n);
  Id16Map<std::uint32_t> copy = a;
  for (std::uint16_t n = 0; n < 3000; n += 2) a.erase(tid(n));
  for (std::uint16_t n = 0; n < 1500; ++n) a.emplace(tid(n, 1), n);  // reuses the freed nodes
  ASSERT_EQ(copy.size(), 3000u);
  for (std::uint16_t n = 0; n < 3000; ++n) ASSERT_EQ(copy.at(tid(n)), n);
  EXPECT_EQ(a.size(), 3000u);
  EXPECT_EQ(a.at(tid(7)), 7u);
  EXPECT_EQ(a.at(tid(1499, 1)), 1499u);

  Id16Map<std::uint32_t> moved = std::move(copy);
  copy.emplace(tid(1), 99);  // NOLINT(bugprone-use-after-move): the emptied map stays usable
  EXPECT_EQ(copy.size(), 1u);
  EXPECT_EQ(moved.size(), 3000u);
  moved = copy;  // copy assignment keeps the target's own arena
  copy.clear();
  EXPECT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved.at(tid(1)), 99u);

  Id16Map<std::array<std::uint8_t, 400>> large;
  for (std::uint16_t n = 0; n < 200; ++n) large[tid(n)].fill(static_cast<std::uint8_t>(n));
  large.erase(tid(3));
  EXPECT_EQ(large.size(), 199u);
  EXPECT_EQ(large.at(tid(150))[399], 150u);
}

TEST(ListViews, OrderCountsAndSnoozed) {
  Mailbox box = new_mailbox({}, {});
  const FolderRef folder = create_folder(box, "F", std::nullopt).value();
  const std::uint32_t label = create_label(box, "L", std::nullopt, std::nullopt).value();
  auto a = conv_item(1, 1, 100);
  auto b = conv_item(2, 2, 100);
  auto pinned = conv_item(3, 3, 50);
  pinned.pinned = true;
  auto sleeper = conv_item(4, 4, 500);
  sleeper.snoozed_until = 9999;
  auto filed = conv_item(5, 5, 10);
  filed.folder = folder;
  filed.labels = {label};
  for (const auto& i : {a, b, pinned, sleeper, filed}) put_item(box, i);

  const auto inbox = folder_list(box, FolderRef::of(FolderRef::kInbox));
  ASSERT_EQ(inbox.size(), 3u);
  EXPECT_EQ(inbox[0].thread_id, key(3));  // pinned first
  EXPECT_EQ(inbox[1].thread_id, key(1));  // equal dates: the smaller thread id
  EXPECT_EQ(inbox[2].thread_id, key(2));
  EXPECT_EQ(entry_sort_key(inbox[0]), (EntrySortKey{true, 50, key(3)}));
  ASSERT_TRUE(mailbox_map_get(box, key(4)).has_value());  // the snoozed conversation has an entry
  EXPECT_TRUE(mailbox_map_get(box, key(4))->lists.empty());
  EXPECT_EQ(mailbox_list_counts(box, folder_list_key(FolderRef::of(FolderRef::kInbox))),
            (ListCounts{3, 3}));
  EXPECT_EQ(mailbox_list_counts(box, folder_list_key(folder)), (ListCounts{1, 1}));
  EXPECT_EQ(mailbox_list_counts(box, label_list_key(label)), (ListCounts{1, 1}));
  EXPECT_EQ(mailbox_list_counts(box, label_list_key(label + 1)), (ListCounts{}));
  EXPECT_EQ(label_list(box, label).at(0).thread_id, key(5));

  // A page past the end: nothing, and the full length; a page keeps list order.
  const ListKey inbox_key = folder_list_key(FolderRef::of(FolderRef::kInbox));
  const ListPage past = mailbox_list_page(box, inbox_key, 3, 10);
  EXPECT_TRUE(past.entries.empty());
  EXPECT_EQ(past.length, 3u);
  const ListPage mid = mailbox_list_page(box, inbox_key, 1, 1);
  ASSERT_EQ(mid.entries.size(), 1u);
  EXPECT_EQ(mid.entries[0].thread_id, key(1));
  EXPECT_EQ(mailbox_list_page(box, label_list_key(999), 0, 5).length, 0u);

  // Marking read moves the counts, not the order.
  ASSERT_TRUE(
      apply_item_action(box, std::vector{a.id}, ItemAction::set(ItemAction::Kind::SetRead, true))
          .has_value());
  EXPECT_EQ(mailbox_list_counts(box, inbox_key), (ListCounts{2, 3}));
  expect_fresh(box, "read");
}

// A reply being written joins its conversation without moving it: the conversation is placed
// by its mail; a conversation of drafts alone by its newest draft.
TEST(ListViews, DraftsDoNotPlaceAConversationOfMail) {
  Mailbox box = new_mailbox({}, {});
  auto draft_of = [](proto::MailItem item) {
    item.origin = proto::MailOrigin::Draft;
    item.folder = FolderRef::of(FolderRef::kDrafts);
    item.read = true;
    return item;
  };
  const auto answered = conv_item(1, 1, 100);
  const auto other = conv_item(2, 2, 200);
  const auto reply = draft_of(conv_item(3, 3, 500, {tid(1)}));
  const auto lone = draft_of(conv_item(4, 4, 300));
  for (const auto& i : {answered, other, reply}) put_item(box, i);
  const auto inbox = folder_list(box, FolderRef::of(FolderRef::kInbox));
  ASSERT_EQ(inbox.size(), 2u);
  EXPECT_EQ(inbox[0].thread_id, key(2));
  EXPECT_EQ(inbox[1].thread_id, key(1));
  EXPECT_EQ(inbox[1].latest, 100u);
  EXPECT_EQ(inbox[1].members.size(), 2u);
  put_item(box, lone);
  const auto drafts = folder_list(box, FolderRef::of(FolderRef::kDrafts));
  ASSERT_EQ(drafts.size(), 2u);
  EXPECT_EQ(drafts[0].thread_id, key(4));
  EXPECT_EQ(drafts[0].latest, 300u);
  EXPECT_EQ(drafts[1].latest, 100u);
  expect_fresh(box, "drafts");
}

TEST(ListViews, KeepRule) {
  struct Case {
    std::uint16_t conversations;
    bool kept;
  };
  for (const Case c : {Case{2000, false}, Case{3000, true}}) {
    std::vector<proto::MailItem> items;
    for (std::uint16_t n = 0; n < c.conversations; ++n) items.push_back(conv_item(n, n, n));
    Mailbox box = new_mailbox({}, std::move(items));
    ListViews views = list_views(box);
    std::vector<Id16> gone;
    for (std::uint16_t n = 0; n < 1025; ++n) gone.push_back(key(n));
    EXPECT_EQ(update_views(views, box, *box.threads, gone, {}), c.kept) << c.conversations;
    EXPECT_EQ(views.free.size(), 1025u);
    // Freed slots are reused before the vector grows.
    const std::size_t slots = views.entries.size();
    (void)update_views(views, box, *box.threads, {}, std::vector{key(0)});
    EXPECT_EQ(views.entries.size(), slots);
  }
}

// The views built together with the index equal those built from an index already in its
// cell; read flags alone move counts in place, for snoozed and labelled members too, and a flag
// the views do not show leaves them as they are.
TEST(ListViews, BuildPathsAgreeAndReadChangesFollowInPlace) {
  Mailbox box = new_mailbox({}, {});
  const std::uint32_t label = create_label(box, "L", std::nullopt, std::nullopt).value();
  const FolderRef folder = create_folder(box, "F", std::nullopt).value();
  std::vector<proto::MailItem> items;
  for (std::uint16_t n = 0; n < 40; ++n) {
    auto item = conv_item(n, n % 7, 100 + n % 5,
                          n % 3 == 0 ? std::vector{tid(n / 2)} : std::vector<Id16>{});
    item.read = n % 2 == 0;
    if (n % 5 == 0) item.labels.insert(label);
    if (n % 6 == 0) item.folder = folder;
    if (n % 9 == 0) item.snoozed_until = 7;
    items.push_back(std::move(item));
  }
  proto::MailboxMeta meta = *box.meta;
  box = new_mailbox(std::move(meta), std::move(items));

  Mailbox from_index = box;
  (void)thread_index(from_index);  // the index first, then the views from it
  Mailbox together = box;
  ASSERT_FALSE(together.threads);
  EXPECT_EQ(snapshot(list_views(from_index)), snapshot(list_views(together)));
  EXPECT_EQ(*from_index.threads, *together.threads);

  const std::vector<Id16> ids{tid(0), tid(9), tid(10), tid(18), tid(27), tid(30)};
  for (const bool read : {true, false, true}) {
    ASSERT_TRUE(apply_item_action(together, ids, ItemAction::set(ItemAction::Kind::SetRead, read)));
    ASSERT_TRUE(together.views);
    expect_fresh(together, read ? "read" : "unread");
  }
  EXPECT_EQ(mark_read_at(together, std::vector{tid(1), tid(3)}, 55), 2u);
  expect_fresh(together, "read at");
  const ListViews* before = together.views.get();
  ASSERT_TRUE(apply_item_action(together, ids, ItemAction::set(ItemAction::Kind::SetKept, true)));
  EXPECT_EQ(together.views.get(), before);
  expect_fresh(together, "kept");
}

TEST(ListViewsProperty, IncrementalEqualsRebuild) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    const auto pick = [&](std::uint32_t n) { return static_cast<std::uint16_t>(rng() % n); };
    Mailbox box = new_mailbox({}, {});
    std::vector<std::uint32_t> labels;
    std::vector<FolderRef> folders;
    for (int i = 0; i < 3; ++i) {
      labels.push_back(
          create_label(box, "L" + std::to_string(i), std::nullopt, std::nullopt).value());
    }
    for (int i = 0; i < 2; ++i) {
      folders.push_back(create_folder(box, "F" + std::to_string(i), std::nullopt).value());
    }
    (void)list_views(box);
    const auto random_item = [&](std::uint16_t n) {
      std::vector<Id16> refs;
      for (std::uint16_t r = pick(3); r > 0; --r)
        refs.push_back(tid(pick(240)));  // some never items
      auto item = conv_item(n, pick(260), pick(50), std::move(refs));
      if (pick(3) == 0) item.in_reply_to = tid(pick(240));
      item.read = pick(2) == 0;
      item.pinned = pick(8) == 0;
      if (pick(10) == 0) item.snoozed_until = 5;
      if (pick(4) == 0) item.labels.insert(labels[pick(3)]);
      if (pick(4) == 0) item.folder = folders[pick(2)];
      return item;
    };
    for (int step = 0; step < 500; ++step) {
      const std::uint16_t n = pick(200);
      const proto::MailItem* found = mailbox_find(box, tid(n));
      switch (pick(6)) {
        case 0:
        case 1:
          if (found == nullptr) put_item(box, random_item(n));
          break;
        case 2:
          if (found != nullptr) {
            proto::MailItem copy = *found;
            switch (pick(3)) {
              case 0:
                copy.date = pick(50);
                break;
              case 1:
                copy.starred = !copy.starred;
                copy.pinned = pick(2) == 0;
                break;
              default:
                copy = random_item(n);
                break;
            }
            put_item(box, copy);
          }
          break;
        case 3: {
          std::vector<Id16> ids;
          for (int k = pick(8); k >= 0; --k) ids.push_back(tid(pick(200)));
          const ItemAction actions[] = {
              ItemAction::set(ItemAction::Kind::SetRead, pick(2) == 0),
              ItemAction::set(ItemAction::Kind::SetPinned, pick(2) == 0),
              ItemAction::label_action(ItemAction::Kind::AddLabel, labels[pick(3)]),
              ItemAction::label_action(ItemAction::Kind::RemoveLabel, labels[pick(3)]),
              ItemAction::move(folders[pick(2)]),
              ItemAction::of(ItemAction::Kind::Archive),
              ItemAction::of(ItemAction::Kind::Trash),
              ItemAction::of(ItemAction::Kind::Restore),
              ItemAction::snooze(pick(10)),
              ItemAction::of(ItemAction::Kind::Unsnooze)};
          ASSERT_TRUE(apply_item_action(box, ids, actions[pick(10)]).has_value());
          break;
        }
        case 4:
          (void)wake_snoozed(box, pick(10));
          break;
        default: {
          std::vector<Id16> ids;
          for (int k = pick(3); k >= 0; --k) ids.push_back(tid(pick(200)));
          (void)remove_items(box, ids);
          break;
        }
      }
      expect_fresh(box, ("seed " + std::to_string(seed) + " step " + std::to_string(step)).c_str());
      if (::testing::Test::HasFailure()) return;
      (void)list_views(box);  // the next step works on built cells
    }
  }
}

}  // namespace
}  // namespace vantrel::mail
