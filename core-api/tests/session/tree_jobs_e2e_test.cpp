// The folder and label jobs on one own device reaching the other over QUIC on 127.0.0.1: A1 and
// A2 of the loopback world, each with its sync log, recorder and applier; the jobs run in A1's
// store-job frame, whose recording the own-device sync carries to A2.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "own_devices_world.hpp"
#include "vantrel/api/session/mail_jobs.hpp"
#include "vantrel/api/session/mail_state_jobs.hpp"
#include "vantrel/mail/delivery/device_sync.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/own_exchange.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/mail/sync/after_apply.hpp"
#include "vantrel/mail/sync/sync_context.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::api {
namespace {

using testing::DeliveryWorld;
using testing::Dev;

// Checks read the mailbox state an engine holds, not a job's reply, so an assertion about A2
// passes only once a sync pass has carried the change there.
class TreeJobsOwnDevices : public OwnDevicesTest {
 protected:
  // The meta is copied while the state's lock is held, so the result can be compared after the
  // lock is gone but does not follow later changes. A mailbox without meta gives an empty one, and
  // lookups in it simply miss.
  proto::MailboxMeta meta_on(Dev d) {
    auto state = w.engine(d)->mail_state->lock_blocking();
    return state->mailbox.meta ? *state->mailbox.meta : proto::MailboxMeta{};
  }
  // The path of names from the top down to the folder `id`.
  static std::string folder_path_of(const proto::MailboxMeta& m, std::uint32_t id) {
    std::string path;
    // Climbs by parent and puts each name in front: "2027", then "Clients/2027", then
    // "Work/Clients/2027". An id that is not in the map, at the start or as a parent, gives "?",
    // which matches no expected path.
    for (std::optional<std::uint32_t> at = id; at;) {
      const auto it = m.folders.find(*at);
      if (it == m.folders.end()) return "?";
      path = path.empty() ? it->second.name : it->second.name + "/" + path;
      at = it->second.parent;
    }
    return path;
  }
  // Runs a job that should create something and returns its reply. The checks are EXPECTs because
  // gtest's ASSERT macros need a void function; a failed job therefore gives an empty string,
  // which the caller must test for.
  template <class T>
  std::string created(rt::awaitable<TreeJobResult<T>> job, std::string_view prefix) {
    auto r = w.run(std::move(job));
    EXPECT_TRUE(r.outcome.has_value() && r.outcome->outcome.has_value());
    EXPECT_TRUE(r.changed);
    // EXPECT does not stop the function, so both layers of the result are tested again before they
    // are dereferenced.
    if (!r.outcome || !r.outcome->outcome) return {};
    const std::string& reply = *r.outcome->outcome;
    EXPECT_TRUE(reply.starts_with(prefix)) << reply;
    return reply;
  }
};

TEST_F(TreeJobsOwnDevices, ATreeChangedByTheJobsOnOneDeviceShowsOnTheOther) {
  // Each job gets a context of its own, made when the job is started.
  const auto a1 = [&] { return mail::engine_job_context(w.engine(Dev::A1)); };
  const std::string folder =
      created(folder_create_job(a1(), "Work/Clients/2027", std::nullopt), "folder:");
  const std::string label =
      created(label_create_job(a1(), "Urgent", std::string("#3366ff"), std::nullopt), "label:");
  // An empty reply has to stop the test here: substr(7) on an empty string throws
  // std::out_of_range.
  ASSERT_FALSE(folder.empty());
  ASSERT_FALSE(label.empty());
  sync_a1_to_a2();

  // The number follows the prefix: "folder:12" loses its 7 characters and leaves 12.
  const std::uint32_t folder_id =
      static_cast<std::uint32_t>(std::stoul(folder.substr(std::string_view("folder:").size())));
  const std::uint32_t label_id =
      static_cast<std::uint32_t>(std::stoul(label.substr(std::string_view("label:").size())));
  // The ids come from A1's replies and are looked up on A2, so the sync must keep the numbers as
  // well as the names.
  proto::MailboxMeta on_a2 = meta_on(Dev::A2);
  EXPECT_EQ(folder_path_of(on_a2, folder_id), "Work/Clients/2027");
  // Fatal, because at() below throws for a missing key.
  ASSERT_TRUE(on_a2.labels.contains(label_id));
  EXPECT_EQ(on_a2.labels.at(label_id).name, "Urgent");
  EXPECT_EQ(on_a2.labels.at(label_id).color, std::optional<std::string>("#3366ff"));

  // A rename and a delete follow the same way; both devices end with the same trees.
  auto renamed = w.run(label_rename_job(a1(), label, "Very urgent", std::nullopt));
  ASSERT_TRUE(renamed.outcome && renamed.outcome->outcome);
  auto deleted = w.run(folder_delete_job(a1(), folder, std::nullopt));
  ASSERT_TRUE(deleted.outcome && deleted.outcome->outcome);
  sync_a1_to_a2();
  // The earlier copy still shows the state before this pass, so it has to be taken again.
  on_a2 = meta_on(Dev::A2);
  EXPECT_EQ(on_a2.labels.at(label_id).name, "Very urgent");
  // The rename gave no colour, and the label is expected to lose the one it was created with.
  EXPECT_FALSE(on_a2.labels.at(label_id).color);
  EXPECT_FALSE(on_a2.folders.contains(folder_id));
  const proto::MailboxMeta on_a1 = meta_on(Dev::A1);
  // Whole maps are compared, so the parents "Work" and "Clients" must also agree on both devices
  // after the delete.
  EXPECT_EQ(on_a2.folders, on_a1.folders);
  EXPECT_EQ(on_a2.labels, on_a1.labels);
}

// A received message each device lists (as it takes one it learnt of), filed on A1 by the spam
// body and then by the support body: each filing reaches A2 with the next pass.
TEST_F(TreeJobsOwnDevices, AnArrivalFiledByTheSpamAndSupportBodiesIsFiledOnTheOtherDevice) {
  proto::MailItem item;
  item.id[0] = 0x61;
  item.message_id = item.id;
  item.origin = proto::MailOrigin::Received;
  item.folder = proto::FolderRef::of(proto::FolderRef::kInbox);
  item.date = 1'700'000'000;
  item.sender = "bob@example.org";
  // Both devices list the message under the same id, because the lookup on A2 goes by that id.
  for (Dev d : {Dev::A1, Dev::A2}) {
    auto listed = w.run(mail::engine_job(
        w.engine(d),
        [item](mail::MailState& s, store::Store& st,
               const mail::StoreJobEnv&) -> std::expected<void, mail::DeliveryError> {
          auto ref = mail::mail_store_transaction(
              st, [&](store::StoreTxn& txn) -> mail::MailResult<mail::MailStoreRef> {
                mail::MailStoreRef r;
                auto own = store::txn_create_item(txn);
                if (!own) return std::unexpected(mail::MailStoreError(own.error()));
                // The row is inserted under the store item just created, so the reference must be
                // filled in first.
                r.item = *own;
                if (auto wr = mail::insert_mail_item_row(txn, item, r); !wr) {
                  return std::unexpected(wr.error());
                }
                return r;
              });
          if (!ref) return std::unexpected(mail::DeliveryError::mail(ref.error()));
          // The mailbox index is updated only after the transaction succeeded; a failed write
          // returns above and leaves no listed message without a row.
          mail::mailbox_index_message(s.mailbox, item, *ref);
          return {};
        }));
    ASSERT_TRUE(listed.has_value());
  }
  // Copies the number out under the lock, since the found pointer leads into the locked state.
  // None means not listed, which differs from listed in the wrong folder.
  const auto folder_on_a2 = [&]() -> std::optional<std::uint32_t> {
    auto state = w.engine(Dev::A2)->mail_state->lock_blocking();
    const proto::MailItem* found = mail::mailbox_find(state->mailbox, item.id);
    if (found == nullptr) return std::nullopt;
    return found->folder.number;
  };
  struct Step {
    FileArrival body;
    std::uint32_t folder;
  };
  // The steps build on each other: the support filing starts from a message already in spam on
  // both devices, not from the inbox.
  for (Step step : {Step{file_arrival_as_spam(item.id), proto::FolderRef::kSpam},
                    Step{file_arrival_as_support(item.id), proto::FolderRef::kSupport}}) {
    SCOPED_TRACE(step.folder);
    auto filed = w.run(mail::engine_job(w.engine(Dev::A1), step.body));
    ASSERT_TRUE(filed.has_value());
    EXPECT_EQ(filed->value, mail::ItemResult<std::uint64_t>(1));
    sync_a1_to_a2();
    EXPECT_EQ(folder_on_a2(), std::optional<std::uint32_t>(step.folder));
  }
}

}  // namespace
}  // namespace vantrel::api
