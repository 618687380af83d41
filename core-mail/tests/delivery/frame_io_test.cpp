// Delivery frames on peer streams under the exchange deadline: over the in-memory seam with
// manual time (bounds, refusals, pieces, the end of a stream, the deadline to the nanosecond, a
// write into a full buffer) and on the steady clock (the transport's own deadline), and over the
// QUIC transport on 127.0.0.1 (every kind byte-exact).

#include "vantrel/runtime/asio.hpp"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/stream_deadline.hpp"
#include "vantrel/mail/delivery/frame_io.hpp"
#include "vantrel/net/quic_transport.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/notify.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/testing/delivery_frames.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/memory_transport.hpp"
#include "vantrel/testing/seam_pair.hpp"

namespace vantrel::mail {
namespace {

using namespace std::chrono_literals;
using namespace vantrel::testing::frames;
namespace quic = net::quic;
using proto::Bytes;

using testing::soon;

// The dialler opened `ours`, the stream under test; `theirs` is the peer's side.
struct StreamPair {
  vantrel::testing::SeamPair seam;
  vantrel::testing::FrameStreamPair streams;
};

rt::awaitable<bool> open_pair(StreamPair* p) {
  vantrel::testing::SeamPair* seam = &p->seam;
  const bool connected = co_await vantrel::testing::connect_pair(seam);
  if (!connected) co_return false;
  vantrel::testing::FrameStreamPair* streams = &p->streams;
  const bool opened = co_await vantrel::testing::open_stream_pair(seam, streams);
  co_return opened;
}

rt::awaitable<bool> send_raw(net::FrameStream* s, std::vector<Bytes> frames) {
  for (const auto& f : frames) {
    auto sent = co_await net::send_frame(s->send, f, soon());
    if (!sent) co_return false;
  }
  co_return true;
}

// Fills the stream's buffer with `n` raw bytes, which nobody will read.
rt::awaitable<bool> fill(net::FrameStream* s, std::size_t n) {
  const Bytes bytes(n, 0);
  auto written = co_await s->send.stream.write_all(bytes, soon());
  co_return written.has_value();
}

rt::awaitable<std::expected<proto::DeliveryFrame, DeliveryError>> read_one(DeliveryStream* s) {
  co_return co_await read_delivery_frame(*s);
}
rt::awaitable<std::expected<void, DeliveryError>> write_one(DeliveryStream* s,
                                                            proto::DeliveryFrame f) {
  co_return co_await write_delivery_frame(*s, f);
}

Bytes encoded(const proto::DeliveryFrame& f) {
  auto b = proto::encode_delivery_frame(f);
  if (!b) std::abort();
  return *b;
}
Bytes varint(std::uint64_t v) {
  Bytes out;
  proto::encode_varint_u64(out, v);
  return out;
}

// The frame with its byte string of length `n`, followed by `after` bytes, one byte longer.
Bytes grown(const Bytes& enc, std::size_t n, std::size_t after = 0) {
  const std::size_t data_end = enc.size() - after;
  const std::size_t data_start = data_end - n;
  const std::size_t len_start = data_start - varint(n).size();
  Bytes out(enc.begin(), enc.begin() + static_cast<std::ptrdiff_t>(len_start));
  const Bytes len = varint(n + 1);
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), enc.begin() + static_cast<std::ptrdiff_t>(data_start),
             enc.begin() + static_cast<std::ptrdiff_t>(data_end));
  out.push_back(0x00);
  out.insert(out.end(), enc.begin() + static_cast<std::ptrdiff_t>(data_end), enc.end());
  return out;
}

proto::DeliveryFrame sync_frame(std::size_t n) {
  proto::SyncEnvelope sync;
  sync.header.ratchet_key = filled<32>(7);
  sync.ciphertext = vantrel::testing::frames::bytes_of<proto::kSyncCiphertextMax>(n, 8);
  return {proto::DeliveryFrame::Sync{sync}};
}
proto::DeliveryFrame message_frame(std::size_t ciphertext) {
  auto e = frame_envelope();
  e.sealed.ciphertext =
      vantrel::testing::frames::bytes_of<proto::kKeyPacketCiphertextMax>(ciphertext, 10);
  return {proto::DeliveryFrame::Message{e}};
}

// The in-memory seam on a runtime with manual time, or (none) on the steady clock.
class FrameIoOn : public ::testing::Test {
 protected:
  explicit FrameIoOn(std::shared_ptr<rt::ManualTime> t) : time(std::move(t)) {}
  void open() { ASSERT_TRUE(run(open_pair(&p))); }
  void TearDown() override {
    run(p.seam.a.close());
    run(p.seam.b.close());
  }
  template <class T>
  T run(rt::awaitable<T> a) {
    return rt::block_on(rt.handle(), std::move(a));
  }

  std::shared_ptr<rt::ManualTime> time;
  rt::Runtime rt{time ? rt::workers(2).with_time(time) : rt::workers(2)};
  vantrel::testing::MemoryHub hub{rt.handle().io_context().get_executor()};
  StreamPair p{{*hub.bind(vantrel::testing::loopback_config(1)),
                *hub.bind(vantrel::testing::loopback_config(2)),
                {},
                {}},
               {}};
};

class FrameIo : public FrameIoOn {
 protected:
  FrameIo() : FrameIoOn(std::make_shared<rt::ManualTime>()) {}
};

TEST_F(FrameIo, BoundsAndRefusalsOfTheReader) {
  open();
  const Bytes chunk = encoded(chunk_frame(repeat(proto::kChunkMaxLen, 1)).value());
  const Bytes blob = encoded(blob_frame(filled<32>(2), repeat(proto::kBlobMaxLen, 3)).value());
  const Bytes payload =
      encoded(request_payload_frame(repeat(proto::kRequestPayloadMaxLen, 4)).value());
  const Bytes sync = encoded(sync_frame(proto::kSyncCiphertextMax));
  const Bytes message = encoded(message_frame(proto::kKeyPacketCiphertextMax));
  std::vector<Digest32> ids(64, filled<32>(5));
  const Bytes want = encoded(want_frame(ids).value());
  Bytes want65 = {0x00, 0x02, 0x00, 65};
  for (int i = 0; i < 65; ++i) want65.insert(want65.end(), 32, 5);
  Bytes receipt2 = encoded({proto::DeliveryFrame::Receipt{
      proto::Receipt{filled<16>(1), filled<16>(2), proto::ReceiptKind::Read, 7, signature(3)}}});
  ASSERT_EQ(receipt2[34], 1);  // version, kind, two ids, then the receipt kind
  receipt2[34] = 2;

  struct Case {
    const char* name;
    Bytes frame;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"chunk at 1 MiB", chunk, true},
      {"chunk one byte over", grown(chunk, proto::kChunkMaxLen), false},
      {"want of 64", want, true},
      {"want of 65", want65, false},
      {"blob at 1,048,592", blob, true},
      {"blob one byte over", grown(blob, proto::kBlobMaxLen), false},
      {"request payload at 256 KiB", payload, true},
      {"request payload one byte over", grown(payload, proto::kRequestPayloadMaxLen), false},
      {"sync ciphertext at its bound", sync, true},
      {"sync ciphertext one byte over", grown(sync, proto::kSyncCiphertextMax), false},
      {"key packet at 64 KiB", message, true},
      {"key packet one byte over", grown(message, proto::kKeyPacketCiphertextMax, 32), false},
      {"version 1", {0x01, 0x03}, false},
      {"kind 13", {0x00, 0x0D}, false},
      {"a trailing byte", {0x00, 0x03, 0x00}, false},
      {"status 8", {0x00, 0x05, 0x08}, false},
      {"status 7 without its value", {0x00, 0x05, 0x07}, false},
      {"receipt kind 2", receipt2, false},
      {"a redundant varint byte", {0x00, 0x05, 0x85, 0x00}, false},
      {"still readable after the refusals", {0x00, 0x03}, true},
  };
  std::vector<Bytes> frames;
  for (const auto& c : cases) frames.push_back(c.frame);
  auto writer = rt.spawn("writer", send_raw(&p.streams.theirs, frames));
  DeliveryStream ds = frame_with_timeout(std::move(p.streams.ours), Duration::seconds(60));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(read_one(&ds));
    if (c.accepted) {
      ASSERT_TRUE(r) << delivery_error_name(r.error());
      EXPECT_EQ(encoded(*r), c.frame);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is<delivery_error::Transport>()) << delivery_error_name(r.error());
    }
  }
  EXPECT_TRUE(writer.join_blocking().value());
}

TEST_F(FrameIo, AFrameInSmallPiecesReadsWhole) {
  hub.set_read_piece(p.seam.a.public_key(), 3);
  open();
  const auto frame = message_frame(5000);
  auto writer =
      rt.spawn("writer", send_raw(&p.streams.theirs, {encoded(frame), encoded(delivery_end())}));
  DeliveryStream ds = frame_with_timeout(std::move(p.streams.ours), Duration::seconds(60));
  auto first = run(read_one(&ds));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, frame);
  auto second = run(read_one(&ds));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, delivery_end());
  EXPECT_TRUE(writer.join_blocking().value());
}

TEST_F(FrameIo, AFinishedStreamEndsAtOnce) {
  open();
  ASSERT_TRUE(net::stream_finish(p.streams.theirs));
  DeliveryStream ds = frame_with_timeout(std::move(p.streams.ours), Duration::seconds(60));
  auto r = run(read_one(&ds));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<delivery_error::StreamEnded>()) << delivery_error_name(r.error());
  EXPECT_EQ(time->pending_timers(), 0u);
}

TEST_F(FrameIo, SilenceTimesOutAtTheDeadlineAndTakesNothing) {
  open();
  DeliveryStream ds = frame_with_timeout(std::move(p.streams.ours), Duration::seconds(60));
  auto reading = rt.spawn("read", read_one(&ds));
  ASSERT_TRUE(vantrel::testing::eventually([&] { return time->pending_timers() == 1; }));
  time->advance(59'999'999'999ns);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(reading.is_finished());
  time->advance(1ns);
  auto r = reading.join_blocking();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().is<delivery_error::Timeout>()) << delivery_error_name(r->error());

  // The cancelled wait took no bytes: the next frame reads whole.
  auto again = rt.spawn("read again", read_one(&ds));
  ASSERT_TRUE(vantrel::testing::eventually([&] { return time->pending_timers() == 1; }));
  EXPECT_TRUE(
      run(send_raw(&p.streams.theirs, {encoded(delivery_status(proto::StatusCode::of(5)))})));
  auto next = again.join_blocking();
  ASSERT_TRUE(next.has_value() && *next);
  EXPECT_EQ(**next, delivery_status(proto::StatusCode::of(5)));
}

TEST_F(FrameIo, AWriteIntoAFullBufferTimesOut) {
  hub.set_stream_capacity(4096);
  open();
  // Partly filled: the write's first call takes what fits and the next one waits, so the time-out
  // may land while a call waits or between two calls; either way the write ends.
  ASSERT_TRUE(run(fill(&p.streams.ours, 1000)));
  DeliveryStream ds = frame_with_timeout(std::move(p.streams.ours), Duration::seconds(60));
  auto writing = rt.spawn("write", write_one(&ds, chunk_frame(repeat(100'000, 9)).value()));
  ASSERT_TRUE(vantrel::testing::eventually([&] { return time->pending_timers() == 1; }));
  time->advance(60s);
  auto r = writing.join_blocking();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().is<delivery_error::Timeout>()) << delivery_error_name(r->error());
}

// On the steady clock the transport's own deadline ends the wait, with the same outcomes.
class FrameIoSteadyClock : public FrameIoOn {
 protected:
  FrameIoSteadyClock() : FrameIoOn(nullptr) {}
};

TEST_F(FrameIoSteadyClock, SilenceTimesOutAndTheStreamReadsOn) {
  hub.set_read_piece(p.seam.a.public_key(), 3);
  open();
  DeliveryStream ds = frame_with_timeout(std::move(p.streams.ours), Duration{0, 100'000'000});
  const auto start = std::chrono::steady_clock::now();
  auto r = run(read_one(&ds));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<delivery_error::Timeout>()) << delivery_error_name(r.error());
  // A frame read in pieces within the window reads whole.
  const auto frame = message_frame(5000);
  ASSERT_TRUE(run(send_raw(&p.streams.theirs, {encoded(frame)})));
  auto next = run(read_one(&ds));
  ASSERT_TRUE(next) << delivery_error_name(next.error());
  EXPECT_EQ(*next, frame);
}

TEST_F(FrameIoSteadyClock, AWriteIntoAFullBufferTimesOut) {
  hub.set_stream_capacity(4096);
  open();
  ASSERT_TRUE(run(fill(&p.streams.ours, 1000)));
  DeliveryStream ds = frame_with_timeout(std::move(p.streams.ours), Duration{0, 100'000'000});
  auto r = run(write_one(&ds, chunk_frame(repeat(100'000, 9)).value()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<delivery_error::Timeout>()) << delivery_error_name(r.error());
}

TEST_F(FrameIoSteadyClock, AnAbortEndsAWaitingRead) {
  open();
  DeliveryStream ds = frame_with_timeout(std::move(p.streams.ours), Duration::seconds(60));
  auto reading = rt.spawn("read", read_one(&ds));
  // Aborted while it waits (the cancelled wait answers Timeout) or before it began (Aborted):
  // either way it ends long before its deadline.
  const auto start = std::chrono::steady_clock::now();
  reading.abort();
  auto r = reading.join_blocking();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  if (r.has_value()) {
    ASSERT_FALSE(*r);
    EXPECT_TRUE(r->error().is<delivery_error::Timeout>()) << delivery_error_name(r->error());
  } else {
    EXPECT_EQ(r.error(), rt::JoinError::Aborted);
  }
}

// An abort that lands between two writes of one send: the hub's write hook aborts the writing
// task right after a write took bytes, before the next write begins.
struct AbortedSend {
  std::shared_ptr<rt::TaskHandle<void>> task = std::make_shared<rt::TaskHandle<void>>();
  std::atomic<bool> armed{true};
  std::atomic<bool> unwound{false};
  std::atomic<bool> cleaned{false};
  std::atomic<bool> after_cleanup_aborted{false};
  std::optional<std::expected<void, DeliveryError>> cleanup_write;
};

rt::awaitable<void> send_then_clean_up(DeliveryStream* s, AbortedSend* state,
                                       proto::DeliveryFrame first, proto::DeliveryFrame last) {
  try {
    auto w = co_await write_delivery_frame(*s, first);
    (void)w;
  } catch (const rt::TaskAborted&) {
    state->unwound = true;
  }
  // The clean-up that must run to its end: shielded, it writes its frame all the same.
  auto cleanup = write_delivery_frame(*s, last);
  state->cleanup_write = co_await rt::shielded(std::move(cleanup));
  state->cleaned = true;
  // Past the scope the abort holds again.
  try {
    auto again = co_await write_delivery_frame(*s, last);
    (void)again;
  } catch (const rt::TaskAborted&) {
    state->after_cleanup_aborted = true;
    throw;
  }
}

struct AbortWindowCase {
  const char* name;
  bool steady;           // the steady clock (the transport's deadline) or manual time
  std::size_t capacity;  // the stream's buffer: below the frame, the send takes several writes
};

class AbortWindow : public ::testing::TestWithParam<AbortWindowCase> {};

TEST_P(AbortWindow, AnAbortBetweenTwoWritesEndsTheSendAndTheShieldedCleanUpRuns) {
  const auto& c = GetParam();
  auto time = c.steady ? nullptr : std::make_shared<rt::ManualTime>();
  rt::Runtime rt{time ? rt::workers(2).with_time(time) : rt::workers(2)};
  vantrel::testing::MemoryHub hub{rt.handle().io_context().get_executor()};
  StreamPair p{{*hub.bind(vantrel::testing::loopback_config(1)),
                *hub.bind(vantrel::testing::loopback_config(2)),
                {},
                {}},
               {}};
  hub.set_stream_capacity(c.capacity);
  ASSERT_TRUE(rt::block_on(rt.handle(), open_pair(&p)));
  AbortedSend state;
  hub.set_write_hook([&state] {
    if (state.armed.exchange(false)) state.task->abort();
  });
  // A 60 s window: a lost abort would leave the second write waiting for all of it.
  DeliveryStream ds = frame_with_timeout(std::move(p.streams.ours), Duration::seconds(60));
  const auto first = chunk_frame(repeat(100'000, 9)).value();
  const auto last = delivery_status(proto::StatusCode::of(5));
  // The hook reads the handle only once it is set: the task starts after the assignment.
  rt::Notify go;
  auto body = [](rt::Notify* go, DeliveryStream* s, AbortedSend* st, proto::DeliveryFrame f,
                 proto::DeliveryFrame l) -> rt::awaitable<void> {
    co_await go->notified();
    co_await send_then_clean_up(s, st, std::move(f), std::move(l));
  };
  *state.task = rt.spawn("send", body(&go, &ds, &state, first, last));
  go.notify_one();
  // The peer drains the stream so the clean-up's frame finds room.
  auto reader = rt.spawn("drain", [](net::FrameStream* theirs) -> rt::awaitable<void> {
    Bytes buf(65536);
    for (;;) {
      auto n = co_await rt::cancellable(theirs->recv.stream, theirs->recv.stream.read(buf, soon()));
      if (!n || *n == 0) co_return;
    }
  }(&p.streams.theirs));
  const bool ended = vantrel::testing::eventually([&] { return state.task->is_finished(); });
  if (!ended && time) time->advance(60s);  // releases a lost abort's wait, so the test ends
  EXPECT_TRUE(ended) << "the aborted send waited on";
  auto r = state.task->join_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), rt::JoinError::Aborted);
  // A send cut by the abort unwinds at its next write; one whose single write took the whole
  // frame has nothing left to wait for.
  if (c.capacity < 100'000) {
    EXPECT_TRUE(state.unwound);
  }
  EXPECT_TRUE(state.cleaned);
  ASSERT_TRUE(state.cleanup_write.has_value());
  EXPECT_TRUE(*state.cleanup_write) << delivery_error_name(state.cleanup_write->error());
  EXPECT_TRUE(state.after_cleanup_aborted);
  reader.abort();
  (void)reader.join_blocking();
  rt::block_on(rt.handle(), p.seam.a.close());
  rt::block_on(rt.handle(), p.seam.b.close());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AbortWindow,
    ::testing::Values(AbortWindowCase{"manual_time_partly_filled", false, 4096},
                      AbortWindowCase{"steady_clock_partly_filled", true, 4096},
                      AbortWindowCase{"manual_time_one_write", false, 256 * 1024}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeliveryErrorFrom, EveryPeerLayerFailureIsTransport) {
  const std::vector<net::NetError> errors = {
      net::NetError::stream({quic::TransportErrc::StreamReset, 7, {}}),
      net::NetError::connect({quic::TransportErrc::Refused, 3, {}}),
      net::NetError::of_wire(proto::ProtoError::not_canonical()),
      net::NetError::of(net::NetError::Kind::TimedOut),
      net::NetError::protocol("first control message is not Hello"),
  };
  for (const auto& n : errors) {
    const auto e = delivery_error_from(n);
    ASSERT_TRUE(e.is<delivery_error::Transport>());
    const auto* t = e.get<delivery_error::Transport>();
    EXPECT_EQ(t->net_kind, static_cast<std::uint8_t>(n.kind));
    EXPECT_EQ(t->wire, n.wire);
    EXPECT_EQ(delivery_error_kind(e), proto::ErrorKind::ServerUnreachable);
  }
  const auto reset = delivery_error_from(errors[0]);
  EXPECT_EQ(reset.get<delivery_error::Transport>()->error.errc, quic::TransportErrc::StreamReset);
  EXPECT_EQ(reset.get<delivery_error::Transport>()->error.code, 7u);
  const auto protocol = delivery_error_from(errors[4]);
  EXPECT_NE(protocol.get<delivery_error::Transport>()->error.text.find("first control message"),
            std::string::npos);
}

// The QUIC transport on 127.0.0.1: every kind written by one side reads back byte for byte.
TEST(FrameIoE2e, EveryKindRoundTripsOverQuic) {
  rt::Runtime rt{rt::workers(2)};
  const auto ex = rt.handle().io_context().get_executor();
  auto a = quic::bind_endpoint(ex, vantrel::testing::loopback_config(1));
  auto b = quic::bind_endpoint(ex, vantrel::testing::loopback_config(2));
  ASSERT_TRUE(a && b);
  StreamPair p{{*a, *b, {}, {}}, {}};
  ASSERT_TRUE(rt::block_on(rt.handle(), open_pair(&p)));
  DeliveryStream theirs = frame_with_timeout(std::move(p.streams.theirs), Duration::seconds(10));
  DeliveryStream ours = frame_with_timeout(std::move(p.streams.ours), Duration::seconds(10));
  for (const auto& f : one_of_every_kind()) {
    SCOPED_TRACE(f.kind_number());
    auto writing = rt.spawn("write", write_one(&theirs, f));
    auto r = rt::block_on(rt.handle(), read_one(&ours));
    ASSERT_TRUE(r) << delivery_error_name(r.error());
    EXPECT_EQ(*r, f);
    EXPECT_EQ(encoded(*r), encoded(f));
    auto w = writing.join_blocking();
    ASSERT_TRUE(w.has_value() && *w);
  }
  ASSERT_TRUE(net::stream_finish(theirs.stream));
  auto end = rt::block_on(rt.handle(), read_one(&ours));
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is<delivery_error::StreamEnded>());
  rt::block_on(rt.handle(), p.seam.a.close());
  rt::block_on(rt.handle(), p.seam.b.close());
}

}  // namespace
}  // namespace vantrel::mail
