/*
 * Runs the label, folder and trash jobs on a real engine and store, then checks the functions that
 * turn their results into replies. The fixture commits a small tree with four items; a test awaits
 * a job, folds its answer into Got and reads the state back through another engine job. The cases
 * of the large tree table share one engine and run in order, so later ones build on what earlier
 * ones left. The trash tests add dated items and a hold period, and count before they delete.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/records_fixture.hpp"
#include "session/engine_store_fixture.hpp"
#include "vantrel/api/session/mail_jobs.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/mailbox/node_id.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/mail/sync/sync_context.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/sync/merge.hpp"
#include "vantrel/testing/engine_keys.hpp"

namespace vantrel::api {
namespace {

using mail::FolderDeleteMode;
using proto::FolderRef;
using proto::Id16;
using proto::MailboxMeta;
using proto::MailItem;

// The id depends on n alone, so item_in(n, {}).id rebuilds the key of a stored item whatever
// folder it is in now. Two items with the same n would share an id.
MailItem item_in(std::uint8_t n, FolderRef folder) {
  MailItem m;
  m.id[0] = n;
  m.message_id = m.id;
  m.origin = proto::MailOrigin::Received;
  m.folder = folder;
  m.date = 1'000 + n;
  return m;
}

// The tree the table starts from.
//   labels: 7 Work (9 Child, 11 Other), 8 Home, 20 Parent (21 Same), 22 same
//   folders: 30 Projects (31 A (32 B)), 40 Tagged (auto label 7)
MailboxMeta start_meta() {
  MailboxMeta meta;
  const auto label = [&](std::uint32_t id, std::string name, std::optional<std::uint32_t> up) {
    meta.labels[id] = proto::LabelEntry{std::move(name), std::nullopt, up};
  };
  label(7, "Work", std::nullopt);
  label(9, "Child", 7);
  label(11, "Other", 7);
  label(8, "Home", std::nullopt);
  label(20, "Parent", std::nullopt);
  // Legal at the start because 21 and 22 have different parents. The names clash, ignoring case,
  // once label 20 is deleted and 21 moves to the top level.
  label(21, "Same", 20);
  label(22, "same", std::nullopt);
  meta.folders[30] = proto::FolderEntry{"Projects", std::nullopt, std::nullopt};
  meta.folders[31] = proto::FolderEntry{"A", 30, std::nullopt};
  meta.folders[32] = proto::FolderEntry{"B", 31, std::nullopt};
  // The third value is the auto tag, here label 7, which the auto tag cases later try to replace
  // and then clear.
  meta.folders[40] = proto::FolderEntry{"Tagged", std::nullopt, 7};
  return meta;
}

// What any tree job answered, in one form.
struct Got {
  // Empty means the job was not refused. It is also empty when the job itself failed, which got_of
  // reports as a test failure of its own.
  std::optional<MailboxOutcome> refusal;
  std::string reply;
  bool changed = false;
};

// Unwraps two layers: the outer outcome tells whether the job ran, the inner one holds either the
// refusal or the value. A create job that answers "label:12" gives that text as reply; a job
// without a value leaves reply empty.
template <class T>
Got got_of(const TreeJobResult<T>& r) {
  Got g;
  EXPECT_TRUE(r.outcome.has_value()) << "the job itself failed";
  // EXPECT_TRUE lets the function go on, so it must return here before the empty outcome is read.
  if (!r.outcome) return g;
  // Copied before the refusal is looked at, so the table can also check that refused jobs report
  // no change.
  g.changed = r.changed;
  if (!r.outcome->outcome) {
    g.refusal = r.outcome->outcome.error();
  } else if constexpr (!std::is_void_v<T>) {
    // Compiled only where T is not void, since a void result has no value to assign.
    g.reply = *r.outcome->outcome;
  }
  return g;
}

// An engine over a real store whose mail state records sync, so the changed flag is live.
class TreeJobsTest : public testing_engine::EngineStoreTest {
 protected:
  void SetUp() override {
    RecordStoreTest::SetUp();
    // A fatal failure inside start_engine ends just that function; this macro makes SetUp stop
    // too.
    ASSERT_NO_FATAL_FAILURE(start_engine(true));
    auto put = await(mail::engine_job(
        engine_,
        [](mail::MailState& s, store::Store& st,
           const mail::StoreJobEnv& env) -> std::expected<void, mail::DeliveryError> {
          // The tree and the items go in before the single commit below, so the tests start from a
          // state that holds both.
          mail::meta_for_write(s.mailbox) = start_meta();
          for (auto n : {1, 2, 3}) {
            // Items 1, 2 and 3 land in folders 30, 31 and 32, one for each level of the Projects
            // tree. Item 4 goes to folder 40.
            const std::uint32_t folder = 29 + static_cast<std::uint32_t>(n);
            mail::mailbox_index_insert(
                s.mailbox, item_in(static_cast<std::uint8_t>(n), FolderRef::user(folder)));
          }
          mail::mailbox_index_insert(s.mailbox, item_in(4, FolderRef::user(40)));
          auto c = mail::mailbox_commit(s.mailbox, st, env.now);
          if (!c) return std::unexpected(mail::DeliveryError::mail(c.error()));
          return {};
        }));
    ASSERT_TRUE(put.has_value());
  }
  mail::StoreJobContext ctx() { return mail::engine_job_context(engine_); }
  // Hands out the mailbox by value from inside an engine job. A result taken before a job does not
  // serve to check it: call this again afterwards. If the job fails, value() throws and the test
  // fails.
  mail::Mailbox mailbox() {
    return await(mail::engine_job(engine_,
                                  [](mail::MailState& s, store::Store&, const mail::StoreJobEnv&)
                                      -> std::expected<mail::Mailbox, mail::DeliveryError> {
                                    return s.mailbox;
                                  }))
        .value();
  }
  // Returns a copy, because the mailbox it reads from is a temporary that ends with this
  // statement.
  MailboxMeta meta() { return *mailbox().meta; }
  std::optional<std::uint32_t> id_of_reply(const std::string& reply, std::string_view prefix) {
    // For "label:12" and the prefix "label:" the result is 12. Another prefix gives nullopt, while
    // a reply with no number after the prefix makes stoul throw.
    if (!reply.starts_with(prefix)) return std::nullopt;
    return static_cast<std::uint32_t>(std::stoul(reply.substr(prefix.size())));
  }
};

TEST_F(TreeJobsTest, EveryJobOverOneTree) {
  using M = MailboxOutcome;
  struct Case {
    std::string what;
    std::function<Got()> run;
    // Unset means that the job must succeed.
    std::optional<MailboxOutcome> refusal;
    bool changed;
    // Defaults to a function that does nothing, so the loop can call it for all cases; calling an
    // empty std::function would throw.
    std::function<void()> check = [] {};
  };
  // The case functions capture these locals by reference, so they have to be declared before the
  // table and outlive it.
  const std::string name128(128, 'x');
  std::string path17;
  // Builds p0/p1/.../p16. The first part gets no slash, as a leading one would add an empty part
  // and the case would no longer be about the count of 17.
  for (int i = 0; i < 17; ++i) path17 += (i ? "/p" : "p") + std::to_string(i);
  // Carries a reply from a case's run to its check, which takes no arguments. The folder path case
  // uses it again.
  std::string created_label;
  // Set by the check of the three-part path case and read by the refused cases after it. A case
  // that creates or deletes a label must not be put between them.
  std::size_t labels_before = 0;
  // The order matters: cases use labels and folders that earlier ones created, renamed or removed.
  // The first cases cover reading an id from text: "+7" is taken as 7, while 4294967296 is one
  // more than 32 bits can hold and is answered as not found.
  const std::vector<Case> cases = {
      {"label:+7 names label 7",
       [&] { return got_of(await(label_rename_job(ctx(), "label:+7", "Work", "#3366ff"))); },
       std::nullopt, true, [&] { EXPECT_EQ(meta().labels.at(7).color, "#3366ff"); }},
      {"label: alone", [&] { return got_of(await(label_delete_job(ctx(), "label:"))); },
       M::NotFound, false},
      {"label:+ alone", [&] { return got_of(await(label_delete_job(ctx(), "label:+"))); },
       M::NotFound, false},
      {"label:-1", [&] { return got_of(await(label_delete_job(ctx(), "label:-1"))); }, M::NotFound,
       false},
      {"label:4294967296",
       [&] { return got_of(await(label_move_job(ctx(), "label:4294967296", std::nullopt))); },
       M::NotFound, false},
      {"Label:7", [&] { return got_of(await(label_delete_job(ctx(), "Label:7"))); }, M::NotFound,
       false, [&] { EXPECT_TRUE(meta().labels.contains(7)); }},
      {"an unparsable parent label",
       [&] { return got_of(await(label_move_job(ctx(), "label:8", "label:x"))); }, M::NotFound,
       false},
      {"folder:0", [&] { return got_of(await(folder_rename_job(ctx(), "folder:0", "Zero"))); },
       M::NotFound, false},
      {"a three-part path reusing Work as work",
       [&] {
         // "work" finds label 7 in spite of its case, so only Clients and 2027 are new, and the
         // path read back keeps the stored spelling "Work".
         auto g =
             got_of(await(label_create_job(ctx(), "work/Clients/2027", "#00ff00", std::nullopt)));
         created_label = g.reply;
         return g;
       },
       std::nullopt, true,
       [&] {
         const auto id = id_of_reply(created_label, "label:");
         // On failure this leaves just the check function, not the test. labels_before then stays
         // 0 and the cases that compare with it fail as well.
         ASSERT_TRUE(id);
         const MailboxMeta m = meta();
         EXPECT_EQ(mail::label_path(m, *id), (std::vector<std::string>{"Work", "Clients", "2027"}));
         EXPECT_EQ(m.labels.at(*id).color, "#00ff00");
         // The colour belongs to the last part; Clients, made on the way, gets none.
         EXPECT_EQ(m.labels.at(*m.labels.at(*id).parent).color, std::nullopt);
         // Seven labels at the start plus Clients and 2027 make 9 here.
         labels_before = m.labels.size();
       }},
      {"an existing last part",
       [&] {
         // Clients exists since the three-part case, and the compare ignores case. Earlier parts
         // of a path may exist, but the last one has to be new.
         return got_of(await(label_create_job(ctx(), "Work/CLIENTS", std::nullopt, std::nullopt)));
       },
       M::InvalidName, false},
      {"a refused third part creates nothing",
       [&] {
         // New and Other would be acceptable new labels. The unchanged count proves that the whole
         // path is checked before its first part is created.
         return got_of(
             await(label_create_job(ctx(), "New/Other/bad\x01", std::nullopt, std::nullopt)));
       },
       M::InvalidName, false, [&] { EXPECT_EQ(meta().labels.size(), labels_before); }},
      {"a bad colour creates nothing",
       [&] { return got_of(await(label_create_job(ctx(), "New/Other", "#12345", std::nullopt))); },
       M::InvalidName, false, [&] { EXPECT_EQ(meta().labels.size(), labels_before); }},
      {"two slashes in a row",
       [&] { return got_of(await(label_create_job(ctx(), "a//b", std::nullopt, std::nullopt))); },
       M::InvalidName, false},
      {"a slash at the end",
       [&] { return got_of(await(label_create_job(ctx(), "a/", std::nullopt, std::nullopt))); },
       M::InvalidName, false},
      {"17 parts",
       [&] { return got_of(await(label_create_job(ctx(), path17, std::nullopt, std::nullopt))); },
       M::InvalidName, false, [&] { EXPECT_EQ(meta().labels.size(), labels_before); }},
      {"128 bytes after trimming",
       [&] {
         // This input and the one in the next case are both 131 bytes long. Here trimming takes
         // off three and leaves 128, there it takes off two and leaves 129, so the limit applies
         // to the trimmed name.
         return got_of(
             await(label_create_job(ctx(), "  " + name128 + "\t", std::nullopt, "label:8")));
       },
       std::nullopt, true,
       [&] {
         const MailboxMeta m = meta();
         // Searches by the trimmed name, since this case does not keep the reply with the new id.
         EXPECT_EQ(std::count_if(m.labels.begin(), m.labels.end(),
                                 [&](const auto& e) { return e.second.name == name128; }),
                   1);
       }},
      {"129 bytes after trimming",
       [&] {
         return got_of(
             await(label_create_job(ctx(), " " + name128 + "y ", std::nullopt, std::nullopt)));
       },
       M::InvalidName, false},
      {"rename to another case of its own name",
       [&] { return got_of(await(label_rename_job(ctx(), "label:9", "CHILD", std::nullopt))); },
       std::nullopt, true, [&] { EXPECT_EQ(meta().labels.at(9).name, "CHILD"); }},
      {"a sibling clash in any case",
       [&] { return got_of(await(label_rename_job(ctx(), "label:11", "child", std::nullopt))); },
       M::InvalidName, false, [&] { EXPECT_EQ(meta().labels.at(11).name, "Other"); }},
      {"move under its own child",
       [&] { return got_of(await(label_move_job(ctx(), "label:7", "label:9"))); },
       M::InvalidSetting, false},
      {"move to the top level where it already is",
       [&] { return got_of(await(label_move_job(ctx(), "label:8", std::nullopt))); }, std::nullopt,
       false},
      {"delete gives a clashing child the (2) suffix",
       [&] { return got_of(await(label_delete_job(ctx(), "label:20"))); }, std::nullopt, true,
       [&] {
         // Child 21 moves to the top level, where 22 is already called "same", and so becomes
         // "Same (2)".
         const MailboxMeta m = meta();
         EXPECT_FALSE(m.labels.contains(20));
         EXPECT_EQ(m.labels.at(21).name, "Same (2)");
         EXPECT_EQ(m.labels.at(21).parent, std::nullopt);
       }},
      {"inbox delete",
       [&] { return got_of(await(folder_delete_job(ctx(), "inbox", std::nullopt))); },
       M::InvalidSetting, false},
      {"a system folder renamed",
       [&] { return got_of(await(folder_rename_job(ctx(), "spam", "Junk"))); }, M::InvalidSetting,
       false},
      {"a folder under a system parent",
       [&] { return got_of(await(folder_create_job(ctx(), "X", "inbox"))); }, M::InvalidSetting,
       false},
      {"a folder moved under its own grandchild",
       [&] { return got_of(await(folder_move_job(ctx(), "folder:30", "folder:32"))); },
       M::InvalidSetting, false},
      {"archive_all of a folder tree (no mode)",
       [&] { return got_of(await(folder_delete_job(ctx(), "folder:30", std::nullopt))); },
       std::nullopt, true,
       [&] {
         // Leaving out the mode archives: the folder goes together with its subfolders, and the
         // items from all three levels end up in the archive.
         const mail::Mailbox box = mailbox();
         for (auto f : {30u, 31u, 32u}) EXPECT_FALSE(box.meta->folders.contains(f));
         for (std::uint8_t n : {1, 2, 3}) {
           // The id does not depend on the folder, so an empty one is enough for the lookup. The
           // box is a local because the pointer found in it is read below.
           const MailItem* it = mail::mailbox_find(box, item_in(n, {}).id);
           ASSERT_NE(it, nullptr);
           EXPECT_EQ(it->folder, FolderRef::of(FolderRef::kArchive));
         }
       }},
      {"a folder path under a custom folder",
       [&] {
         // Folder 40 is outside the Projects tree that was just deleted, so it can still serve as
         // parent.
         auto g = got_of(await(folder_create_job(ctx(), "Clients/2027", "folder:40")));
         created_label = g.reply;
         return g;
       },
       std::nullopt, true,
       [&] {
         const auto id = id_of_reply(created_label, "folder:");
         ASSERT_TRUE(id);
         EXPECT_EQ(mail::folder_path(meta(), *id),
                   (std::vector<std::string>{"Tagged", "Clients", "2027"}));
       }},
      {"auto tag with a label that does not exist",
       [&] { return got_of(await(folder_auto_tag_job(ctx(), "folder:40", "label:999"))); },
       M::NotFound, false, [&] { EXPECT_EQ(meta().folders.at(40).auto_tag, 7u); }},
      {"auto tag cleared",
       [&] { return got_of(await(folder_auto_tag_job(ctx(), "folder:40", std::nullopt))); },
       std::nullopt, true, [&] { EXPECT_EQ(meta().folders.at(40).auto_tag, std::nullopt); }},
      {"auto tag cleared again changes nothing",
       [&] { return got_of(await(folder_auto_tag_job(ctx(), "folder:40", std::nullopt))); },
       std::nullopt, false},
      {"move_up keeps the messages under the parent",
       [&] {
         return got_of(await(folder_delete_job(ctx(), "folder:40", FolderDeleteMode::MoveUp)));
       },
       std::nullopt, true,
       [&] {
         // Folder 40 sits at the top level and has no parent folder to take its messages, so item
         // 4 goes to the archive.
         const mail::Mailbox box = mailbox();
         EXPECT_FALSE(box.meta->folders.contains(40));
         EXPECT_EQ(mail::mailbox_find(box, item_in(4, {}).id)->folder,
                   FolderRef::of(FolderRef::kArchive));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Must come before check, which reads the state this job leaves and, for some cases, the reply
    // it stored.
    const Got g = c.run();
    EXPECT_EQ(g.refusal, c.refusal);
    EXPECT_EQ(g.changed, c.changed);
    c.check();
  }
}

// The sync keys the state holds under `prefix` (the text after it), with whether each is live.
std::map<std::string, bool> synced_keys(const mail::MailState& s, std::string_view prefix) {
  // An entry without a value stays in the map as false, so a caller can tell a key that is no
  // longer live from one that was never there. The state must have its sync part set, as it is
  // dereferenced here.
  std::map<std::string, bool> out;
  for (const auto& [text, value] : sync::sync_named_values(*s.sync, prefix))
    out[text] = value.has_value();
  return out;
}

// What the other own devices receive: the changed nodes' keys in this device's sync log.
TEST_F(TreeJobsTest, TreeChangesEnterTheSyncLogUnderTheNodeKeys) {
  const Got made = got_of(await(folder_create_job(ctx(), "Synced", std::nullopt)));
  ASSERT_FALSE(made.refusal);
  const auto folder = id_of_reply(made.reply, "folder:");
  ASSERT_TRUE(folder);
  const Got label =
      got_of(await(label_create_job(ctx(), "Work/Synced", std::nullopt, std::nullopt)));
  ASSERT_FALSE(label.refusal);
  const auto label_id = id_of_reply(label.reply, "label:");
  ASSERT_TRUE(label_id);
  // Reads both sets of keys in one job, so they describe the same state.
  const auto keys = await(mail::engine_job(
      engine_,
      [](mail::MailState& s, store::Store&, const mail::StoreJobEnv&)
          -> std::expected<std::pair<std::map<std::string, bool>, std::map<std::string, bool>>,
                           mail::DeliveryError> {
        return std::pair{synced_keys(s, mail::kFolderSyncPrefix),
                         synced_keys(s, mail::kLabelSyncPrefix)};
      }));
  ASSERT_TRUE(keys.has_value());
  const auto& [folders, labels] = *keys;
  // Compares just the start of the key, so whatever follows the id does not matter. The live flag
  // is not looked at.
  const auto has_prefix = [](const std::map<std::string, bool>& m, const std::string& p) {
    return std::any_of(m.begin(), m.end(), [&](const auto& e) { return e.first.starts_with(p); });
  };
  EXPECT_TRUE(has_prefix(folders, std::to_string(*folder))) << "the new folder";
  EXPECT_TRUE(has_prefix(labels, std::to_string(*label_id))) << "the new label";
}

// Inherits the tree and its four items, none of which is in the trash. A test that does not call
// fill_trash therefore starts with an empty trash.
class TrashJobsTest : public TreeJobsTest {
 protected:
  // Items 50.. in the trash: `old` of them dated long ago, `recent` of them an hour ago, under a
  // one-day hold period.
  void fill_trash(int old, int recent) {
    auto put = await(mail::engine_job(
        engine_,
        [old, recent](mail::MailState& s, store::Store& st,
                      const mail::StoreJobEnv& env) -> std::expected<void, mail::DeliveryError> {
          // The ids start at 50 to stay clear of items 1 to 4. They must fit in one byte, so old
          // and recent together may be at most 206.
          for (int i = 0; i < old + recent; ++i) {
            MailItem m =
                item_in(static_cast<std::uint8_t>(50 + i), FolderRef::of(FolderRef::kTrash));
            // The recent items are 3,600 seconds old, less than the hold period of 86,400, so they
            // are held. The date 1,000 lies far beyond it.
            m.date = i < old ? 1'000 : env.now - 3'600;
            mail::mailbox_index_insert(s.mailbox, m);
          }
          mail::HoldPolicy hold;
          hold.hold_period_secs = 86'400;
          if (auto h = mail::set_hold_policy(s.mailbox, st, hold, env.now); !h) {
            return std::unexpected(mail::DeliveryError::mail(h.error()));
          }
          return {};
        }));
    ASSERT_TRUE(put.has_value());
  }
  // Counts first and deletes second, because the held number is the count less the deleted ones: 5
  // counted and 3 deleted give 2 held. Counting after the deletion would see just the items that
  // stayed.
  ipc::DeleteForeverResult empty_trash() {
    const auto count = await(trash_count_job(ctx()));
    // Counting reads the trash and must not report a change.
    EXPECT_FALSE(count.changed);
    const auto deleted = await(trash_delete_job(ctx()));
    EXPECT_TRUE(count.outcome && deleted.outcome);
    // The checks above do not stop the function, and ASSERT macros cannot be used in one that
    // returns a value, so it leaves by hand before reading an empty outcome.
    if (!count.outcome || !deleted.outcome) return {};
    return delete_forever_result(*count.outcome, deleted.outcome->deleted);
  }
  std::size_t in_trash() {
    std::size_t n = 0;
    const mail::Mailbox box = mailbox();
    for (const auto& shard : box.shards) {
      // A shard may be null, which here means that it has no items to count.
      if (!shard) continue;
      // The comparison adds 1 for an item in the trash and 0 for others.
      for (const auto& [id, item] : *shard) n += item.folder.number == FolderRef::kTrash;
    }
    return n;
  }
};

TEST_F(TrashJobsTest, HeldItemsStayAndAreCountedAsHeld) {
  fill_trash(3, 2);
  // The first number is what was deleted, the second what is held: the three old items go, the two
  // recent ones stay.
  EXPECT_EQ(empty_trash(), (ipc::DeleteForeverResult{3, 2}));
  EXPECT_EQ(in_trash(), 2u);
  // The items outside the trash are untouched.
  EXPECT_NE(mail::mailbox_find(mailbox(), item_in(1, {}).id), nullptr);
}

TEST_F(TrashJobsTest, AnEmptyTrashAnswersNothingDeletedNothingHeld) {
  EXPECT_EQ(empty_trash(), (ipc::DeleteForeverResult{0, 0}));
}

TEST(TrashJobsResult, HeldNeverBelowZeroAndBothSaturate) {
  // 5 counted less 3 deleted leaves 2 held. In the next case 2 less 3 would wrap around in
  // unsigned arithmetic, so the result has to stop at 0.
  EXPECT_EQ(delete_forever_result(5, 3), (ipc::DeleteForeverResult{3, 2}));
  // An item that arrived in the trash between the two jobs and was deleted too.
  EXPECT_EQ(delete_forever_result(2, 3), (ipc::DeleteForeverResult{3, 0}));
  // 2^40 does not fit in 32 bits. The held number stops at the largest 32-bit value, where a plain
  // narrowing would give 0.
  EXPECT_EQ(delete_forever_result(std::uint64_t{1} << 40, 0),
            (ipc::DeleteForeverResult{0, 4'294'967'295u}));
}

TEST(TreeJobsOutcomes, EachOutcomeHasItsKindAndMessage) {
  using proto::ErrorKind;
  // The message texts are compared word for word, so a change to the wording has to be made here
  // too.
  struct Case {
    MailboxOutcome outcome;
    ErrorKind kind;
    std::string_view message;
  };
  const Case cases[] = {
      {MailboxOutcome::NotFound, ErrorKind::NotFound, "Not found."},
      {MailboxOutcome::InvalidName, ErrorKind::InvalidName,
       "Choose a name of 1 to 128 characters that is not already used (and a colour like "
       "#3366ff)."},
      {MailboxOutcome::InvalidSetting, ErrorKind::InvalidSetting,
       "That setting is not one of the available choices."},
      {MailboxOutcome::StorageFailed, ErrorKind::StorageFailed,
       "Could not read or write data on this device."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mailbox_outcome_kind(c.outcome), c.kind);
    EXPECT_EQ(mailbox_outcome_message(c.outcome), c.message);
    // Maps the kind back to the outcome, which works only while the four outcomes have four
    // different kinds.
    EXPECT_EQ(mailbox_outcome_of(c.kind), c.outcome);
  }
}

}  // namespace
}  // namespace vantrel::api
