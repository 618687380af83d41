// A steady stream of messages to a contact with two devices, over QUIC on 127.0.0.1: the sender
// keeps queueing while its pass delivers, and both of the contact's devices take each message
// within a similar time of its queueing, instead of the second waiting for the first to empty
// the sender's queue.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/peer_accounts.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/testing/arrival_times.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/key_accounts.hpp"

namespace vantrel::mail {
namespace {

using namespace std::chrono_literals;
using vantrel::testing::DeliveryWorld;
using vantrel::testing::Dev;

TEST(TwoDeviceReachE2e, BothDevicesOfAContactKeepUpWithASteadyStream) {
  vantrel::testing::WorldOptions options;
  options.inbound_exchange = true;
  options.exchange_timeout = Duration::seconds(20);
  DeliveryWorld w(options);
  w.reach_both_of_b();
  w.lift_a1_send_window();
  vantrel::testing::ArrivalTimes b1{subscribe(*w.engine(Dev::B1))};
  vantrel::testing::ArrivalTimes b2{subscribe(*w.engine(Dev::B2))};
  std::optional<vantrel::testing::ArrivalPoller> reader(std::in_place, std::vector{&b1, &b2});

  // A few hundred messages queued one after another, faster than one device takes them, so that
  // the sender's queue never runs dry while it delivers.
  constexpr std::size_t kMessages = 300;
  std::map<Id16, vantrel::testing::ArrivalTimes::Clock::time_point> queued_at;
  for (std::size_t i = 0; i < kMessages; ++i) {
    crypto::OutgoingMessage m;
    m.content.from = testing::mail_party(w.address(Dev::A1));
    m.content.to = *proto::MailPartyList::from({testing::mail_party(w.address(Dev::B1))});
    m.content.text_body =
        *proto::MailBody::copy(std::string(1024, 'a' + static_cast<char>(i % 26)));
    const auto at = vantrel::testing::ArrivalTimes::Clock::now();
    auto queued = w.run(enqueue_outgoing_message(w.engine(Dev::A1), std::move(m), {}, std::nullopt,
                                                 w.address(Dev::A1)));
    ASSERT_TRUE(queued.has_value()) << delivery_error_name(queued.error());
    queued_at.emplace(*queued, at);
  }
  const bool all = vantrel::testing::eventually(
      [&] { return b1.size() == kMessages && b2.size() == kMessages; }, 240s);
  reader.reset();
  ASSERT_TRUE(all) << "B1 " << b1.size() << ", B2 " << b2.size() << " of " << kMessages;

  // Each device's latency, from queueing to its arrival event, in milliseconds.
  const auto one = b1.latencies_ms(queued_at), two = b2.latencies_ms(queued_at);
  ASSERT_TRUE(one && two);
  for (double q : {0.5, 0.99}) {
    const double first = vantrel::testing::quantile(*one, q);
    const double second = vantrel::testing::quantile(*two, q);
    std::printf("quantile %.2f: B1 %.1f ms, B2 %.1f ms\n", q, first, second);
    SCOPED_TRACE(::testing::Message()
                 << "quantile " << q << ": B1 " << first << " ms, B2 " << second << " ms");
    EXPECT_LE(second, 1.5 * first);
    EXPECT_LE(first, 1.5 * second);
  }
}

}  // namespace
}  // namespace vantrel::mail
