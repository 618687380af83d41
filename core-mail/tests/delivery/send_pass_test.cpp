// Archive notices to one peer device over real QUIC on 127.0.0.1: a row leaves only when the
// peer ended the notice's stream cleanly; a Status, silence or a closed connection keep it.
// (The transport finishes a dropped stream, so the silent peer holds its stream.)

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/peer_accounts.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/mail/store/archive_notices.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/net/frame_stream.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/testing/seam_pair.hpp"

namespace vantrel::mail {
namespace {

using namespace testing;
using vantrel::testing::kT0;

enum class Answer { CleanEnd, Status, Silence, Close };

struct Peers {
  vantrel::testing::SeamPair seam;
  net::Connection ours, theirs;
};

rt::awaitable<bool> connect_peers(Peers* p) {
  const bool paired = co_await vantrel::testing::connect_pair(&p->seam);
  if (!paired) co_return false;
  auto deadline = vantrel::testing::seam_deadline();
  auto init = rt::spawn("hello", net::hello_initiator(p->seam.ab, 1, deadline));
  auto resp = co_await net::hello_responder(p->seam.ba, 2, deadline);
  auto joined = co_await init.join();
  if (!resp || !joined || !*joined) co_return false;
  p->ours = net::connection_new(p->seam.ab, p->seam.b.public_key(), std::move((**joined).halves),
                                (**joined).peer_number, std::chrono::seconds(5));
  p->theirs = net::connection_new(p->seam.ba, p->seam.a.public_key(), std::move(resp->halves),
                                  resp->peer_number, std::chrono::seconds(5));
  co_return true;
}

// The receiving device: reads each notice's frame and our end, then answers as told. Counts
// the notices it read.
rt::awaitable<void> receiving_device(net::Connection c, Answer answer, int* read,
                                     std::vector<DeliveryStream>* held) {
  for (;;) {
    auto stream = co_await net::accept_data_stream(c);
    if (!stream) co_return;
    DeliveryStream s = frame_with_timeout(std::move(*stream), Duration::seconds(5));
    auto frame = co_await read_delivery_frame(s);
    if (!frame) {
      ADD_FAILURE() << "notice: " << delivery_error_name(frame.error());
      co_return;
    }
    ++*read;
    auto end = co_await read_delivery_frame(s);
    if (end || !end.error().is<delivery_error::StreamEnded>()) {
      ADD_FAILURE() << "no end";
      co_return;
    }
    switch (answer) {
      case Answer::CleanEnd:
        (void)net::stream_finish(s.stream);
        break;
      case Answer::Status: {
        const proto::DeliveryFrame status{
            proto::DeliveryFrame::Status{proto::StatusCode::of(proto::StatusCode::kBusy)}};
        (void)co_await write_delivery_frame(s, status);
        (void)net::stream_finish(s.stream);
        break;
      }
      case Answer::Silence:
        // Holds the stream open past the sender's deadline (dropping it would end it).
        held->push_back(std::move(s));
        co_return;
      case Answer::Close:
        c.quic().close(0, "bye");
        co_return;
    }
  }
}

class ArchiveNoticeSendE2e : public PeerStores {
 protected:
  void SetUp() override {
    alice_ = &device("alice");
    proto::ArchiveNoticeOut n;
    n.peer = proto::AddressText::copy("bob").value();
    for (const proto::DeviceId& d : {device_, other_}) {
      n.peer_device = d;
      notices_.push_back(n);
    }
    ASSERT_TRUE(put_archive_notices_out(alice_->st(), notices_, ArchiveMeta{}));
    auto state = open_mail_state(alice_->st(), std::nullopt, {}).value();
    EngineInputs in;
    in.config.exchange_timeout = Duration{0, 300'000'000};
    in.clock = std::make_shared<proto::ManualClock>(kT0 * 1000);
    in.own_keys = alice_->own.key_set;
    in.mail_state = std::make_shared<MailStateLock>(std::move(state));
    in.store = std::make_shared<StoreLock>(std::move(*alice_->store));
    alice_->store.reset();
    engine_ = make_delivery_engine(std::move(in)).value();
  }
  std::vector<QueuedArchiveNotice> queued() {
    auto guard = engine_->store->lock_blocking();
    return list_archive_notices_out(*guard).value();
  }
  std::expected<void, DeliveryError> send(Answer answer, int* read) {
    Peers p;
    const auto ex = runtime_.handle().io_context().get_executor();
    p.seam.a = net::quic::bind_endpoint(ex, vantrel::testing::loopback_config(1)).value();
    p.seam.b = net::quic::bind_endpoint(ex, vantrel::testing::loopback_config(2)).value();
    if (!rt::block_on(runtime_.handle(), connect_peers(&p))) {
      ADD_FAILURE() << "no connection";
      return {};
    }
    std::vector<DeliveryStream> held;
    auto peer = runtime_.spawn("peer", receiving_device(p.theirs, answer, read, &held));
    // The other device's notice first: it is skipped.
    auto notices = queued();
    std::reverse(notices.begin(), notices.end());
    auto r = rt::block_on(runtime_.handle(),
                          archive_notice_send(engine_, p.ours, device_, std::move(notices)));
    rt::block_on(runtime_.handle(), p.seam.a.close());
    rt::block_on(runtime_.handle(), p.seam.b.close());
    peer.join_blocking();
    held.clear();
    return r;
  }

  Device* alice_ = nullptr;
  proto::DeviceId device_{0xD1};
  proto::DeviceId other_{0xD2};
  std::vector<proto::ArchiveNoticeOut> notices_;
  EngineHandle engine_;
  rt::Runtime runtime_{rt::workers(2)};
};

TEST_F(ArchiveNoticeSendE2e, OnlyACleanEndRemovesTheRow) {
  struct Case {
    Answer answer;
    std::uint8_t error;
  };
  const Case kept[] = {{Answer::Status, 2}, {Answer::Silence, 5}, {Answer::Close, 15}};
  for (const Case& c : kept) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    int read = 0;
    auto r = send(c.answer, &read);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().number(), c.error) << delivery_error_name(r.error());
    EXPECT_EQ(read, 1);
    EXPECT_EQ(queued().size(), 2U);
  }
  // The device's notice goes; the other device's stays.
  int read = 0;
  auto r = send(Answer::CleanEnd, &read);
  ASSERT_TRUE(r) << delivery_error_name(r.error());
  EXPECT_EQ(read, 1);
  auto left = queued();
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(left[0].second.peer_device, other_);
}

}  // namespace
}  // namespace vantrel::mail
