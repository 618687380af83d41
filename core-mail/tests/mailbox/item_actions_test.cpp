// Item actions over one mailbox, the other item changes, and a commit through the real store.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/mail_fixture.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/mailbox/snippets.hpp"
#include "vantrel/mail/mailbox/trees.hpp"
#include "vantrel/mail/store/outbox_progress.hpp"

namespace vantrel::mail {
namespace {

using proto::ErrorKind;
using proto::FolderRef;
using proto::MailOrigin;
using Kind = ItemAction::Kind;

// The number is the first byte, so test items differ there. The tests store small numbers only,
// which leaves 200 free to stand for an id that no item has.
Id16 act_id(std::uint8_t n) {
  Id16 id{};
  id[0] = n;
  id[15] = 1;
  return id;
}

// The message id differs from the item id in byte 14 alone, so code that mixes up the two ids
// finds nothing instead of passing by chance.
proto::MailItem act_item(std::uint8_t n, MailOrigin origin, FolderRef folder) {
  proto::MailItem item;
  item.id = act_id(n);
  item.message_id = act_id(n);
  item.message_id[14] = 9;
  item.origin = origin;
  item.folder = folder;
  item.date = 1000 + n;
  return item;
}

const FolderRef kInbox = FolderRef::of(FolderRef::kInbox);
const FolderRef kArchive = FolderRef::of(FolderRef::kArchive);
const FolderRef kTrash = FolderRef::of(FolderRef::kTrash);
const FolderRef kOutbox = FolderRef::of(FolderRef::kOutbox);

// The steps run in order on one mailbox, and each starts from what the earlier ones left. kMail,
// for example, goes from inbox to archive, trash, back to archive and then to the tagged folder,
// so moving or removing a step changes what later ones should expect.
TEST(ItemActions, OneMailboxTable) {
  Mailbox box = new_mailbox({}, {});
  const std::uint32_t label = create_label(box, "Tag", std::nullopt, std::nullopt).value();
  const FolderRef tagged = create_folder(box, "Tagged", std::nullopt).value();
  ASSERT_TRUE(set_folder_auto_tag(box, tagged, label).has_value());
  const FolderRef stale = create_folder(box, "Stale", std::nullopt).value();
  // Written straight into the metadata and not through set_folder_auto_tag, so that the folder
  // names a label that does not exist. A later step moves an item here and expects the move to
  // succeed with no label added.
  meta_for_write(box).folders.at(stale.node).auto_tag = 4'000'000'000u;  // no such label

  enum : std::uint8_t {
    kMail = 1,
    kImported,
    kDraft,
    kGoneFrom,
    kGoneImported,
    kRead,
    kSnoozed,
    kOut,
    kLater
  };
  put_item(box, act_item(kMail, MailOrigin::Received, kInbox));
  put_item(box, act_item(kImported, MailOrigin::Imported, kInbox));
  put_item(box, act_item(kDraft, MailOrigin::Draft, FolderRef::of(FolderRef::kDrafts)));
  // Both items sit in the trash with a previous folder that is not in the mailbox. They differ
  // only in origin, which decides where a restore puts them when the old folder is gone.
  for (std::uint8_t n : {kGoneFrom, kGoneImported}) {
    auto item = act_item(n, n == kGoneFrom ? MailOrigin::Received : MailOrigin::Imported, kTrash);
    item.previous_folder = FolderRef::user(31337);  // a folder deleted since
    put_item(box, item);
  }
  auto read = act_item(kRead, MailOrigin::Received, kInbox);
  read.read = true;
  read.read_at = 5;
  put_item(box, read);
  // Stored as read so that waking has something to undo: wake_snoozed must turn it unread as well
  // as end the snooze.
  auto snoozed = act_item(kSnoozed, MailOrigin::Received, kInbox);
  snoozed.snoozed_until = 2000;
  snoozed.read = true;
  put_item(box, snoozed);
  auto later = act_item(kLater, MailOrigin::Received, kInbox);
  later.snoozed_until = 2001;
  put_item(box, later);
  put_item(box, act_item(kOut, MailOrigin::Sent, kOutbox));
  // Drops the changes noted by the setup above, so that pending holds only what the steps and the
  // calls after them do.
  box.pending = {};

  // Returns a copy of the item as it is at the time of the call, so a check sees the state after
  // its step. The lookup result is dereferenced directly, so the id must be in the mailbox.
  const auto item = [&](std::uint8_t n) { return *mailbox_find(box, act_id(n)); };
  // want is the number of items changed, or the error that refuses the whole action. check may be
  // empty when the count says enough.
  struct Step {
    const char* what;
    std::vector<std::uint8_t> ids;
    ItemAction action;
    ItemResult<std::uint64_t> want;
    std::function<void()> check;
  };
  const std::vector<Step> steps = {
      {"archive",
       {kMail},
       ItemAction::of(Kind::Archive),
       1u,
       [&] {
         EXPECT_EQ(item(kMail).folder, kArchive);
         EXPECT_EQ(item(kMail).previous_folder, kInbox);
       }},
      {"archive again", {kMail}, ItemAction::of(Kind::Archive), 0u, {}},
      {"trash",
       {kMail},
       ItemAction::of(Kind::Trash),
       1u,
       [&] { EXPECT_EQ(item(kMail).previous_folder, kArchive); }},
      {"restore",
       {kMail},
       ItemAction::of(Kind::Restore),
       1u,
       [&] {
         // The trash step replaced the inbox with the archive as previous folder, so a restore
         // goes back one move, not to where the item first was. It then clears the field, leaving
         // nothing for a second restore to use.
         EXPECT_EQ(item(kMail).folder, kArchive);
         EXPECT_FALSE(item(kMail).previous_folder.has_value());
       }},
      {"restore of an item in inbox", {kImported}, ItemAction::of(Kind::Restore), 0u, {}},
      {"restore into a deleted folder",
       {kGoneFrom, kGoneImported},
       ItemAction::of(Kind::Restore),
       2u,
       [&] {
         // With the old folder gone, a received item falls back to the inbox and an imported one
         // to the archive.
         EXPECT_EQ(item(kGoneFrom).folder, kInbox);
         EXPECT_EQ(item(kGoneImported).folder, kArchive);
       }},
      {"a draft is not moved", {kDraft}, ItemAction::move(kArchive), 0u, {}},
      {"move to drafts",
       {kMail},
       ItemAction::move(FolderRef::of(FolderRef::kDrafts)),
       std::unexpected(ErrorKind::InvalidSetting),
       {}},
      {"move to outbox",
       {kMail},
       ItemAction::move(kOutbox),
       std::unexpected(ErrorKind::InvalidSetting),
       {}},
      {"move to a missing folder",
       {kMail},
       ItemAction::move(FolderRef::user(31337)),
       std::unexpected(ErrorKind::NotFound),
       {}},
      {"missing label",
       {kMail},
       ItemAction::label_action(Kind::AddLabel, 99),
       std::unexpected(ErrorKind::NotFound),
       {}},
      {"auto-tag",
       {kMail, 200},
       ItemAction::move(tagged),
       1u,
       [&] {
         // The unknown id 200 is skipped without an error. The result is 1 although both folder
         // and label changed, because it counts items and not fields.
         EXPECT_EQ(item(kMail).labels, (std::set<std::uint32_t>{label}));
         EXPECT_EQ(item(kMail).folder, tagged);
       }},
      {"auto-tag of a gone label",
       {kImported},
       ItemAction::move(stale),
       1u,
       [&] { EXPECT_TRUE(item(kImported).labels.empty()); }},
      {"remove label",
       {kMail, kImported},
       ItemAction::label_action(Kind::RemoveLabel, label),
       1u,
       [&] { EXPECT_TRUE(item(kMail).labels.empty()); }},
      {"unread clears read_at",
       {kRead},
       ItemAction::set(Kind::SetRead, false),
       1u,
       [&] { EXPECT_FALSE(item(kRead).read_at.has_value()); }},
      {"read by flag keeps read_at none",
       {kRead},
       ItemAction::set(Kind::SetRead, true),
       1u,
       [&] { EXPECT_FALSE(item(kRead).read_at.has_value()); }},
      {"star", {kRead, kMail}, ItemAction::set(Kind::SetStarred, true), 2u, {}},
      {"snooze", {kMail}, ItemAction::snooze(50), 1u, {}},
      {"unsnooze",
       {kMail},
       ItemAction::of(Kind::Unsnooze),
       1u,
       [&] { EXPECT_FALSE(item(kMail).snoozed_until.has_value()); }},
  };
  for (const Step& s : steps) {
    std::vector<Id16> ids;
    for (auto n : s.ids) ids.push_back(act_id(n));
    const PendingChanges before = box.pending;
    const auto got = apply_item_action(box, ids, s.action);
    EXPECT_EQ(got, s.want) << s.what;
    // A refused action, or one that changes nothing, must leave pending exactly as it was;
    // otherwise the mailbox would note changes that never took place.
    if (!s.want || *s.want == 0) {
      EXPECT_EQ(box.pending, before) << s.what;
    }
    if (s.check) s.check();
  }

  // The flag steps left kRead read but without a read_at, since SetRead does not set a time. It is
  // made unread again so that mark_read_at can stamp it with 777; the second call, with 778, then
  // finds it already read and counts nothing.
  ASSERT_TRUE(
      apply_item_action(box, std::vector{act_id(kRead)}, ItemAction::set(Kind::SetRead, false))
          .has_value());
  EXPECT_EQ(mark_read_at(box, std::vector{act_id(kRead), act_id(kMail)}, 777), 2u);
  EXPECT_EQ(item(kRead).read_at, 777u);
  EXPECT_EQ(mark_read_at(box, std::vector{act_id(kRead)}, 778), 0u);

  // Snoozed until exactly now wakes, unread; a later one sleeps on.
  EXPECT_EQ(wake_snoozed(box, 2000), std::vector{act_id(kSnoozed)});
  EXPECT_FALSE(item(kSnoozed).read);
  EXPECT_TRUE(item(kLater).snoozed_until.has_value());

  // A support message leaves the outbox for support; other folders refuse the mark.
  EXPECT_EQ(mark_support_message(box, act_id(kMail)), std::unexpected(ErrorKind::InvalidSetting));
  EXPECT_EQ(mark_support_message(box, act_id(200)), std::unexpected(ErrorKind::NotFound));
  ASSERT_TRUE(mark_support_message(box, act_id(kOut)).has_value());
  file_out_of_outbox(box, act_id(kOut));  // the store's filing is the same rule
  EXPECT_EQ(item(kOut).folder, FolderRef::of(FolderRef::kSupport));
  // Filing out of the outbox records no previous folder, unlike an archive or trash action.
  EXPECT_FALSE(item(kOut).previous_folder.has_value());

  EXPECT_TRUE(mark_attachments_removed(box, act_id(kMail)));
  EXPECT_FALSE(mark_attachments_removed(box, act_id(200)));

  // Removing three ids, one unknown: two fewer, both noted removed, both cells unbuilt.
  (void)list_views(box);
  // Both cells must be built before the removal, or finding them unset afterwards would prove
  // nothing.
  ASSERT_TRUE(box.threads && box.views);
  const std::uint64_t count = box.count;
  const std::vector<Id16> gone{act_id(kMail), act_id(200), act_id(kDraft)};
  // The result lists only the ids that were found, so a caller can tell which of its requests took
  // effect.
  EXPECT_EQ(remove_items(box, gone), (std::vector{act_id(kMail), act_id(kDraft)}));
  EXPECT_EQ(box.count, count - 2);
  EXPECT_FALSE(box.threads || box.views);
  for (const Id16& id : {act_id(kMail), act_id(kDraft)}) {
    // A removed id must not stay among the changed ones. kMail was changed by many steps since
    // pending was cleared, so removal has to take it out of that set as well as add it to the
    // other.
    EXPECT_TRUE(box.pending.removed.contains(id));
    EXPECT_FALSE(box.pending.changed.contains(id));
  }
  // The answer follows the item's origin and not its folder: kImported was moved to another folder
  // above and still counts as imported.
  EXPECT_TRUE(not_imported(item(kRead)));
  EXPECT_FALSE(not_imported(item(kImported)));

  // Items iterate in id order across shards.
  std::vector<Id16> order;
  for (const proto::MailItem& i : mailbox_items_iter(box)) order.push_back(i.id);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  // Nine items were stored and two removed, so both sides are 7. Sorted order alone would not show
  // that a shard had been skipped.
  EXPECT_EQ(order.size(), box.count);
}

TEST(ItemActions, RecordDraft) {
  Mailbox box = new_mailbox({}, {});
  const Id16 id = act_id(1), key = act_id(2), answered = act_id(3);
  // The first call creates the item, filed in drafts and already read. The second, with the same
  // id, updates it in place: the date goes from 500 to 600 and the count stays 1.
  record_draft(box, id, key, 500, answered);
  const proto::MailItem first = *mailbox_find(box, id);
  EXPECT_EQ(first.origin, MailOrigin::Draft);
  EXPECT_EQ(first.folder, FolderRef::of(FolderRef::kDrafts));
  EXPECT_TRUE(first.read);
  EXPECT_EQ(first.message_id, key);
  record_draft(box, id, act_id(9), 600, std::nullopt);  // the stored message id is kept
  EXPECT_EQ(mailbox_find(box, id)->message_id, key);
  EXPECT_EQ(mailbox_find(box, id)->date, 600u);
  EXPECT_EQ(box.count, 1u);
  EXPECT_TRUE(box.pending.changed.contains(id));
}

// Gives the store test a suite name of its own, while MailStoreTest supplies st(), the store that
// is opened twice below.
class ItemActionsStore : public testing::MailStoreTest {};

TEST_F(ItemActionsStore, CommitAndReopen) {
  auto state = open_mail_state(st());
  ASSERT_TRUE(state.has_value()) << describe(state.error());
  // A reference into state, so state has to live until the last comparison with the reopened
  // mailbox.
  Mailbox& box = state->mailbox;
  const FolderRef folder = create_folder(box, "Kept mail", std::nullopt).value();
  const std::uint32_t label = create_label(box, "Red", "#FF0000", std::nullopt).value();
  ASSERT_TRUE(put_snippet(box, SnippetKind::Signature, "Me", proto::Bytes{'m'}).has_value());
  for (std::uint8_t n = 1; n <= 4; ++n) put_item(box, act_item(n, MailOrigin::Received, kInbox));
  const std::vector<Id16> ids{act_id(1), act_id(2)};
  ASSERT_EQ(apply_item_action(box, ids, ItemAction::move(folder)).value(), 2u);
  ASSERT_EQ(apply_item_action(box, ids, ItemAction::label_action(Kind::AddLabel, label)).value(),
            2u);
  EXPECT_EQ(mark_read_at(box, ids, 900), 2u);
  ASSERT_TRUE(mailbox_commit(box, st(), 1000).has_value());
  // Item 3 is removed after the first commit, so the second commit has to delete something already
  // stored and not just leave out an item that was never written.
  EXPECT_EQ(remove_items(box, std::vector{act_id(3)}).size(), 1u);
  ASSERT_TRUE(mailbox_commit(box, st(), 1001).has_value());

  // The second open builds its mailbox from the store, so a change that lived only in box shows up
  // as a difference here.
  auto reopened = open_mail_state(st());
  ASSERT_TRUE(reopened.has_value()) << describe(reopened.error());
  std::vector<proto::MailItem> want, got;
  for (const auto& i : mailbox_items_iter(box)) want.push_back(i);
  for (const auto& i : mailbox_items_iter(reopened->mailbox)) got.push_back(i);
  EXPECT_EQ(got, want);
  // Four items were put and one removed. The fixed number also catches the case where both lists
  // are equal but wrong, such as both being empty.
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(*reopened->mailbox.meta, *box.meta);
  // Folder membership must also come back: items 1 and 2 were moved into this folder before the
  // first commit.
  EXPECT_EQ(folder_list(reopened->mailbox, folder).size(), 2u);
}

}  // namespace
}  // namespace vantrel::mail
