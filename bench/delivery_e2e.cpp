// Mail from A1's engine to B1's engine over QUIC on 127.0.0.1 through the whole delivery path
// (queued, sealed, sent by the per-peer pass, received, stored, receipted, recorded as
// delivered), beside the same frames written and read on raw streams of one QUIC connection in
// the same run: 1 KiB messages (header, one content chunk, a signed receipt back; one stream
// each; also with the signature work every exchange must do: the content's signature checked,
// the receipt signed and checked), and one 64 MiB attachment (the chunks on one stream). B2 is a
// scripted device A1 has no reach for, so only B1 stores. Also one sender's 1 KiB messages to 1,
// 2, 4 and 8 receiving engines at once (the aggregate, from the first queueing or from a full
// outbox), and a steady stream to a contact of two devices (both devices' latencies). The stores
// are in TMPDIR (tmpfs or disk: set it); the engine benchmarks name the medium in their label. Real
// time and the process's CPU time are reported.

#include "vantrel/runtime/asio.hpp"

#include <benchmark/benchmark.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "bench_delivery.hpp"
#include "bench_dir.hpp"
#include "vantrel/crypto/delivery/message_seal.hpp"
#include "vantrel/crypto/delivery/receipt.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/mail/delivery/frame_io.hpp"
#include "vantrel/mail/delivery/inbound.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/net/quic_transport.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/testing/arrival_times.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/peers_world.hpp"
#include "vantrel/testing/seam_pair.hpp"

namespace {

using namespace vantrel;
using namespace std::chrono_literals;
using vantrel::testing::DeliveryWorld;
using vantrel::testing::Dev;

constexpr std::size_t kBatch = 200;  // 1 KiB messages per iteration
constexpr std::size_t kChunk = 1048576;

using vantrel::bench::party;

struct World {
  DeliveryWorld w;
  explicit World(vantrel::testing::WorldOptions o) : w(std::move(o)) {
    install_send_pass(*w.engine(Dev::A1));
    mail::install_inbound_exchange(*w.engine(Dev::B1));
    // A1 knows where B1 listens only: B2 stays out of reach, so each pass delivers to B1 alone.
    w.learn(Dev::A1, Dev::B1);
    // The send window's 100 a minute is policy; lifted here.
    w.lift_a1_send_window();
  }
  static vantrel::testing::WorldOptions options() {
    vantrel::testing::WorldOptions o;
    o.scripted = {Dev::B2};
    o.exchange_timeout = mail::Duration::seconds(60);
    o.workers = 4;
    return o;
  }
  mail::Id16 queue(crypto::OutgoingMessage m, std::vector<mail::Id16> items) {
    auto id = w.run(mail::enqueue_outgoing_message(
        w.engine(Dev::A1), std::move(m), std::move(items), std::nullopt, w.address(Dev::A1)));
    if (!id) std::abort();
    return *id;
  }
  crypto::OutgoingMessage message(std::size_t body) {
    crypto::OutgoingMessage m;
    m.content.from = party(w.address(Dev::A1));
    m.content.to = *proto::MailPartyList::from({party(w.address(Dev::B1))});
    m.content.text_body = *proto::MailBody::copy(std::string(body, 'm'));
    return m;
  }
};

using vantrel::bench::await_delivered;

// The syncs of a device's store log so far (its group commit's counter).
std::uint64_t store_syncs(DeliveryWorld& w, Dev d) {
  auto store = w.engine(d)->store->lock_blocking();
  return store->group_commit ? store->group_commit->syncs() : 0;
}

void BM_EngineMessages1KiB(benchmark::State& state) {
  World world(World::options());
  auto events = mail::subscribe(*world.w.engine(Dev::A1));
  const std::uint64_t sender_syncs = store_syncs(world.w, Dev::A1);
  const std::uint64_t receiver_syncs = store_syncs(world.w, Dev::B1);
  double queueing = 0;  // seconds the batches took to queue (sealing, key packets, the rows)
  for (auto _ : state) {
    std::set<mail::Id16> ids;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kBatch; ++i) ids.insert(world.queue(world.message(1024), {}));
    queueing += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!await_delivered(world.w, events, ids)) state.SkipWithError("not delivered");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
  state.counters["queued/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch) / queueing);
  // Log syncs per message on each side (commits written together share one).
  const auto messages = static_cast<double>(state.iterations() * kBatch);
  state.counters["sender_syncs/msg"] =
      static_cast<double>(store_syncs(world.w, Dev::A1) - sender_syncs) / messages;
  state.counters["receiver_syncs/msg"] =
      static_cast<double>(store_syncs(world.w, Dev::B1) - receiver_syncs) / messages;
  state.SetLabel(vantrel::bench::medium_of(std::filesystem::temp_directory_path()));
}
BENCHMARK(BM_EngineMessages1KiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(5);

// ---- one contact of two devices ----

// 300 1 KiB messages queued one after another to a contact whose two devices (B1, B2) are both
// reachable engines; each device's latency from a message's queueing to its arrival, as p50 and
// p99 per device (the counters, in milliseconds): under a steady stream the two stay close.
constexpr std::size_t kTwoDeviceBatch = 300;

void BM_TwoDevices1KiB(benchmark::State& state) {
  vantrel::testing::WorldOptions o;
  o.inbound_exchange = true;
  o.exchange_timeout = mail::Duration::seconds(60);
  o.workers = 4;
  DeliveryWorld w(o);
  w.reach_both_of_b();
  w.lift_a1_send_window();
  vantrel::testing::ArrivalTimes b1{mail::subscribe(*w.engine(Dev::B1))};
  vantrel::testing::ArrivalTimes b2{mail::subscribe(*w.engine(Dev::B2))};
  std::optional<vantrel::testing::ArrivalPoller> reader(std::in_place, std::vector{&b1, &b2});
  std::vector<double> one, two;
  for (auto _ : state) {
    b1.clear();
    b2.clear();
    std::map<mail::Id16, vantrel::testing::ArrivalTimes::Clock::time_point> queued_at;
    for (std::size_t i = 0; i < kTwoDeviceBatch; ++i) {
      crypto::OutgoingMessage m;
      m.content.from = party(w.address(Dev::A1));
      m.content.to = *proto::MailPartyList::from({party(w.address(Dev::B1))});
      m.content.text_body = *proto::MailBody::copy(std::string(1024, 'm'));
      const auto at = vantrel::testing::ArrivalTimes::Clock::now();
      auto id = w.run(mail::enqueue_outgoing_message(w.engine(Dev::A1), std::move(m), {},
                                                     std::nullopt, w.address(Dev::A1)));
      if (!id) std::abort();
      queued_at.emplace(*id, at);
    }
    const auto end = std::chrono::steady_clock::now() + 300s;
    while ((b1.size() < kTwoDeviceBatch || b2.size() < kTwoDeviceBatch) &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    auto l1 = b1.latencies_ms(queued_at), l2 = b2.latencies_ms(queued_at);
    if (!l1 || !l2) {
      state.SkipWithError("not delivered to both devices");
      break;
    }
    one.insert(one.end(), l1->begin(), l1->end());
    two.insert(two.end(), l2->begin(), l2->end());
  }
  reader.reset();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTwoDeviceBatch));
  state.counters["B1_p50_ms"] = vantrel::testing::quantile(one, 0.5);
  state.counters["B1_p99_ms"] = vantrel::testing::quantile(one, 0.99);
  state.counters["B2_p50_ms"] = vantrel::testing::quantile(two, 0.5);
  state.counters["B2_p99_ms"] = vantrel::testing::quantile(two, 0.99);
  state.SetLabel(vantrel::bench::medium_of(std::filesystem::temp_directory_path()));
}
BENCHMARK(BM_TwoDevices1KiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- one sender, 1 to 8 receiving peers ----

// One sender engine and `peers` receiving engines (one account of one device each); every peer
// gets kPerPeer 1 KiB messages per iteration, each peer's queued by a task of its own, so the
// peers' senders run side by side. The figure is the aggregate from the first queueing to the last
// delivery; with queued_first, from a full outbox to the last delivery: every message is queued
// while the sender has no send pass (outside the timing), then the passes start at once.
constexpr std::size_t kPerPeer = 50;

rt::awaitable<bool> queue_for_peers(vantrel::testing::PeersWorld* w, std::set<mail::Id16>* ids) {
  std::vector<rt::TaskHandle<std::vector<mail::Id16>>> tasks;
  for (std::size_t i = 0; i < w->peers(); ++i) {
    tasks.push_back(
        rt::spawn("queue_peer",
                  [](vantrel::testing::PeersWorld* w,
                     std::size_t peer) -> rt::awaitable<std::vector<mail::Id16>> {
                    std::vector<mail::Id16> out;
                    for (std::size_t n = 0; n < kPerPeer; ++n) {
                      crypto::OutgoingMessage m;
                      m.content.from = party(w->sender_address());
                      m.content.to = *proto::MailPartyList::from({party(w->peer_address(peer))});
                      m.content.text_body = *proto::MailBody::copy(std::string(1024, 'm'));
                      auto id = co_await mail::enqueue_outgoing_message(
                          w->sender(), std::move(m), {}, std::nullopt, w->sender_address());
                      if (!id) co_return out;
                      out.push_back(*id);
                    }
                    co_return out;
                  }(w, i)));
  }
  bool all = true;
  for (auto& t : tasks) {
    auto queued = co_await t.join();
    if (!queued || queued->size() != kPerPeer) all = false;
    if (queued) ids->insert(queued->begin(), queued->end());
  }
  co_return all;
}

// Starts the sender's pass to every peer, as a queueing would.
rt::awaitable<bool> start_senders(vantrel::testing::PeersWorld* w) {
  bool all = true;
  for (std::size_t i = 0; i < w->peers(); ++i) {
    all = mail::ensure_sender(w->sender(), w->peer_address(i)) && all;
  }
  co_return all;
}

void BM_ParallelPeers1KiB(benchmark::State& state) {
  vantrel::testing::PeersWorldOptions o;
  o.peers = static_cast<std::size_t>(state.range(0));
  o.world.inbound_exchange = true;
  o.world.exchange_timeout = mail::Duration::seconds(60);
  o.world.workers = 4;
  o.peer_workers = state.range(1) != 0 ? 4 : 0;
  vantrel::testing::PeersWorld w(o);
  install_send_pass(*w.sender());
  w.learn_all();
  {
    auto& e = *w.sender();
    const std::lock_guard lock(e.rate_mutex);
    e.rate.window.limit = std::numeric_limits<std::uint32_t>::max();
  }
  auto events = mail::subscribe(*w.sender());
  const auto syncs = [&w] {
    auto store = w.sender()->store->lock_blocking();
    return store->group_commit ? store->group_commit->syncs() : 0;
  };
  // The receivers' log syncs so far, all peers together.
  const auto peer_syncs = [&w, &o] {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < o.peers; ++i) {
      auto store = w.peer_engine(i)->store->lock_blocking();
      n += store->group_commit ? store->group_commit->syncs() : 0;
    }
    return n;
  };
  const std::uint64_t sender_syncs = syncs();
  const std::uint64_t receiver_syncs = peer_syncs();
  double queueing = 0;  // seconds until every peer's messages were queued
  const bool queued_first = state.range(2) != 0;
  for (auto _ : state) {
    std::set<mail::Id16> ids;
    if (queued_first) {
      state.PauseTiming();
      mail::set_send_pass(*w.sender(), {});
      if (!w.run(mail::senders_finished(w.sender(), std::chrono::seconds(10)))) {
        state.SkipWithError("passes still running");
      }
    }
    const auto start = std::chrono::steady_clock::now();
    if (!w.run(queue_for_peers(&w, &ids))) state.SkipWithError("not queued");
    queueing += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (queued_first) {
      state.ResumeTiming();
      install_send_pass(*w.sender());
      if (!w.run(start_senders(&w))) state.SkipWithError("no sender started");
    }
    if (!await_delivered(w, events, ids)) state.SkipWithError("not delivered");
  }
  const auto messages = static_cast<double>(state.iterations() * kPerPeer * o.peers);
  state.SetItemsProcessed(static_cast<std::int64_t>(messages));
  state.counters["queued/s"] = benchmark::Counter(messages / queueing);
  state.counters["sender_syncs/msg"] = static_cast<double>(syncs() - sender_syncs) / messages;
  state.counters["receiver_syncs/msg"] =
      static_cast<double>(peer_syncs() - receiver_syncs) / messages;
  state.SetLabel(vantrel::bench::medium_of(std::filesystem::temp_directory_path()));
}
BENCHMARK(BM_ParallelPeers1KiB)
    ->ArgNames({"peers", "own_runtime", "queued_first"})
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(5);

// ---- the same frames on raw streams ----

struct Raw {
  rt::Runtime runtime{rt::workers(2)};
  vantrel::testing::SeamPair seam;
  template <class T>
  T run(rt::awaitable<T> op) {
    return rt::block_on(runtime.handle(), std::move(op));
  }
  Raw() {
    const auto ex = runtime.handle().io_context().get_executor();
    auto ea = net::quic::bind_endpoint(ex, vantrel::testing::loopback_config(1));
    auto eb = net::quic::bind_endpoint(ex, vantrel::testing::loopback_config(2));
    if (!ea || !eb) std::abort();
    seam.a = *ea;
    seam.b = *eb;
    if (!run(vantrel::testing::connect_pair(&seam))) std::abort();
  }
  ~Raw() {
    run(seam.a.close());
    run(seam.b.close());
  }
};

// The frames of one 1 KiB message as the engine writes them: a header with an initial key
// packet's size, one content chunk, and a signed receipt back.
struct MessageFrames {
  proto::DeliveryFrame header;
  proto::DeliveryFrame chunk;
  proto::DeliveryFrame receipt;
  // For the variant with the exchange's signature work: the device's keys, a 1 KiB content and
  // its signature.
  std::shared_ptr<const crypto::DeviceKeySet> keys;
  proto::Bytes content;
  crypto::HybridSignature content_signature;
};
MessageFrames message_frames() {
  MessageFrames f;
  proto::MessageEnvelope h;
  h.content_size = 1024 + 3373 + 200;
  h.sealed.ciphertext = *decltype(h.sealed.ciphertext)::from(proto::Bytes(120, 7));
  proto::WireInitialMessage initial;
  initial.kem_ciphertext = *proto::WireCiphertext::from(proto::Bytes(1088, 3));
  h.sealed.initial_message = initial;
  f.header = {proto::DeliveryFrame::Message{h}};
  f.chunk = *proto::chunk_frame(proto::Bytes(h.content_size, 1));
  auto keys = crypto::generate_device_key_set(1'700'000'000);
  if (!keys) std::abort();
  auto r = crypto::sign_receipt(keys->identity, proto::Id16{}, proto::DeviceId{},
                                proto::ReceiptKind::Delivered, 1);
  if (!r) std::abort();
  f.receipt = {proto::DeliveryFrame::Receipt{*r}};
  f.content = proto::Bytes(1024, 'm');
  auto signature = crypto::sign_hybrid(keys->identity, f.content);
  if (!signature) std::abort();
  f.content_signature = *signature;
  f.keys = std::make_shared<const crypto::DeviceKeySet>(std::move(*keys));
  return f;
}

// `signed_work`: B checks the content's signature and signs a fresh receipt, A checks it: the
// signature work no exchange of the engine can skip, on the same serial path.
rt::awaitable<bool> raw_message(vantrel::testing::SeamPair* seam, const MessageFrames* f,
                                bool signed_work) {
  vantrel::testing::FrameStreamPair s;
  const bool opened = co_await vantrel::testing::open_stream_pair(seam, &s);
  if (!opened) co_return false;
  auto ours = mail::frame_with_timeout(std::move(s.ours), mail::Duration::seconds(60));
  auto theirs = mail::frame_with_timeout(std::move(s.theirs), mail::Duration::seconds(60));
  for (const auto* frame : {&f->header, &f->chunk}) {
    auto w = co_await mail::write_delivery_frame(ours, *frame);
    if (!w) co_return false;
  }
  for (int i = 0; i < 2; ++i) {
    auto r = co_await mail::read_delivery_frame(theirs);
    if (!r) co_return false;
  }
  const crypto::IdentityKey& identity = f->keys->identity;
  // The plain exchange writes the prepared receipt as it is; only the signed one makes its own.
  const proto::DeliveryFrame* receipt = &f->receipt;
  proto::DeliveryFrame signed_receipt;
  if (signed_work) {
    if (!crypto::verify_hybrid_signature(identity.public_key(), f->content, f->content_signature))
      co_return false;
    auto fresh = crypto::sign_receipt(identity, proto::Id16{}, proto::DeviceId{},
                                      proto::ReceiptKind::Delivered, 2);
    if (!fresh) co_return false;
    signed_receipt = {proto::DeliveryFrame::Receipt{*fresh}};
    receipt = &signed_receipt;
  }
  auto w = co_await mail::write_delivery_frame(theirs, *receipt);
  if (!w) co_return false;
  auto r = co_await mail::read_delivery_frame(ours);
  if (!r) co_return false;
  if (!signed_work) co_return true;
  const auto* answer = std::get_if<proto::DeliveryFrame::Receipt>(&r->kind);
  if (answer == nullptr) co_return false;
  co_return crypto::verify_receipt(*answer->receipt, proto::DeviceId{}, identity.public_key())
      .has_value();
}

void raw_frames(benchmark::State& state, bool signed_work) {
  Raw raw;
  const MessageFrames frames = message_frames();
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      if (!raw.run(raw_message(&raw.seam, &frames, signed_work)))
        state.SkipWithError("exchange failed");
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
void BM_RawFrames1KiB(benchmark::State& state) { raw_frames(state, false); }
void BM_RawFramesSigned1KiB(benchmark::State& state) { raw_frames(state, true); }
BENCHMARK(BM_RawFrames1KiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(5);
BENCHMARK(BM_RawFramesSigned1KiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(5);

// ---- one 64 MiB attachment ----

constexpr std::uint64_t kAttachment = 64ull * 1024 * 1024;

void BM_EngineAttachment64MiB(benchmark::State& state) {
  World world(World::options());
  auto events = mail::subscribe(*world.w.engine(Dev::A1));
  std::uint8_t key = 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto [ref, item] = bench::stored_attachment(*world.w.engine(Dev::A1), kAttachment, key++);
    crypto::OutgoingMessage m = world.message(100);
    m.content.attachments = *proto::AttachmentRefList::from({ref});
    state.ResumeTiming();
    const mail::Id16 id = world.queue(std::move(m), {item});
    if (!await_delivered(world.w, events, {id})) state.SkipWithError("not delivered");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAttachment));
  state.SetLabel(vantrel::bench::medium_of(std::filesystem::temp_directory_path()));
}
BENCHMARK(BM_EngineAttachment64MiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(3);

rt::awaitable<bool> raw_attachment(vantrel::testing::SeamPair* seam,
                                   const proto::DeliveryFrame* chunk) {
  vantrel::testing::FrameStreamPair s;
  const bool opened = co_await vantrel::testing::open_stream_pair(seam, &s);
  if (!opened) co_return false;
  auto ours = mail::frame_with_timeout(std::move(s.ours), mail::Duration::seconds(60));
  auto theirs = mail::frame_with_timeout(std::move(s.theirs), mail::Duration::seconds(60));
  auto reader = rt::spawn("reader", [](mail::DeliveryStream* t) -> rt::awaitable<std::size_t> {
    std::size_t n = 0;
    while (n < kAttachment / kChunk) {
      auto r = co_await mail::read_delivery_frame(*t);
      if (!r) co_return n;
      ++n;
    }
    const proto::DeliveryFrame end = proto::delivery_end();
    (void)co_await mail::write_delivery_frame(*t, end);
    co_return n;
  }(&theirs));
  for (std::size_t i = 0; i < kAttachment / kChunk; ++i) {
    auto w = co_await mail::write_delivery_frame(ours, *chunk);
    if (!w) co_return false;
  }
  auto answer = co_await mail::read_delivery_frame(ours);
  auto n = co_await reader.join();
  co_return answer.has_value() && n&&* n == kAttachment / kChunk;
}

void BM_RawStream64MiB(benchmark::State& state) {
  Raw raw;
  const proto::DeliveryFrame chunk = *proto::chunk_frame(proto::Bytes(kChunk, 9));
  for (auto _ : state) {
    if (!raw.run(raw_attachment(&raw.seam, &chunk))) state.SkipWithError("stream failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAttachment));
}
BENCHMARK(BM_RawStream64MiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
