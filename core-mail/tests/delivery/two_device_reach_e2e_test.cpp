// A steady stream of messages to a contact with two devices, over QUIC on 127.0.0.1: the sender
// keeps queueing while its pass delivers, and both of the contact's devices take each message
// within a similar time of its queueing, instead of the second waiting for the first to empty
// the sender's queue.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/rate_limits.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/eventually.hpp"
#include "support/peer_accounts.hpp"
#include "vantrel/testing/key_accounts.hpp"

namespace vantrel::mail {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vantrel::testing::DeliveryWorld;
using vantrel::testing::Dev;

// The arrival time of each item on one device, read from its engine's events on a thread of the
// test's own, so that the test's queueing does not delay the reading.
class Arrivals {
 public:
  explicit Arrivals(EngineEventReceiver events) : events_(std::move(events)) {}
  void poll() {
    while (auto e = events_.try_recv()) {
      if (const auto* r = e->get<engine_event::Received>()) {
        const std::lock_guard lock(m_);
        at_.emplace(r->item, Clock::now());
      }
    }
  }
  std::map<Id16, Clock::time_point> snapshot() const {
    const std::lock_guard lock(m_);
    return at_;
  }
  std::size_t size() const {
    const std::lock_guard lock(m_);
    return at_.size();
  }

 private:
  EngineEventReceiver events_;
  mutable std::mutex m_;
  std::map<Id16, Clock::time_point> at_;
};

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

TEST(TwoDeviceReachE2e, BothDevicesOfAContactKeepUpWithASteadyStream) {
  vantrel::testing::WorldOptions options;
  options.inbound_exchange = true;
  options.exchange_timeout = Duration::seconds(20);
  DeliveryWorld w(options);
  for (Dev d : vantrel::testing::kAllDevs) install_send_pass(*w.engine(d));
  w.learn_all();
  for (Dev d : {Dev::B1, Dev::B2}) {
    note_reached_reach(*w.engine(Dev::A1), w.address(d), w.key(d), w.reach(d));
  }
  Arrivals b1{subscribe(*w.engine(Dev::B1))};
  Arrivals b2{subscribe(*w.engine(Dev::B2))};
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading.load()) {
      b1.poll();
      b2.poll();
      std::this_thread::sleep_for(1ms);
    }
  });

  // Messages queued one after another, faster than one device takes them, so that the sender's
  // queue never runs dry while it delivers: as many as the sender's window of 100 a minute lets
  // out at once.
  constexpr std::size_t kMessages = kSendLimitMax - 4;
  std::map<Id16, Clock::time_point> queued_at;
  for (std::size_t i = 0; i < kMessages; ++i) {
    crypto::OutgoingMessage m;
    m.content.from = testing::mail_party(w.address(Dev::A1));
    m.content.to = *proto::MailPartyList::from({testing::mail_party(w.address(Dev::B1))});
    m.content.text_body = *proto::MailBody::copy(std::string(1024, 'a' + static_cast<char>(i % 26)));
    const auto at = Clock::now();
    auto queued = w.run(enqueue_outgoing_message(w.engine(Dev::A1), std::move(m), {},
                                                 std::nullopt, w.address(Dev::A1)));
    ASSERT_TRUE(queued.has_value()) << delivery_error_name(queued.error());
    queued_at.emplace(*queued, at);
  }
  const bool all = vantrel::testing::eventually(
      [&] { return b1.size() == kMessages && b2.size() == kMessages; }, 120s);
  reading.store(false);
  reader.join();
  ASSERT_TRUE(all) << "B1 " << b1.size() << ", B2 " << b2.size() << " of " << kMessages;

  // Each device's latency, from queueing to its arrival event, in milliseconds.
  std::vector<double> latency[2];
  const std::map<Id16, Clock::time_point> arrived[2] = {b1.snapshot(), b2.snapshot()};
  for (int d = 0; d < 2; ++d) {
    for (const auto& [id, at] : queued_at) {
      const auto it = arrived[d].find(id);
      ASSERT_NE(it, arrived[d].end());
      latency[d].push_back(std::chrono::duration<double, std::milli>(it->second - at).count());
    }
  }
  for (double q : {0.5, 0.99}) {
    const double one = quantile(latency[0], q), two = quantile(latency[1], q);
    std::printf("quantile %.2f: B1 %.1f ms, B2 %.1f ms\n", q, one, two);
    SCOPED_TRACE(::testing::Message() << "quantile " << q << ": B1 " << one << " ms, B2 " << two
                                    << " ms");
    EXPECT_LE(two, 1.5 * one);
    EXPECT_LE(one, 1.5 * two);
  }
}

}  // namespace
}  // namespace vantrel::mail
