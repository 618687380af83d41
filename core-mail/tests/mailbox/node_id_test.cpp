// Node ids: the hash with its retries past 0, ids of either tree, and ids the sync state knows.

#include <gtest/gtest.h>

#include <string>

#include "vantrel/mail/mailbox/node_id.hpp"
#include "vantrel/mail/mailbox/trees.hpp"
#include "vantrel/sync/merge.hpp"

namespace vantrel::mail {
namespace {

sync::SyncState synced_with(std::string_view prefix, const std::string& name) {
  sync::SyncState state;
  const std::uint8_t one = 1;
  auto r = sync::sync_set_named(state, prefix, name, proto::ByteView(&one, 1), 1000,
                                [](const sync::UnsignedOp& op) -> sync::SyncResult<sync::SyncOp> {
                                  return sync::SyncOp{op, {}};
                                });
  EXPECT_TRUE(r.has_value());
  return state;
}

TEST(NodeIds, CounterAndRetries) {
  Mailbox box = new_mailbox({}, {});
  auto first = create_folder(box, "Inbox stuff", std::nullopt);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(box.meta->node_counter, 1u);
  EXPECT_EQ(first->node, node_id_candidate(kFolderKindWord, 1, std::nullopt, "inbox stuff"));
  EXPECT_TRUE(box.pending.meta_dirty);

  // A zero hash is passed over: the next counter value is used.
  Mailbox zero = new_mailbox({}, {});
  const auto id = derive_node_id_with(zero, [](std::uint32_t c) { return c == 1 ? 0u : 4242u; });
  EXPECT_EQ(id, 4242u);
  EXPECT_EQ(zero.meta->node_counter, 2u);

  // A folder's id is taken for a label (and the reverse).
  const std::uint32_t folder_id = first->node;
  std::uint32_t tries = 0;
  const auto label_id = derive_node_id_with(
      box, [&](std::uint32_t) { return ++tries == 1 ? folder_id : folder_id + 1; });
  EXPECT_EQ(label_id, folder_id + 1);
  EXPECT_EQ(box.meta->node_counter, 3u);
  meta_for_write(box).labels.emplace(label_id, proto::LabelEntry{"l", {}, {}});
  tries = 0;
  EXPECT_EQ(derive_node_id_with(box, [&](std::uint32_t) { return ++tries == 1 ? label_id : 9u; }),
            9u);

  // The name is compared lower-cased; the parent and the kind count.
  EXPECT_EQ(node_id_candidate(kLabelKindWord, 7, 3, unicode_lower("\xC3\x89t\xC3\xA9")),
            node_id_candidate(kLabelKindWord, 7, 3, "\xC3\xA9t\xC3\xA9"));
  EXPECT_NE(node_id_candidate(kLabelKindWord, 7, 3, "a"),
            node_id_candidate(kLabelKindWord, 7, 4, "a"));
  EXPECT_NE(node_id_candidate(kLabelKindWord, 7, 3, "a"),
            node_id_candidate(kFolderKindWord, 7, 3, "a"));
}

TEST(NodeIds, IdsKnownToSyncAreNotReused) {
  // The id a new mailbox's first folder "Old" would get belongs to a synced, deleted node.
  const std::uint32_t taken = node_id_candidate(kFolderKindWord, 1, std::nullopt, "old");
  for (const auto& [prefix, key] :
       {std::pair{kFolderSyncPrefix, std::to_string(taken) + "/deleted"},
        std::pair{kLabelSyncPrefix, std::to_string(taken)}}) {
    const sync::SyncState state = synced_with(prefix, key);
    EXPECT_TRUE(synced_node_ids(state).contains(taken));
    Mailbox box = new_mailbox({}, {});
    auto f = create_folder(box, "Old", std::nullopt, &state);
    ASSERT_TRUE(f.has_value());
    EXPECT_NE(f->node, taken);
    EXPECT_EQ(box.meta->node_counter, 2u);
  }
  // A key naming a longer id does not take its prefix; without a sync state only live nodes count.
  const sync::SyncState other = synced_with(kFolderSyncPrefix, std::to_string(taken) + "0/name");
  EXPECT_FALSE(synced_node_ids(other).contains(taken));
  Mailbox box = new_mailbox({}, {});
  auto f = create_folder(box, "Old", std::nullopt);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->node, taken);
}

}  // namespace
}  // namespace vantrel::mail
