// Archive copies from A1's engine to the archive node double over QUIC on 127.0.0.1: one 64 MiB
// copy and 1,000 copies of 4 KiB, each from the stored copy to the node's checked Ack (the
// copy's store read, its stream, the node opening it, the signed Ack checked, the confirming
// transaction), beside the same bytes in `Chunk` frames on raw streams of the same connection in
// the same run (the node drains those and answers with one frame, nothing opened or signed),
// written by the same frame writer as the copy's chunks.
// The node answers once the digest and the signature check out and opens the copy after that,
// outside the timed part. The copies are stored before each timed pass. The stores are in TMPDIR
// (tmpfs or disk: set it).

#include "vantrel/runtime/asio.hpp"

#include <benchmark/benchmark.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "vantrel/mail/delivery/archive_copy_task.hpp"
#include "vantrel/mail/delivery/archive_gate.hpp"
#include "vantrel/mail/delivery/delivery_loop.hpp"
#include "vantrel/mail/delivery/org_policy.hpp"
#include "vantrel/testing/archive_node_double.hpp"
#include "vantrel/testing/delivery_world.hpp"

namespace {

using namespace vantrel;
using namespace std::chrono_literals;
using vantrel::testing::ArchiveNodeDouble;
using vantrel::testing::DeliveryWorld;
using vantrel::testing::Dev;

constexpr std::size_t kLarge = 64u << 20;
constexpr std::size_t kSmall = 4096;
constexpr std::size_t kSmallCount = 1000;
constexpr std::size_t kChunk = 1u << 20;

struct World {
  DeliveryWorld w{options()};
  std::shared_ptr<ArchiveNodeDouble> node;
  std::shared_ptr<mail::ArchiveBinding> binding = std::make_shared<mail::ArchiveBinding>();

  static vantrel::testing::WorldOptions options() {
    vantrel::testing::WorldOptions o;
    o.exchange_timeout = mail::Duration::seconds(120);
    o.workers = 4;
    return o;
  }
  World() {
    std::array<std::uint8_t, 32> org{};
    org.fill(43);
    ArchiveNodeDouble::Options o;
    o.org_id = org;
    o.hold_clock = w.hold_clock();
    o.require_proof = false;
    node = w.run(ArchiveNodeDouble::start(std::move(o)));
    // The node checks every copy's signature under the member's device key, as a real one does.
    node->add_member_device(w.account(Dev::A1).devices[0].identity.public_key());
    binding->settings = node->settings();
    proto::ArchiveProof p;
    p.org_id = org;
    p.archive_key = w.account(Dev::A1).root->public_key();
    p.devices = w.account(Dev::A1).list(1, {0, 1});
    binding->proof = std::move(p);
    if (!w.run(mail::set_archive_binding(a1(), *binding))) std::abort();
  }
  ~World() { w.run(node->stop()); }
  const mail::EngineHandle& a1() { return w.engine(Dev::A1); }

  // `n` copies of messages of `size` bytes stored and queued, outside the timed part.
  void store_copies(std::size_t n, std::size_t size) {
    auto& keys = w.account(Dev::A1).devices[0];
    const mail::ArchiveSigner signer{&keys.identity, w.id(Dev::A1), w.address(Dev::A1)};
    auto st = a1()->store->lock_blocking();
    for (std::size_t i = 0; i < n; ++i) {
      proto::ArchivedMessage m;
      m.kind = 1;
      m.folder = "sent";
      m.message_id[0] = static_cast<std::uint8_t>(i);
      m.message_id[1] = static_cast<std::uint8_t>(i >> 8);
      m.message_id[2] = static_cast<std::uint8_t>(++serial_);
      m.account = "alice";
      m.core.text_body = proto::MailBody::copy("archived").value();
      m.extra_parts = {proto::Bytes(size, static_cast<std::uint8_t>(i))};
      auto q = mail::queue_archive_copy(*st, binding->settings, signer, m,
                                        mail::ArchiveDirection::Sent, mail::testing::kKeyT0);
      if (!q) std::abort();
      const std::lock_guard lock(a1()->archive_queue->mutex);
      a1()->archive_queue->entries.insert_or_assign(q->seq, *q);
    }
  }
  std::size_t queued() {
    const std::lock_guard lock(a1()->archive_queue->mutex);
    return a1()->archive_queue->entries.size();
  }
  // One pass of the copy task to its end; false when a copy is still queued.
  bool pass() {
    w.run([](mail::EngineHandle e) -> rt::awaitable<void> {
      mail::archive_state_reset(*e);
      co_return;
    }(a1()));
    const auto give_up = std::chrono::steady_clock::now() + 300s;
    while (mail::archive_copy_status(*a1()).running) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(50us);
    }
    return queued() == 0;
  }
  // The connection the copy task keeps to the node.
  std::optional<net::Connection> link() {
    std::lock_guard lock(a1()->loop->archive_link_mutex);
    return a1()->loop->archive_link;
  }
  std::uint8_t serial_ = 0;
};

// Raw: the frames of one copy on one new stream of `link`, each from where its bytes lie, the
// stream finished, then the node's one frame back. A copy's `Copy` frame is sent as a `Chunk` of
// the same length (a stream that opens with a `Chunk` is one the node drains unopened).
struct RawCopy {
  proto::Bytes head;    // as long as the copy's encoded `Copy` frame; empty for none
  proto::Bytes sealed;  // the content, in 1 MiB frames
};

rt::awaitable<bool> raw_stream(net::Connection link, const RawCopy* copy) {
  auto opened = co_await net::open_stream(std::move(link));
  if (!opened) co_return false;
  mail::DeliveryStream s =
      mail::frame_with_timeout(std::move(*opened), mail::Duration::seconds(120));
  const proto::ByteView sealed(copy->sealed);
  if (!copy->head.empty()) {
    if (auto w = co_await mail::send_archive_chunk(s, copy->head); !w) co_return false;
  }
  for (std::size_t at = 0; at < sealed.size(); at += kChunk) {
    const auto piece = sealed.subspan(at, std::min(kChunk, sealed.size() - at));
    if (auto w = co_await mail::send_archive_chunk(s, piece); !w) co_return false;
  }
  if (!net::stream_finish(s.stream)) co_return false;
  auto answer = co_await mail::recv_archive_frame(s);
  co_return answer.has_value();
}

rt::awaitable<bool> raw_streams(net::Connection link, const RawCopy* copy, std::size_t streams) {
  for (std::size_t i = 0; i < streams; ++i) {
    const bool ok = co_await raw_stream(link, copy);
    if (!ok) co_return false;
  }
  co_return true;
}

World& world() {
  static World w;
  return w;
}

// The task's connection, opened by one small copy when it has none yet.
std::optional<net::Connection> warm_link() {
  World& w = world();
  if (!w.link()) {
    w.store_copies(1, kSmall);
    if (!w.pass()) return std::nullopt;
  }
  return w.link();
}

void engine_copies(benchmark::State& state, std::size_t n, std::size_t size) {
  World& w = world();
  if (!warm_link()) {
    state.SkipWithError("no connection to the node");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    // The node opens each copy after its Ack: the last pass's opening ends before this one.
    (void)w.node->copies_acked();
    w.store_copies(n, size);
    state.ResumeTiming();
    if (!w.pass()) state.SkipWithError("a copy stayed queued");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * size));
  state.counters["copies/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate);
}

// The frames of one stored copy of a message of `size` bytes: its `Copy` frame's length and its
// sealed bytes. The copy is then delivered, outside the timed part.
std::optional<RawCopy> frames_of_a_copy(std::size_t size) {
  World& w = world();
  w.store_copies(1, size);
  std::optional<mail::QueuedArchiveCopy> entry;
  {
    const std::lock_guard lock(w.a1()->archive_queue->mutex);
    if (w.a1()->archive_queue->entries.empty()) return std::nullopt;
    entry = w.a1()->archive_queue->entries.begin()->second;
  }
  std::optional<mail::LoadedArchiveCopy> loaded;
  {
    auto st = w.a1()->store->lock_blocking();
    auto r = mail::load_archive_copy(*st, entry->copy_id);
    if (!r || !*r) return std::nullopt;
    loaded = std::move(**r);
  }
  auto header =
      proto::encode_versioned(proto::ArchiveFrame{proto::ArchiveCopyFrame{loaded->copy.header}});
  if (!header || !w.pass()) return std::nullopt;
  return RawCopy{proto::Bytes(header->size(), 7), std::move(loaded->sealed)};
}

void raw_frames(benchmark::State& state, std::size_t streams, std::size_t size, bool with_header) {
  auto link = warm_link();
  auto copy = frames_of_a_copy(size);
  if (!link || !copy) {
    state.SkipWithError("no connection to the node");
    return;
  }
  if (!with_header) copy->head.clear();
  for (auto _ : state) {
    if (!world().w.run(raw_streams(*link, &*copy, streams)))
      state.SkipWithError("raw stream failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * streams * size));
  state.counters["copies/s"] = benchmark::Counter(static_cast<double>(state.iterations() * streams),
                                                  benchmark::Counter::kIsRate);
}

// The sealed copy may be 64 MiB at most: its message is 64 KiB short of that (compare the rates).
// The raw 64 MiB stream carries the copy's sealed bytes alone; each raw small stream carries the
// same frames as its copy: one as long as the `Copy` frame, then the sealed content.
void BM_ArchiveCopy64MiB(benchmark::State& state) { engine_copies(state, 1, kLarge - 65'536); }
void BM_RawStream64MiB(benchmark::State& state) { raw_frames(state, 1, kLarge - 65'536, false); }
void BM_ArchiveCopies1000x4KiB(benchmark::State& state) {
  engine_copies(state, kSmallCount, kSmall);
}
void BM_RawStreams1000x4KiB(benchmark::State& state) {
  raw_frames(state, kSmallCount, kSmall, true);
}
// The reference as it was first measured: each stream the sealed content alone, no `Copy`-sized
// frame, so about half the bytes of a copy's stream.
void BM_RawStreams1000x4KiBContentOnly(benchmark::State& state) {
  raw_frames(state, kSmallCount, kSmall, false);
}

BENCHMARK(BM_ArchiveCopy64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RawStream64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ArchiveCopies1000x4KiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_RawStreams1000x4KiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_RawStreams1000x4KiBContentOnly)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
