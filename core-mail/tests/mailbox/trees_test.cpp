// The folder and label trees: names, colours, limits, moves, deletes with the repair of the
// messages, and paths over a tree that sync may have left looping.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/mailbox/trees.hpp"

namespace vantrel::mail {
namespace {

using proto::ErrorKind;
using proto::FolderRef;

// Builds small mailboxes and runs the folder and label operations on them, checking the tree in
// the meta and the messages that point into it. The helpers create entries that a test takes for
// granted, and put_item adds messages whose folder, previous folder or labels a delete must
// repair. Several tests clear the pending marks after set-up, so that what they read afterwards
// comes from the call under test. The last test swaps in a whole tree with a loop in it and checks
// that walks up the parents still end.
proto::MailItem tree_item(std::uint8_t n, FolderRef folder) {
  proto::MailItem item;
  item.id[0] = n;
  item.message_id[0] = n;
  item.folder = folder;
  item.date = 100 + n;
  return item;
}

Mailbox empty_box() { return new_mailbox({}, {}); }

// A failed create is recorded without stopping the test, and the caller gets a default FolderRef,
// so checks further on may fail as a consequence.
FolderRef must_folder(Mailbox& box, std::string_view name, std::optional<FolderRef> parent = {}) {
  auto f = create_folder(box, name, parent);
  EXPECT_TRUE(f.has_value()) << name;
  return f.value_or(FolderRef{});
}

// Works as must_folder does, with 0 as the value after a failure and no colour set.
std::uint32_t must_label(Mailbox& box, std::string_view name,
                         std::optional<std::uint32_t> parent = {}) {
  auto l = create_label(box, name, std::nullopt, parent);
  EXPECT_TRUE(l.has_value()) << name;
  return l.value_or(0);
}

TEST(FolderTrees, CreateChecksTable) {
  // Each é takes two bytes, so these strings are 128 and 130 bytes long. Together with the 128 and
  // 129 letter cases they show that the limit counts bytes, not characters.
  std::string chars64, chars65;
  for (int i = 0; i < 64; ++i) chars64 += "\xC3\xA9";  // é
  chars65 = chars64 + "\xC3\xA9";
  struct Case {
    std::string name;
    bool under_other;  // created under the folder "Other" instead of the top level
    std::optional<ErrorKind> want;
  };
  const std::vector<Case> cases = {
      {"projects", false, ErrorKind::InvalidName},  // beside "Projects"
      {"PROJECTS", true, std::nullopt},             // under another parent
      {"  Tax  ", false, ErrorKind::InvalidName},   // trimmed to "Tax", which exists
      {std::string(129, 'a'), false, ErrorKind::InvalidName},
      {std::string(128, 'a'), false, std::nullopt},
      {"", false, ErrorKind::InvalidName},
      {"   ", false, ErrorKind::InvalidName},
      {"a\tb", false, ErrorKind::InvalidName},
      {"a\xC2\x85"
       "b",
       false, ErrorKind::InvalidName},  // U+0085, a C1 control
      {"a/b", false, ErrorKind::InvalidName},
      {"\xFF\xFE", false, ErrorKind::InvalidName},  // not UTF-8
      {chars64, false, std::nullopt},
      {chars65, false, ErrorKind::InvalidName},
      {"\xC3\x89T\xC3\x89", false, std::nullopt},            // ÉTÉ
      {"\xC3\xA9t\xC3\xA9", false, ErrorKind::InvalidName},  // été: the same after lower-casing
  };
  // Every case gets a new mailbox, so a name accepted in one cannot clash with a later one.
  for (const Case& c : cases) {
    Mailbox box = empty_box();
    must_folder(box, "Projects");
    must_folder(box, "Tax");
    const FolderRef other = must_folder(box, "Other");
    // Only the lower-case form needs the capital form in place first. Adding it for every case
    // would turn the ÉTÉ case, which must succeed, into a duplicate.
    if (c.name == "\xC3\xA9t\xC3\xA9") must_folder(box, "\xC3\x89T\xC3\x89");
    // The flag is cleared and the meta copied once the set-up folders exist, so that a refusal can
    // be shown to touch neither.
    box.pending.meta_dirty = false;
    const proto::MailboxMeta before = *box.meta;
    auto r = create_folder(box, c.name, c.under_other ? std::optional(other) : std::nullopt);
    if (c.want) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.want) << c.name;
      EXPECT_EQ(*box.meta, before) << c.name;
      EXPECT_FALSE(box.pending.meta_dirty) << c.name;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(r->number, FolderRef::kUser);
    }
  }
  Mailbox box = empty_box();
  auto tax = create_folder(box, "  Tax  ", std::nullopt);
  ASSERT_TRUE(tax.has_value());
  // The trimmed name is what gets stored, not just what the clash check compares.
  EXPECT_EQ(box.meta->folders.at(tax->node).name, "Tax");
}

TEST(FolderTrees, ColoursAndLimits) {
  Mailbox box = empty_box();
  struct Case {
    std::string colour;
    bool ok;
  };
  // A colour is a hash sign and six hex digits in either case. "3366ff0" has the right length of
  // seven but lacks the sign, so length alone is not enough.
  const std::vector<Case> colours = {{"#3366FF", true},
                                     {"#3366ff", true},
                                     {"#3366f", false},
                                     {"3366ff0", false},
                                     {"#3366fg", false}};
  int n = 0;
  for (const Case& c : colours) {
    // The counter also moves on after a refusal, so every name is free and only the colour can be
    // the cause of an error.
    auto l = create_label(box, "L" + std::to_string(n++), c.colour, std::nullopt);
    ASSERT_EQ(l.has_value(), c.ok) << c.colour;
    if (c.ok) {
      // The colour is kept as it was passed in, with the case of its digits unchanged.
      EXPECT_EQ(box.meta->labels.at(*l).color, c.colour);
    } else {
      EXPECT_EQ(l.error(), ErrorKind::InvalidName);
    }
  }

  // A full tree refuses a free name; the labels' tree is counted apart.
  for (std::uint32_t i = 1; i <= 1000; ++i) {
    // Written straight into the meta instead of through create_folder. None of the names is "free
    // name", so the refusal below comes from the count of 1000 and not from a clash.
    meta_for_write(box).folders.emplace(1'000'000 + i,
                                        proto::FolderEntry{"f" + std::to_string(i), {}, {}});
  }
  auto full = create_folder(box, "free name", std::nullopt);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), ErrorKind::InvalidName);
  EXPECT_TRUE(create_label(box, "free name", std::nullopt, std::nullopt).has_value());
}

TEST(FolderTrees, MovesRenamesAndSystemFolders) {
  Mailbox box = empty_box();
  // Builds the chain A, B, C, each under the one before, so that C is A's grandchild.
  const FolderRef a = must_folder(box, "A");
  const FolderRef b = must_folder(box, "B", a);
  const FolderRef c = must_folder(box, "C", b);
  const FolderRef inbox = FolderRef::of(FolderRef::kInbox);
  struct Case {
    const char* what;
    // The calls run while the table is built, in the order listed and on the same mailbox. All of
    // them must be refused, so none changes the tree for the next.
    TreeResult<void> got;
    ErrorKind want;
  };
  const std::vector<Case> cases = {
      {"under its own grandchild", move_folder(box, a, c), ErrorKind::InvalidSetting},
      {"under inbox", move_folder(box, c, inbox), ErrorKind::InvalidSetting},
      {"rename inbox", rename_folder(box, inbox, "X"), ErrorKind::InvalidSetting},
      {"move inbox", move_folder(box, inbox, a), ErrorKind::InvalidSetting},
      {"delete archive",
       delete_folder(box, FolderRef::of(FolderRef::kArchive), FolderDeleteMode::MoveUp),
       ErrorKind::InvalidSetting},
      {"unknown folder", rename_folder(box, FolderRef::user(12345), "X"), ErrorKind::NotFound},
      {"auto-tag of a missing label", set_folder_auto_tag(box, a, 777), ErrorKind::NotFound},
  };
  for (const Case& k : cases) {
    ASSERT_FALSE(k.got.has_value()) << k.what;
    EXPECT_EQ(k.got.error(), k.want) << k.what;
  }

  box.pending.meta_dirty = false;
  ASSERT_TRUE(move_folder(box, c, b).has_value());  // its current parent
  // A move that changes nothing succeeds, but must not mark the meta as needing a write.
  EXPECT_FALSE(box.pending.meta_dirty);
  // The clash check has to leave out the folder being renamed, or "c" would collide with its own
  // old name "C".
  ASSERT_TRUE(rename_folder(box, c, "c").has_value());  // a change of case alone
  EXPECT_EQ(box.meta->folders.at(c.node).name, "c");
  ASSERT_TRUE(move_folder(box, c, std::nullopt).has_value());
  EXPECT_TRUE(box.pending.meta_dirty);
  // Paths run from the top level down to the node, so moving C to the top drops "A" and "B" from
  // its path, while B's path is unchanged.
  EXPECT_EQ(folder_path(*box.meta, c.node), (std::vector<std::string>{"c"}));
  EXPECT_EQ(folder_path(*box.meta, b.node), (std::vector<std::string>{"A", "B"}));
}

TEST(FolderTrees, DeleteLabelRenamesChildrenAndClearsItems) {
  Mailbox box = empty_box();
  const std::uint32_t parent = must_label(box, "P");
  // This "a" under P is what the doomed label's child "A" collides with when it moves up.
  must_label(box, "a", parent);
  const std::uint32_t doomed = must_label(box, "Doomed", parent);
  // The children of the doomed label, in id order: "A" then "a (2)".
  meta_for_write(box).labels.emplace(10, proto::LabelEntry{"A", std::nullopt, doomed});
  meta_for_write(box).labels.emplace(11, proto::LabelEntry{"a (2)", std::nullopt, doomed});
  const FolderRef f = must_folder(box, "F");
  ASSERT_TRUE(set_folder_auto_tag(box, f, doomed).has_value());
  proto::MailItem item = tree_item(1, f);
  item.labels = {doomed, 10};
  put_item(box, item);

  ASSERT_TRUE(delete_label(box, doomed).has_value());
  EXPECT_FALSE(box.meta->labels.contains(doomed));
  // "A" meets the "a" under P and becomes "A (2)". That name now clashes with "a (2)" once case is
  // ignored, so the second child becomes "a (2) (2)". Taking id 11 first would have let it keep
  // its name.
  EXPECT_EQ(box.meta->labels.at(10).name, "A (2)");
  EXPECT_EQ(box.meta->labels.at(11).name, "a (2) (2)");
  EXPECT_EQ(box.meta->labels.at(10).parent, parent);
  // The folder's auto tag would otherwise name a label that no longer exists.
  EXPECT_FALSE(box.meta->folders.at(f.node).auto_tag.has_value());
  // Only the deleted label leaves the message; label 10 was renamed and moved but keeps its id, so
  // the message keeps it.
  EXPECT_EQ(mailbox_find(box, item.id)->labels, (std::set<std::uint32_t>{10}));
  EXPECT_TRUE(box.pending.changed.contains(item.id));
}

TEST(FolderTrees, DeleteFolderModes) {
  // Holds Top, Mid and Low nested in that order, and serves as the starting point that the first
  // three blocks copy. A delete in a copy must not reach back here: the second block still expects
  // Mid under Top after the first has removed it.
  Mailbox proto_box = empty_box();
  const FolderRef top = must_folder(proto_box, "Top");
  const FolderRef mid = must_folder(proto_box, "Mid", top);
  const FolderRef low = must_folder(proto_box, "Low", mid);
  put_item(proto_box, tree_item(1, mid));
  put_item(proto_box, tree_item(2, low));
  // This message lies in the trash but remembers Mid as its previous folder, so a delete has to
  // repair that reference as well as the current folder.
  proto::MailItem trashed = tree_item(3, FolderRef::of(FolderRef::kTrash));
  trashed.previous_folder = mid;
  put_item(proto_box, trashed);
  const auto archive = FolderRef::of(FolderRef::kArchive);

  {  // move_up: the middle folder's messages go to its parent, its child moves up.
    Mailbox box = proto_box;
    ASSERT_TRUE(delete_folder(box, mid, FolderDeleteMode::MoveUp).has_value());
    // The item is rebuilt only for its id, which comes from the number; the folder argument plays
    // no part in the lookup.
    EXPECT_EQ(mailbox_find(box, tree_item(1, mid).id)->folder, top);
    EXPECT_EQ(mailbox_find(box, trashed.id)->previous_folder, top);
    // Low survives the delete, so its message stays where it was.
    EXPECT_EQ(mailbox_find(box, tree_item(2, low).id)->folder, low);
    EXPECT_EQ(box.meta->folders.at(low.node).parent, top.node);
  }
  {  // move_up of a top-level folder: to archive.
    Mailbox box = proto_box;
    ASSERT_TRUE(delete_folder(box, top, FolderDeleteMode::MoveUp).has_value());
    // Top had no parent to pass on, so Mid becomes a top-level folder. Mid itself is not deleted,
    // and its message does not move.
    EXPECT_FALSE(box.meta->folders.at(mid.node).parent.has_value());
    EXPECT_EQ(mailbox_find(box, tree_item(1, mid).id)->folder, mid);
  }
  {  // archive_all: the whole subtree goes, its messages to archive.
    Mailbox box = proto_box;
    ASSERT_TRUE(delete_folder(box, top, FolderDeleteMode::ArchiveAll).has_value());
    EXPECT_TRUE(box.meta->folders.empty());
    // Message 1 was in Mid and message 2 in Low, so this covers both levels below the deleted
    // folder.
    for (std::uint8_t n : {1, 2}) {
      EXPECT_EQ(mailbox_find(box, tree_item(n, mid).id)->folder, archive);
    }
    EXPECT_EQ(mailbox_find(box, trashed.id)->previous_folder, archive);
  }
  {  // move_up of a top folder holding mail.
    Mailbox box = empty_box();
    const FolderRef only = must_folder(box, "Only");
    put_item(box, tree_item(5, only));
    ASSERT_TRUE(delete_folder(box, only, FolderDeleteMode::MoveUp).has_value());
    // There is no parent to take the message, so it falls back to archive.
    EXPECT_EQ(mailbox_find(box, tree_item(5, only).id)->folder, archive);
  }
}

TEST(FolderTrees, ReplaceTreesRepairsAndLoopingPathsEnd) {
  Mailbox box = empty_box();
  const FolderRef kept = must_folder(box, "Kept");
  const FolderRef gone = must_folder(box, "Gone");
  const std::uint32_t label = must_label(box, "L");
  proto::MailItem item = tree_item(1, gone);
  item.previous_folder = gone;
  item.labels = {label};
  put_item(box, item);
  // Drops the marks left by the set-up, so that those checked below come from replace_trees.
  box.pending = {};

  // A loop: 1 -> 2 -> 3 -> 1, as two devices' moves could leave it.
  std::map<std::uint32_t, proto::FolderEntry> folders = {{kept.node, {"Kept", 1, {}}},
                                                         {1, {"one", 2, {}}},
                                                         {2, {"two", 3, {}}},
                                                         {3, {"three", 1, {}}}};
  // The new folder map lacks "Gone" and the label map is empty, so each reference the message
  // holds is dangling. Both folder fields must fall back to archive and the label must go.
  replace_trees(box, folders, {});
  const proto::MailItem& repaired = *mailbox_find(box, item.id);
  EXPECT_EQ(repaired.folder, FolderRef::of(FolderRef::kArchive));
  EXPECT_EQ(repaired.previous_folder, FolderRef::of(FolderRef::kArchive));
  EXPECT_TRUE(repaired.labels.empty());
  EXPECT_TRUE(box.pending.changed.contains(item.id));
  EXPECT_TRUE(box.pending.meta_dirty);
  // The walk goes from 1 to 2 to 3, then stops because 3 leads back to 1. Reversed, that gives
  // three, two, one, with no name repeated.
  EXPECT_EQ(folder_path(*box.meta, 1), (std::vector<std::string>{"three", "two", "one"}));
  EXPECT_EQ(folder_path(*box.meta, kept.node),
            (std::vector<std::string>{"three", "two", "one", "Kept"}));
  // The parent map reports the stored links as they are, loop included; breaking off is left to
  // the walk.
  EXPECT_EQ(folder_parents(*box.meta).at(3), 1u);

  // A move into the loop is refused, bounded by the node count.
  auto into = move_folder(box, kept, FolderRef::user(2));
  // Going up from 2 never reaches a top level, so a search for "Kept" among the ancestors would
  // not end without a bound.
  EXPECT_TRUE(!into.has_value() && into.error() == ErrorKind::InvalidSetting);

  box.pending = {};
  replace_trees(box, folders, {});  // the same trees: nothing happens
  EXPECT_FALSE(box.pending.meta_dirty);
}

}  // namespace
}  // namespace vantrel::mail
