// The spam training's two store jobs between two own devices over QUIC on 127.0.0.1: items the
// user reports on one device move into spam there, and after a sync on the other device too; the
// filter's values written under "account/" reach the other device, and a report of not spam
// brings the item back to both inboxes. The same world shows the other device's share of an
// arrival the first device filed.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "own_devices_world.hpp"
#include "vantrel/api/session/mail_state_jobs.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/device_sync.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/own_exchange.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/mail/sync/after_apply.hpp"
#include "vantrel/mail/sync/sync_context.hpp"
#include "vantrel/mail/sync/synced_records.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::api {
namespace spam_sync_test {
namespace {

using namespace std::chrono_literals;
using proto::FolderRef;
using testing::Dev;

proto::Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

class SpamStoreJobs : public OwnDevicesTest {
 protected:
  // B1 delivers a message to A1; the sync lists it on A2.
  proto::Id16 delivered_to_both(const std::string& subject) {
    const mail::EngineHandle b1 = w.engine(Dev::B1);
    mail::install_send_pass(*b1);
    mail::note_reached_reach(*b1, w.address(Dev::A1), w.key(Dev::A1), w.reach(Dev::A1));
    crypto::OutgoingMessage m;
    proto::MailParty sender;
    sender.user_id = proto::BoundedString<47>::copy(w.address(Dev::B1)).value();
    proto::MailParty recipient;
    recipient.user_id = proto::BoundedString<47>::copy(w.address(Dev::A1)).value();
    m.content.from = sender;
    m.content.to = *proto::MailPartyList::from({recipient});
    m.content.subject = *proto::MailSubject::copy(subject);
    m.content.text_body = *proto::MailBody::copy("Cheap watches, today only.");
    auto id = w.run(
        mail::enqueue_outgoing_message(b1, std::move(m), {}, std::nullopt, w.address(Dev::B1)));
    if (!id) {
      ADD_FAILURE() << mail::delivery_error_name(id.error());
      return {};
    }
    (void)w.run(mail::send_queued(b1, w.address(Dev::A1)));
    EXPECT_TRUE(testing::eventually([&] { return folder_on(Dev::A1, *id).has_value(); }, 30s));
    sync(Dev::A1, Dev::A2);
    return *id;
  }
  std::optional<std::uint32_t> folder_on(Dev d, const proto::Id16& id) {
    auto state = w.engine(d)->mail_state->lock_blocking();
    const proto::MailItem* item = mail::mailbox_find(state->mailbox, id);
    if (item == nullptr) return std::nullopt;
    return item->folder.number;
  }
  mail::ItemResult<std::uint64_t> moved(Dev d, const proto::Id16& id, bool spam) {
    auto r = w.run(mail::engine_job(w.engine(d), spam_move_job({id}, spam)));
    if (!r) {
      ADD_FAILURE() << mail::delivery_error_name(r.error());
      return std::unexpected(proto::ErrorKind::Internal);
    }
    return r->value;
  }
};

TEST_F(SpamStoreJobs, ReportsAndTheFilterValuesReachTheOtherDevice) {
  const proto::Id16 id = delivered_to_both("Limited offer");
  ASSERT_EQ(folder_on(Dev::A2, id), FolderRef::kInbox);

  // Reported on A1: moved there at once, on A2 with the next sync, with the filter's values.
  EXPECT_EQ(moved(Dev::A1, id, true), mail::ItemResult<std::uint64_t>(1));
  EXPECT_EQ(folder_on(Dev::A1, id), FolderRef::kSpam);
  auto written = w.run(mail::sync_write_prefix_batch(
      w.engine(Dev::A1), "account/",
      {{"spam.samples", bytes_of("1")}, {"spam.tokens", bytes_of("watches:1")}}));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, 2u);
  EXPECT_EQ(folder_on(Dev::A2, id), FolderRef::kInbox);
  sync(Dev::A1, Dev::A2);
  EXPECT_EQ(folder_on(Dev::A2, id), FolderRef::kSpam);
  for (const auto& [key, value] : {std::pair{"spam.samples", "1"}, {"spam.tokens", "watches:1"}}) {
    auto read = w.run(mail::sync_read_account_value(w.engine(Dev::A2), key));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, std::optional<proto::Bytes>(bytes_of(value))) << key;
  }

  // Not spam, reported on A2 this time: both inboxes after the sync back; values left as they
  // are make no operation.
  EXPECT_EQ(moved(Dev::A2, id, false), mail::ItemResult<std::uint64_t>(1));
  auto unchanged = w.run(mail::sync_write_prefix_batch(w.engine(Dev::A2), "account/",
                                                       {{"spam.samples", bytes_of("1")}}));
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(*unchanged, 0u);
  sync(Dev::A2, Dev::A1);
  EXPECT_EQ(folder_on(Dev::A2, id), FolderRef::kInbox);
  EXPECT_EQ(folder_on(Dev::A1, id), FolderRef::kInbox);

  // A report naming an item neither device holds moves nothing anywhere.
  EXPECT_EQ(moved(Dev::A1, proto::Id16{}, true),
            mail::ItemResult<std::uint64_t>(std::unexpected(proto::ErrorKind::NotFound)));
  EXPECT_EQ(folder_on(Dev::A1, id), FolderRef::kInbox);
}

// The second own device's share of an arrival: A1 takes B1's message first and files it (the
// arrival step's move into spam here), and the sync lists it, filed, on A2. When A2 then takes
// its own copy from B1, the copy only fills in the content of the item A2 already holds: it is
// not announced as received, so A2 neither files, answers nor notifies it again, and A1's filing
// stays. (A device that takes its copy before the sync lists it handles it as its own arrival.)
class OwnDeviceArrivals : public SpamStoreJobs {};

TEST_F(OwnDeviceArrivals, ACopyOfAnArrivalAlreadyFiledOnTheOtherDeviceIsNotAnnouncedAgain) {
  auto on_a1 = mail::subscribe(*w.engine(Dev::A1));
  const proto::Id16 id = delivered_to_both("Filed on A1 first");
  const auto received = [](mail::EngineEventReceiver& events, const proto::Id16& item) {
    std::size_t n = 0;
    while (auto e = events.try_recv()) {
      const auto* r = e->get<mail::engine_event::Received>();
      n += r != nullptr && r->item == item;
    }
    return n;
  };
  EXPECT_EQ(received(on_a1, id), 1u);
  EXPECT_EQ(moved(Dev::A1, id, true), mail::ItemResult<std::uint64_t>(1));
  sync(Dev::A1, Dev::A2);
  ASSERT_EQ(folder_on(Dev::A2, id), FolderRef::kSpam);
  const auto content_on_a2 = [&] {
    auto state = w.engine(Dev::A2)->mail_state->lock_blocking();
    const auto ref = state->mailbox.refs.find(id);
    return ref != state->mailbox.refs.end() && ref->second.content_id.has_value();
  };
  ASSERT_FALSE(content_on_a2());

  auto on_a2 = mail::subscribe(*w.engine(Dev::A2));
  const mail::EngineHandle b1 = w.engine(Dev::B1);
  mail::note_reached_reach(*b1, w.address(Dev::A2), w.key(Dev::A2), w.reach(Dev::A2));
  // A2 is reachable now: B1 forgets the wait it set when A2 could not be reached the first time.
  w.hold_clock()->advance_millis(3'600'000);
  mail::drop_retry(*b1, w.address(Dev::A2), w.id(Dev::A2));
  ASSERT_TRUE(w.run(mail::send_queued(b1, w.address(Dev::A2))));
  ASSERT_TRUE(testing::eventually(content_on_a2, 30s));
  EXPECT_EQ(received(on_a2, id), 0u);
  EXPECT_EQ(folder_on(Dev::A2, id), FolderRef::kSpam);
  EXPECT_EQ(folder_on(Dev::A1, id), FolderRef::kSpam);
}

}  // namespace
}  // namespace spam_sync_test
}  // namespace vantrel::api
