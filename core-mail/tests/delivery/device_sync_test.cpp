// Own devices in step: the sync jobs, the intake loop, a whole run from either side and the
// serving of one fetched message, between A1 and A2 of the loopback world (real keys, stores,
// sessions and engines). `DeviceSync` runs over the in-memory seam on manual time; raw links let
// a test play the other end of one stream with the other device's own engine. `DeviceSyncE2e`
// runs over QUIC on 127.0.0.1.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/peer_accounts.hpp"
#include "support/sealed_attachment.hpp"
#include "vantrel/crypto/base/compare.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/crypto/sealing/attachment_lists_digest.hpp"
#include "vantrel/mail/delivery/change_watch.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/device_sync.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/own_exchange.hpp"
#include "vantrel/mail/delivery/peer_admission.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/mail/delivery/session_jobs.hpp"
#include "vantrel/mail/store/chunks.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/mail/store/sessions.hpp"
#include "vantrel/net/frame_stream.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/sync/merge.hpp"
#include "vantrel/sync/sync_msg.hpp"
#include "vantrel/testing/alloc_probe.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/engine_keys.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::mail {
namespace {

using namespace std::chrono_literals;
using vantrel::testing::DeliveryWorld;
using vantrel::testing::Dev;
using vantrel::testing::WorldOptions;

// What the engine's two callables were handed.
struct HookLog {
  std::mutex m;
  std::vector<std::pair<proto::DeviceId, std::size_t>> applied;  // sender, ops
  std::vector<proto::DeviceId> fetch_passes;
  std::size_t applied_ops() {
    std::lock_guard lock(m);
    std::size_t n = 0;
    for (const auto& [d, k] : applied) n += k;
    return n;
  }
  std::vector<proto::DeviceId> fetches() {
    std::lock_guard lock(m);
    return fetch_passes;
  }
};

rt::awaitable<std::expected<BatchCounts, DeliveryError>> log_applied(std::shared_ptr<HookLog> log,
                                                                     EngineHandle engine,
                                                                     ReceivedBatch batch) {
  const proto::DeviceId from = batch.from;
  auto counts = co_await merge_received_batch(std::move(engine), std::move(batch));
  if (counts && counts->accepted > 0) {
    std::lock_guard lock(log->m);
    log->applied.emplace_back(from, counts->accepted);
  }
  co_return counts;
}

OwnSyncHooks recording_hooks(const std::shared_ptr<HookLog>& log) {
  OwnSyncHooks hooks;
  hooks.applied = [log](EngineHandle engine, ReceivedBatch batch) {
    return log_applied(log, std::move(engine), std::move(batch));
  };
  hooks.fetch_pass = [log](EngineHandle, proto::DeviceId device) {
    std::lock_guard lock(log->m);
    log->fetch_passes.push_back(device);
  };
  return hooks;
}

// Two connections' ends of one dial: `out` the dialler's, `in` the dialled endpoint's.
struct RawLink {
  net::Connection out;
  net::Connection in;
};

rt::awaitable<std::optional<net::Connection>> accept_one(net::Endpoint endpoint) {
  for (;;) {
    auto item = co_await net::endpoint_accept(endpoint);
    if (!item) co_return std::nullopt;
    if (auto* c = std::get_if<net::Connection>(&*item)) co_return *c;
  }
}

rt::awaitable<std::optional<RawLink>> raw_link(EngineHandle from, net::Endpoint to,
                                               net::PeerAddr target) {
  auto accepting = rt::spawn("raw_accept", accept_one(to));
  auto out = co_await net::open_connection(*from->endpoint, std::move(target));
  auto in = co_await accepting.join();
  if (!out || !in || !*in) co_return std::nullopt;
  co_return RawLink{*out, **in};
}

rt::awaitable<std::optional<DeliveryStream>> accept_stream(net::Connection c) {
  auto s = co_await net::accept_data_stream(std::move(c));
  if (!s) co_return std::nullopt;
  co_return frame_with_timeout(std::move(*s), Duration::seconds(60));
}

class DeviceSyncTest : public ::testing::Test {
 protected:
  static WorldOptions options() {
    WorldOptions o;
    o.transport = WorldOptions::Transport::Memory;
    o.accept = false;
    o.inbound_exchange = true;
    return o;
  }

  DeviceSyncTest() : w_(options()) {
    for (Dev d : {Dev::A1, Dev::A2}) {
      enable_sync(d);
      install_own_exchange(*w_.engine(d));
      logs_[d] = std::make_shared<HookLog>();
      set_own_sync_hooks_blocking(*w_.engine(d), recording_hooks(logs_[d]));
    }
  }

  void enable_sync(Dev d) {
    auto& e = *w_.engine(d);
    auto state = e.mail_state->lock_blocking();
    auto st = e.store->lock_blocking();
    state->sync = sync::sync_state_load(*st, e.own_device).value();
  }

  // `n` ops on `d`: "app/<tag><i>" set to "<tag><i>", flushed.
  void add_ops(Dev d, int n, const std::string& tag) {
    auto& e = *w_.engine(d);
    const sync::SyncSigner signer = sync::signer_of(w_.keys(d)->identity);
    auto state = e.mail_state->lock_blocking();
    auto st = e.store->lock_blocking();
    const std::uint64_t now = engine_now(e);
    for (int i = 0; i < n; ++i) {
      const std::string name = tag + std::to_string(i);
      auto set =
          sync::sync_set_named(*state->sync, "app/", name, proto::as_bytes(name), now, signer);
      ASSERT_TRUE(set && *set);
    }
    ASSERT_TRUE(sync::sync_state_flush(*st, *state->sync));
  }

  std::map<std::string, std::string> values(Dev d) {
    auto state = w_.engine(d)->mail_state->lock_blocking();
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : sync::sync_named_values(*state->sync, "app/")) {
      out[name] = value ? std::string(value->view().begin(), value->view().end()) : "";
    }
    return out;
  }

  sync::VersionVector vector_of(Dev d) {
    auto state = w_.engine(d)->mail_state->lock_blocking();
    return state->sync->vector;
  }

  OwnSeenMap own_seen(Dev d) {
    auto st = w_.engine(d)->store->lock_blocking();
    return read_own_seen(*st).value();
  }

  // The record `at` holds of its own device `of`.
  SharedPeerDevice record(Dev at, Dev of) {
    return own_device_by_id(*w_.engine(at)->peer_tables, w_.id(of));
  }

  // A link from `from`'s engine to `to`'s endpoint, which the test accepts on.
  RawLink link(Dev from, Dev to) {
    auto l = w_.run(raw_link(w_.engine(from), w_.endpoint(to), w_.addr(to)));
    if (!l) throw std::runtime_error("raw link");
    return *l;
  }

  DeliveryWorld w_;
  std::map<Dev, std::shared_ptr<HookLog>> logs_;
};

// ---- the jobs ----------------------------------------------------------------------------------

// A1 sends what A2's vector lacks, A2 reads it with its own engine; the messages are sealed and
// opened with their session like any other.
rt::awaitable<std::vector<sync::SyncMsg>> read_until_last(EngineHandle engine, net::Connection in,
                                                          SharedPeerDevice from) {
  std::vector<sync::SyncMsg> out;
  auto stream = co_await accept_stream(std::move(in));
  if (!stream) co_return out;
  for (;;) {
    auto m = co_await read_sync_message(engine, *stream, from);
    if (!m) co_return out;
    out.push_back(std::move(*m));
    const auto* ops = std::get_if<sync::msg::Ops>(&out.back());
    if (ops == nullptr || ops->last) co_return out;
  }
}

rt::awaitable<std::expected<std::uint64_t, DeliveryError>> send_missing_on(
    EngineHandle engine, net::Connection out, SharedPeerDevice to, sync::VersionVector peer) {
  auto stream = co_await open_delivery_stream(*engine, std::move(out));
  if (!stream) co_return std::unexpected(stream.error());
  auto sent = co_await send_missing_ops(engine, *stream, std::move(to), std::move(peer));
  (void)net::stream_finish(stream->stream);
  co_return sent;
}

struct MissingRun {
  std::expected<std::uint64_t, DeliveryError> sent = 0;
  std::vector<sync::SyncMsg> read;
};

rt::awaitable<MissingRun> missing_exchange(EngineHandle a1, EngineHandle a2, RawLink l,
                                           SharedPeerDevice a2_at_a1, SharedPeerDevice a1_at_a2,
                                           sync::VersionVector peer) {
  auto sending =
      rt::spawn("send_missing", send_missing_on(a1, l.out, std::move(a2_at_a1), std::move(peer)));
  MissingRun run;
  run.read = co_await read_until_last(a2, l.in, std::move(a1_at_a2));
  auto sent = co_await sending.join();
  if (sent) run.sent = std::move(*sent);
  co_return run;
}

TEST_F(DeviceSyncTest, NothingMissingIsOneEmptyLastBatch) {
  add_ops(Dev::A1, 3, "x");
  const MissingRun run = w_.run(missing_exchange(w_.engine(Dev::A1), w_.engine(Dev::A2),
                                                 link(Dev::A1, Dev::A2), record(Dev::A1, Dev::A2),
                                                 record(Dev::A2, Dev::A1), vector_of(Dev::A1)));
  ASSERT_TRUE(run.sent.has_value()) << delivery_error_name(run.sent.error());
  EXPECT_EQ(*run.sent, 0u);
  ASSERT_EQ(run.read.size(), 1u);
  const auto& ops = std::get<sync::msg::Ops>(run.read[0]);
  EXPECT_TRUE(ops.ops.empty());
  EXPECT_TRUE(ops.last);
}

// Every op carries 3,373 signature bytes, so batches are cut by their 983,040 bytes long before
// 4,096 ops: each batch is as full as the bound lets it be, only the last is flagged, and the
// ops arrive once each in stamp order.
TEST_F(DeviceSyncTest, FiveThousandOpsGoInBatchesCutAtTheByteBound) {
  add_ops(Dev::A1, 5000, "op");
  const MissingRun run =
      w_.run(missing_exchange(w_.engine(Dev::A1), w_.engine(Dev::A2), link(Dev::A1, Dev::A2),
                              record(Dev::A1, Dev::A2), record(Dev::A2, Dev::A1), {}));
  ASSERT_TRUE(run.sent.has_value()) << delivery_error_name(run.sent.error());
  EXPECT_EQ(*run.sent, 5000u);
  std::vector<sync::SyncOpRef> all;
  std::vector<std::size_t> bytes;
  for (std::size_t i = 0; i < run.read.size(); ++i) {
    const auto& ops = std::get<sync::msg::Ops>(run.read[i]);
    EXPECT_EQ(ops.last, i + 1 == run.read.size());
    EXPECT_LE(ops.ops.size(), 4096u);
    std::size_t total = 0;
    for (const auto& op : ops.ops) {
      total += sync::encode_sync_op(*op)->size();
      all.push_back(op);
    }
    EXPECT_LE(total, sync::kMessageBytesMax);
    bytes.push_back(total);
  }
  ASSERT_EQ(all.size(), 5000u);
  ASSERT_GT(run.read.size(), 1u);
  // A batch was closed only because the next op would not fit.
  std::size_t at = 0;
  for (std::size_t i = 0; i + 1 < run.read.size(); ++i) {
    at += std::get<sync::msg::Ops>(run.read[i]).ops.size();
    EXPECT_GT(bytes[i] + sync::encode_sync_op(*all[at])->size(), sync::kMessageBytesMax);
  }
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_LT(sync::op_stamp(all[i - 1]->body), sync::op_stamp(all[i]->body));
  }
}

// A vector of 300 replicas is announced as the 256 with the newest stamps, by replica id.
TEST_F(DeviceSyncTest, AVectorOfThreeHundredReplicasIsAnnouncedAsTheNewest256) {
  std::vector<sync::VectorEntry> entries;
  {
    auto state = w_.engine(Dev::A1)->mail_state->lock_blocking();
    for (std::uint32_t i = 0; i < 300; ++i) {
      proto::DeviceId replica{};
      replica[0] = static_cast<std::uint8_t>(i >> 8);
      replica[1] = static_cast<std::uint8_t>(i);
      // Stamps out of replica order; two replicas share each time, told apart by the counter.
      const sync::ClockStamp at{1000 + (i * 37) % 150, i % 2};
      state->sync->vector[replica] = at;
      entries.push_back({replica, at.time, at.counter});
    }
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return sync::ClockStamp{a.time, a.counter} > sync::ClockStamp{b.time, b.counter};
  });
  entries.resize(256);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.replica < b.replica; });
  auto prepared = w_.run(sync_prepare(w_.engine(Dev::A1)));
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(std::get<sync::msg::Vector>(*prepared).entries.items(), entries);
}

TEST_F(DeviceSyncTest, WithoutASyncStateThePrepareFailsAndTheFinishOnlyNotesTheTime) {
  const EngineHandle b1 = w_.engine(Dev::B1);
  auto prepared = w_.run(sync_prepare(b1));
  ASSERT_FALSE(prepared.has_value());
  const auto* e = prepared.error().get<delivery_error::SyncCodec>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->error.kind, sync::SyncError::Kind::NotLoaded);
  w_.run(finish_own_sync(b1, w_.id(Dev::B2)));
  EXPECT_TRUE(own_device_seen_within(*b1, w_.id(Dev::B2), 0));
  auto st = b1->store->lock_blocking();
  EXPECT_TRUE(read_own_seen(*st).value().empty());
}

// A sealed record that opens but is no sync message: SyncCodec, and no large block of it is
// released unwiped (opening and decoding run on this thread, where the probe watches).
TEST_F(DeviceSyncTest, APlaintextThatIsNoSyncMessageIsSyncCodecAndWiped) {
  const EngineHandle a1 = w_.engine(Dev::A1);
  const EngineHandle a2 = w_.engine(Dev::A2);
  const proto::Bytes junk(100'000, 0x5A);
  auto sealed = w_.run(engine_job(
      a2, seal_for_peer_job(make_own_device_keys(w_.keys(Dev::A2), w_.account(Dev::A2).digest),
                            *peer_device_keys_of(*record(Dev::A2, Dev::A1)),
                            crypto::to_secret_bytes(junk))));
  ASSERT_TRUE(sealed.has_value());
  auto record_a2 = proto::ratchet_message_to_wire<proto::kSyncCiphertextMax>(*sealed).value();
  // The sealed bytes are no secret: made before the probe watches.
  const OwnDeviceKeys own = make_own_device_keys(w_.keys(Dev::A1), w_.account(Dev::A1).digest);
  auto body = open_peer_message_job(own, *peer_device_keys_of(*record(Dev::A1, Dev::A2)),
                                    proto::ratchet_message_from_wire(record_a2));
  const StoreJobContext ctx = engine_job_context(a1);
  vantrel::testing::AllocProbe probe(4096);
  {
    auto opened = run_store_job_blocking(ctx, body);
    ASSERT_TRUE(opened.outcome.has_value());
    EXPECT_EQ(opened.outcome->size(), junk.size());
    auto decoded = decode_sync_plaintext(std::move(*opened.outcome));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_TRUE(decoded.error().is<delivery_error::SyncCodec>());
  }
  EXPECT_GE(probe.large_allocated(), 1u);
  EXPECT_EQ(probe.large_released_dirty(), 0u);
}

TEST_F(DeviceSyncTest, ReceiveSyncMessageOpensWhatTheOtherDeviceSealed) {
  const EngineHandle a1 = w_.engine(Dev::A1);
  const EngineHandle a2 = w_.engine(Dev::A2);
  // A first message starts the session; a second one follows it.
  for (const proto::Id16 id : {proto::Id16{1}, proto::Id16{2}}) {
    auto encoded = sync::sync_msg_encode(sync::msg::FetchItem{id}).value();
    auto sealed = w_.run(engine_job(
        a2,
        seal_for_peer_job(make_own_device_keys(w_.keys(Dev::A2), w_.account(Dev::A2).digest),
                          *peer_device_keys_of(*record(Dev::A2, Dev::A1)), std::move(encoded))));
    ASSERT_TRUE(sealed.has_value());
    auto envelope = proto::ratchet_message_to_wire<proto::kSyncCiphertextMax>(*sealed).value();
    auto got = w_.run(receive_sync_message(a1, record(Dev::A1, Dev::A2), envelope));
    ASSERT_TRUE(got.has_value()) << delivery_error_name(got.error());
    EXPECT_EQ(std::get<sync::msg::FetchItem>(*got).item_id, id);
    // The same record again is refused: the session moved on.
    auto again = w_.run(receive_sync_message(a1, record(Dev::A1, Dev::A2), envelope));
    EXPECT_FALSE(again.has_value());
  }
}

// ---- whole runs --------------------------------------------------------------------------------

struct RunCase {
  Dev from;
  Dev to;
};

class DeviceSyncRun : public DeviceSyncTest, public ::testing::WithParamInterface<RunCase> {};

// Catches the INFO log while it lives; `lines` answers the "own_sync_run" lines, each as its
// fields by name.
class CaughtSyncRuns {
 public:
  CaughtSyncRuns() : layer_(std::make_shared<rt::log::CaptureLayer>()) {
    rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {layer_});
  }
  ~CaughtSyncRuns() { rt::log::uninstall(); }
  CaughtSyncRuns(const CaughtSyncRuns&) = delete;
  CaughtSyncRuns& operator=(const CaughtSyncRuns&) = delete;

  using Line = std::map<std::string, std::string>;
  std::vector<Line> lines() const {
    std::vector<Line> out;
    for (const auto& r : layer_->named("own_sync_run"))
      out.emplace_back(r.fields.begin(), r.fields.end());
    return out;
  }

 private:
  std::shared_ptr<rt::log::CaptureLayer> layer_;
};

// Ops made on each device reach the other in one run, whoever starts it; both record the run.
TEST_P(DeviceSyncRun, OpsOfBothDevicesReachTheOtherInOneRun) {
  const auto [from, to] = GetParam();
  w_.start_accepting(Dev::A1);
  w_.start_accepting(Dev::A2);
  add_ops(from, 3, "from");
  add_ops(to, 2, "to");
  const auto vector_from = vector_of(from);
  const auto vector_to = vector_of(to);
  const CaughtSyncRuns log;
  auto outcome = w_.run(own_sync_pass(w_.engine(from), w_.id(to), w_.reach(to)));
  ASSERT_TRUE(outcome.has_value()) << delivery_error_name(outcome.error());
  EXPECT_EQ(*outcome, (SyncOutcome{2, 2, true, 3}));
  // Each side logged its part of the run once: the other device, the counts, the outcome.
  ASSERT_TRUE(vantrel::testing::eventually([&] { return log.lines().size() == 2; }));
  using Line = CaughtSyncRuns::Line;
  const Line opened{{"device", proto::id16_to_hex(w_.id(to))},
                    {"side", "opened"},
                    {"received", "2"},
                    {"accepted", "2"},
                    {"all_accepted", "true"},
                    {"sent", "3"},
                    {"outcome", "ok"}};
  const Line answered{{"device", proto::id16_to_hex(w_.id(from))},
                      {"side", "answered"},
                      {"received", "3"},
                      {"accepted", "3"},
                      {"all_accepted", "true"},
                      {"sent", "2"},
                      {"outcome", "ok"}};
  auto lines = log.lines();
  std::sort(lines.begin(), lines.end(),
            [](const Line& a, const Line& b) { return a.at("side") > b.at("side"); });
  EXPECT_EQ(lines, (std::vector<Line>{opened, answered}));
  EXPECT_EQ(values(from), values(to));
  EXPECT_EQ(values(from).size(), 5u);
  EXPECT_EQ(logs_[from]->applied_ops(), 2u);
  ASSERT_TRUE(vantrel::testing::eventually([&] { return !logs_[to]->fetches().empty(); }));
  EXPECT_EQ(logs_[to]->applied_ops(), 3u);
  EXPECT_EQ(logs_[to]->fetches(), std::vector<proto::DeviceId>{w_.id(from)});
  // Both vectors now cover both devices' ops.
  sync::VersionVector both = vector_from;
  for (const auto& [r, at] : vector_to) both[r] = std::max(both[r], at);
  EXPECT_EQ(vector_of(from), both);
  EXPECT_EQ(vector_of(to), both);
  // Each recorded the other with its vector at the end of the run, in the store.
  auto seen_at = [&](Dev at, Dev of) -> std::optional<OwnSeen> {
    const auto seen = own_seen(at);
    const auto it = seen.find(w_.id(of));
    if (it == seen.end()) return std::nullopt;
    return it->second;
  };
  ASSERT_TRUE(seen_at(from, to).has_value());
  ASSERT_TRUE(vantrel::testing::eventually([&] { return seen_at(to, from).has_value(); }));
  for (Dev at : {from, to}) {
    const OwnSeen seen = *seen_at(at, at == from ? to : from);
    EXPECT_EQ(seen.seen, engine_now(*w_.engine(at)));
    ASSERT_EQ(seen.stamps.size(), both.size());
    for (const auto& s : seen.stamps) {
      EXPECT_EQ((sync::ClockStamp{s.time, s.counter}), both.at(s.device));
    }
  }
  // The change watcher sees neither lagging behind the other now.
  for (Dev at : {from, to}) {
    const Dev other = at == from ? to : from;
    auto state = w_.engine(at)->mail_state->lock_blocking();
    EXPECT_TRUE(own_devices_lagging(*state, {w_.id(other)}, own_seen(at)).empty());
  }
  // A second run finds nothing missing either way.
  auto again = w_.run(own_sync_pass(w_.engine(from), w_.id(to), std::nullopt));
  ASSERT_TRUE(again.has_value()) << delivery_error_name(again.error());
  EXPECT_EQ(*again, (SyncOutcome{0, 0, true, 0}));
}

INSTANTIATE_TEST_SUITE_P(EitherSide, DeviceSyncRun,
                         ::testing::Values(RunCase{Dev::A1, Dev::A2}, RunCase{Dev::A2, Dev::A1}),
                         [](const auto& info) {
                           return std::string(vantrel::testing::dev_name(info.param.from)) +
                                  "First";
                         });

// Two starts that crossed, taken up in the order that leaves the sessions unpaired: L (the lower
// id) and H each seal a first message on a new session; H takes up L's start (the higher id gives
// its own up) and answers on it; L opens the answer, then H's first message, whose start it now
// takes up too, as its own start is no longer unanswered. Each side then holds the answer to a
// start the other gave up. The next run fails, and the one after it pairs the devices again.
TEST_F(DeviceSyncTest, CrossedStartsThatLeaveTheSessionsUnpairedAreMendedByTheNextRun) {
  w_.start_accepting(Dev::A1);
  w_.start_accepting(Dev::A2);
  const bool a1_lower = crypto::lesser_id16(w_.id(Dev::A1), w_.id(Dev::A2)) == w_.id(Dev::A1);
  const Dev lower = a1_lower ? Dev::A1 : Dev::A2;
  const Dev higher = a1_lower ? Dev::A2 : Dev::A1;
  auto seal = [&](Dev from, Dev to, proto::Id16 id) {
    auto encoded = sync::sync_msg_encode(sync::msg::FetchItem{id}).value();
    auto sealed = w_.run(
        engine_job(w_.engine(from),
                   seal_for_peer_job(make_own_device_keys(w_.keys(from), w_.account(from).digest),
                                     *peer_device_keys_of(*record(from, to)), std::move(encoded))));
    EXPECT_TRUE(sealed.has_value());
    return proto::ratchet_message_to_wire<proto::kSyncCiphertextMax>(sealed.value()).value();
  };
  auto opens = [&](Dev at, Dev from, const proto::SyncEnvelope& m) {
    return w_.run(receive_sync_message(w_.engine(at), record(at, from), m)).has_value();
  };
  const auto from_lower = seal(lower, higher, proto::Id16{1});
  const auto from_higher = seal(higher, lower, proto::Id16{2});
  ASSERT_TRUE(opens(higher, lower, from_lower));
  const auto answer = seal(higher, lower, proto::Id16{3});
  ASSERT_TRUE(opens(lower, higher, answer));
  ASSERT_TRUE(opens(lower, higher, from_higher));
  // Unpaired: neither opens what the other seals now.
  ASSERT_FALSE(opens(higher, lower, seal(lower, higher, proto::Id16{4})));
  ASSERT_FALSE(opens(lower, higher, seal(higher, lower, proto::Id16{5})));

  add_ops(Dev::A1, 2, "one");
  add_ops(Dev::A2, 2, "two");
  // The next run fails: the other device cannot open its vector (or it cannot open theirs).
  auto broken = w_.run(own_sync_pass(w_.engine(lower), w_.id(higher), w_.reach(higher)));
  ASSERT_FALSE(broken.has_value());
  // The one after it starts a new session, which the other device takes up; runs carry both
  // ways again.
  for (const auto& [from, to] : {std::pair{lower, higher}, std::pair{higher, lower}}) {
    auto next = w_.run(own_sync_pass(w_.engine(from), w_.id(to), w_.reach(to)));
    ASSERT_TRUE(next.has_value()) << vantrel::testing::dev_name(from) << ": "
                                  << delivery_error_name(next.error());
  }
  ASSERT_TRUE(vantrel::testing::eventually([&] { return values(Dev::A1) == values(Dev::A2); }));
  EXPECT_EQ(values(Dev::A1).size(), 4u);
}

// An op that does not verify is still no failure of the run: the rest is applied, the run is
// not all accepted, and the other device's vector is not merged into this one.
TEST_F(DeviceSyncTest, AnOpThatDoesNotVerifyKeepsThePeersVectorOut) {
  w_.start_accepting(Dev::A2);
  add_ops(Dev::A2, 2, "good");
  {
    // A2's log holds an op in its own name signed with another key.
    auto& e = *w_.engine(Dev::A2);
    auto state = e.mail_state->lock_blocking();
    auto st = e.store->lock_blocking();
    const crypto::IdentityKey other = crypto::generate_identity_key().value();
    auto op = sync::sync_op_new(w_.id(Dev::A2), engine_now(e) + 5, 0,
                                sync::change::PathValue{*sync::SyncText::copy("app/forged"),
                                                        *sync::SyncValue::copy(proto::Bytes{1})});
    auto signed_op = sync::signer_of(other)(op);
    ASSERT_TRUE(signed_op.has_value());
    sync::sync_apply_op(*state->sync, std::make_shared<const sync::SyncOp>(std::move(*signed_op)));
    ASSERT_TRUE(sync::sync_state_flush(*st, *state->sync));
  }
  auto outcome = w_.run(own_sync_pass(w_.engine(Dev::A1), w_.id(Dev::A2), w_.reach(Dev::A2)));
  ASSERT_TRUE(outcome.has_value()) << delivery_error_name(outcome.error());
  EXPECT_EQ(*outcome, (SyncOutcome{3, 2, false, 0}));
  EXPECT_EQ(values(Dev::A1).size(), 2u);
  EXPECT_FALSE(values(Dev::A1).contains("forged"));
  // A1's vector holds A2's good ops only, not A2's forged stamp.
  EXPECT_LT(vector_of(Dev::A1).at(w_.id(Dev::A2)), vector_of(Dev::A2).at(w_.id(Dev::A2)));
}

// The other side of a run that takes A1's batches and then never sends its final vector; the
// stream is handed back so that it stays open.
rt::awaitable<std::optional<DeliveryStream>> silent_answer(EngineHandle a2, net::Endpoint endpoint,
                                                           SharedPeerDevice a1) {
  auto c = co_await accept_one(std::move(endpoint));
  if (!c) co_return std::nullopt;
  auto stream = co_await accept_stream(*c);
  if (!stream) co_return std::nullopt;
  auto opener = co_await read_sync_message(a2, *stream, a1);
  if (!opener) co_return std::nullopt;
  const auto* v = std::get_if<sync::msg::Vector>(&*opener);
  if (v == nullptr) co_return std::nullopt;
  sync::VersionVector theirs = sync::sync_vector_from_list(v->entries);
  auto own = co_await sync_prepare(a2);
  if (!own) co_return std::nullopt;
  auto told = co_await send_sync_message(a2, *stream, a1, std::move(*own));
  if (!told) co_return std::nullopt;
  auto sent = co_await send_missing_ops(a2, *stream, a1, std::move(theirs));
  if (!sent) co_return std::nullopt;
  auto taken = co_await sync_with_peer(a2, *stream, a1);
  if (!taken) co_return std::nullopt;
  co_return std::move(*stream);
}

// Both directions done, the final vector missing: Timeout, and the run is not recorded.
TEST_F(DeviceSyncTest, WithoutTheFinalVectorTheRunTimesOutUnrecorded) {
  add_ops(Dev::A1, 2, "a");
  const EngineHandle a1 = w_.engine(Dev::A1);
  auto answering = w_.handle().spawn(
      "silent", silent_answer(w_.engine(Dev::A2), w_.endpoint(Dev::A2), record(Dev::A2, Dev::A1)));
  const CaughtSyncRuns log;
  auto passing = w_.handle().spawn("pass", own_sync_pass(a1, w_.id(Dev::A2), w_.reach(Dev::A2)));
  ASSERT_TRUE(vantrel::testing::eventually([&] { return answering.is_finished(); }));
  EXPECT_EQ(values(Dev::A2).size(), 2u);
  ASSERT_TRUE(vantrel::testing::eventually([&] {
    w_.advance(1s);
    return passing.is_finished();
  }));
  auto outcome = passing.join_blocking();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_TRUE(outcome->error().is<delivery_error::Timeout>())
      << delivery_error_name(outcome->error());
  // The log names the step the run stopped at, with what it had sent by then.
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("side"), "opened");
  EXPECT_EQ(lines[0].at("sent"), "2");
  EXPECT_EQ(lines[0].at("outcome"), "failed");
  EXPECT_EQ(lines[0].at("step"), "final_vector");
  EXPECT_EQ(lines[0].at("error"), "Timeout");
  {
    auto& links = connection_state(*a1);
    std::lock_guard lock(links.own_last_seen_mutex);
    EXPECT_FALSE(links.own_last_seen.contains(w_.id(Dev::A2)));
  }
  EXPECT_TRUE(own_seen(Dev::A1).empty());
  auto held = answering.join_blocking();
  EXPECT_TRUE(held.has_value() && held->has_value());
}

TEST_F(DeviceSyncTest, AnUnknownDeviceOrOneWithoutReachIsNeverDialled) {
  auto other = w_.run(own_sync_pass(w_.engine(Dev::A1), w_.id(Dev::B1), w_.reach(Dev::B1)));
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().is<delivery_error::NotAContact>());
  auto unreached = w_.run(own_sync_pass(w_.engine(Dev::A1), w_.id(Dev::A2), std::nullopt));
  ASSERT_FALSE(unreached.has_value());
  EXPECT_TRUE(unreached.error().is<delivery_error::NoDevice>());
  EXPECT_EQ(registered_connections(*w_.engine(Dev::A1)), 0u);
}

// The intake loop meets a Vector where a batch belongs: UnexpectedFrame, the batch before it
// stays applied.
rt::awaitable<std::expected<ExchangeCounts, DeliveryError>> intake_after(
    EngineHandle a1, EngineHandle a2, RawLink l, SharedPeerDevice a2_at_a1,
    SharedPeerDevice a1_at_a2, std::vector<sync::SyncMsg> messages) {
  auto stream = co_await open_delivery_stream(*a1, l.out);
  if (!stream) co_return std::unexpected(stream.error());
  for (auto& m : messages) {
    auto sent = co_await send_sync_message(a1, *stream, a2_at_a1, std::move(m));
    if (!sent) co_return std::unexpected(sent.error());
  }
  auto in = co_await accept_stream(l.in);
  if (!in) co_return std::unexpected(DeliveryError{delivery_error::StreamEnded{}});
  co_return co_await sync_with_peer(a2, *in, std::move(a1_at_a2));
}

TEST_F(DeviceSyncTest, AVectorWhereABatchBelongsEndsTheIntake) {
  add_ops(Dev::A1, 2, "early");
  std::vector<sync::SyncOpRef> ops;
  {
    auto state = w_.engine(Dev::A1)->mail_state->lock_blocking();
    ops = sync::sync_ops_missing(*state->sync, {});
  }
  sync::SyncMsg batch{sync::msg::Ops{*proto::BoundedList<sync::SyncOpRef, 4096>::from(ops), false}};
  sync::SyncMsg vector{sync::msg::Vector{}};
  auto counts = w_.run(intake_after(w_.engine(Dev::A1), w_.engine(Dev::A2), link(Dev::A1, Dev::A2),
                                    record(Dev::A1, Dev::A2), record(Dev::A2, Dev::A1),
                                    {std::move(batch), std::move(vector)}));
  ASSERT_FALSE(counts.has_value());
  EXPECT_TRUE(counts.error().is<delivery_error::UnexpectedFrame>());
  EXPECT_EQ(values(Dev::A2).size(), 2u);
  EXPECT_EQ(logs_[Dev::A2]->applied_ops(), 2u);
}

// An opener that is neither a vector nor a fetch ends the stream without an answer; so does a
// frame of another kind inside a run.
TEST_F(DeviceSyncTest, AnOpenerOtherThanVectorOrFetchIsAnsweredWithNothing) {
  w_.start_accepting(Dev::A2);
  auto seal = [&](sync::SyncMsg m) {
    auto encoded = sync::sync_msg_encode(m).value();
    auto sealed = w_.run(engine_job(
        w_.engine(Dev::A1),
        seal_for_peer_job(make_own_device_keys(w_.keys(Dev::A1), w_.account(Dev::A1).digest),
                          *peer_device_keys_of(*record(Dev::A1, Dev::A2)), std::move(encoded))));
    return proto::DeliveryFrame{proto::DeliveryFrame::Sync{
        proto::ratchet_message_to_wire<proto::kSyncCiphertextMax>(sealed.value()).value()}};
  };
  auto c = w_.run(open_connection_timed(w_.engine(Dev::A1),
                                        dial_target_for(w_.key(Dev::A2), w_.reach(Dev::A2))));
  ASSERT_TRUE(c.has_value());
  auto ops_first = w_.run(vantrel::testing::ScriptedPeer::exchange(
      *c, {seal(sync::msg::Ops{{}, true})}, true, Duration::seconds(2)));
  EXPECT_TRUE(ops_first.answers.empty());
  auto unavailable_first = w_.run(vantrel::testing::ScriptedPeer::exchange(
      *c, {seal(sync::msg::ItemUnavailable{proto::Id16{7}})}, true, Duration::seconds(2)));
  EXPECT_TRUE(unavailable_first.answers.empty());
  // A vector opener, then a Status where A1's batches belong: A2 stops after its own part.
  auto status_inside = w_.run(vantrel::testing::ScriptedPeer::exchange(
      *c, {seal(sync::msg::Vector{}), proto::delivery_status(proto::StatusCode::of(0))}, true,
      Duration::seconds(2)));
  ASSERT_EQ(status_inside.answers.size(), 2u);  // A2's vector and its one empty batch
  EXPECT_TRUE(logs_[Dev::A2]->fetches().empty());
}

// ---- serving one message -----------------------------------------------------------------------

struct FetchTrace {
  std::vector<proto::DeliveryFrame> frames;  // as read, the opened sync reply as none
  std::optional<sync::SyncMsg> reply;
  std::optional<DeliveryError> end;
};

// A2 asks A1 for `item` as a fetch does, reads the answer, sends `wants` (each answered before
// the next) and then `End`, and reads until the stream ends.
rt::awaitable<FetchTrace> fetch_from(EngineHandle a2, net::Connection c, SharedPeerDevice a1,
                                     proto::Id16 item,
                                     std::vector<std::vector<proto::Digest32>> wants,
                                     std::optional<proto::DeliveryFrame> instead_of_end) {
  FetchTrace t;
  auto stream = co_await open_delivery_stream(*a2, std::move(c));
  if (!stream) co_return t;
  auto asked = co_await send_sync_message(a2, *stream, a1, sync::msg::FetchItem{item});
  if (!asked) {
    t.end = asked.error();
    co_return t;
  }
  auto first = co_await read_delivery_frame(*stream);
  if (!first) {
    t.end = first.error();
    co_return t;
  }
  if (auto* y = std::get_if<proto::DeliveryFrame::Sync>(&first->kind)) {
    proto::SyncEnvelope envelope = std::move(*y->envelope);
    auto opened = co_await receive_sync_message(a2, a1, std::move(envelope));
    if (opened) t.reply = std::move(*opened);
  } else {
    const auto chunks =
        proto::content_chunks(*std::get<proto::DeliveryFrame::Message>(first->kind).envelope);
    t.frames.push_back(std::move(*first));
    for (std::uint32_t i = 0; chunks && i < *chunks; ++i) {
      auto chunk = co_await read_delivery_frame(*stream);
      if (!chunk) {
        t.end = chunk.error();
        co_return t;
      }
      t.frames.push_back(std::move(*chunk));
    }
    for (auto& ids : wants) {
      const std::size_t n = ids.size();
      auto want = proto::want_frame(std::move(ids));
      if (!want) co_return t;
      auto asked_chunks = co_await write_delivery_frame(*stream, *want);
      if (!asked_chunks) co_return t;
      for (std::size_t i = 0; i < n; ++i) {
        auto answer = co_await read_delivery_frame(*stream);
        if (!answer) {
          t.end = answer.error();
          co_return t;
        }
        t.frames.push_back(std::move(*answer));
      }
    }
    const proto::DeliveryFrame last = instead_of_end ? *instead_of_end : proto::delivery_end();
    auto ended = co_await write_delivery_frame(*stream, last);
    if (!ended) co_return t;
  }
  (void)net::stream_finish(stream->stream);
  auto after = co_await read_delivery_frame(*stream);
  t.end = after ? DeliveryError{delivery_error::UnexpectedFrame{}} : after.error();
  co_return t;
}

class OwnFetchServe : public DeviceSyncTest {
 protected:
  void SetUp() override {
    w_.start_accepting(Dev::A1);
    // A1 keeps a 2.5 MiB attachment's sealed chunks under one item and queues a message with a
    // body of 1.2 MB to B: its sent copy is what A1 serves.
    attachment_ = testing::seal_attachment(2 * 1024 * 1024 + 512 * 1024, 0x61);
    store::ItemId item{};
    {
      auto guard = w_.engine(Dev::A1)->store->lock_blocking();
      item = store::store_create_item_txn(*guard).value();
      for (std::size_t i = 0; i < attachment_.chunks.size(); ++i) {
        ASSERT_TRUE(store_attachment_chunk(*guard, item, static_cast<std::uint32_t>(i),
                                           attachment_.ref.chunks[i], attachment_.chunks[i]));
      }
    }
    crypto::OutgoingMessage m;
    m.content.from = testing::mail_party(w_.address(Dev::A1));
    m.content.to = *proto::MailPartyList::from({testing::mail_party(w_.address(Dev::B1))});
    m.content.text_body = *proto::MailBody::copy(std::string(1'200'000, 'b'));
    m.content.attachments = *proto::AttachmentRefList::from({attachment_.ref});
    auto queued = w_.run(enqueue_outgoing_message(w_.engine(Dev::A1), std::move(m), {item.bytes},
                                                  std::nullopt, w_.address(Dev::A1)));
    ASSERT_TRUE(queued.has_value()) << delivery_error_name(queued.error());
    id_ = *queued;
    auto c = w_.run(open_connection_timed(w_.engine(Dev::A2),
                                          dial_target_for(w_.key(Dev::A1), w_.reach(Dev::A1))));
    ASSERT_TRUE(c.has_value());
    connection_ = *c;
  }
  FetchTrace fetch(proto::Id16 item, std::vector<std::vector<proto::Digest32>> wants = {},
                   std::optional<proto::DeliveryFrame> instead_of_end = std::nullopt) {
    return w_.run(fetch_from(w_.engine(Dev::A2), connection_, record(Dev::A2, Dev::A1), item,
                             std::move(wants), std::move(instead_of_end)));
  }

  testing::SealedAttachment attachment_;
  Id16 id_{};
  net::Connection connection_;
};

TEST_F(OwnFetchServe, AHeldMessageIsServedWithItsContentAndChunksUntilEnd) {
  proto::Digest32 unknown{};
  unknown.fill(0xEE);
  const auto& digests = attachment_.ref.chunks;
  const FetchTrace t = fetch(id_, {{digests[2], unknown}, {digests[0], digests[1]}});
  ASSERT_FALSE(t.frames.empty());
  const auto& head = *std::get<proto::DeliveryFrame::Message>(t.frames[0].kind).envelope;
  EXPECT_EQ(head.message_id, id_);
  EXPECT_EQ(head.sender_device, w_.id(Dev::A1));
  EXPECT_EQ(head.ids_digest,
            crypto::attachment_lists_digest(std::vector<proto::AttachmentRef>{attachment_.ref}));
  // The content in 1 MiB pieces that add up to the announced size.
  const std::uint32_t chunks = proto::content_chunks(head).value();
  EXPECT_EQ(chunks, (head.content_size + (1u << 20) - 1) >> 20);
  EXPECT_GE(chunks, 2u);
  std::uint64_t total = 0;
  for (std::uint32_t i = 1; i <= chunks; ++i) {
    const auto& piece = std::get<proto::DeliveryFrame::Chunk>(t.frames.at(i).kind).data;
    if (i < chunks) {
      EXPECT_EQ(piece.size(), 1u << 20);
    }
    total += piece.size();
  }
  EXPECT_EQ(total, head.content_size);
  // Each wanted digest in order: the chunk's sealed bytes, or Missing.
  ASSERT_EQ(t.frames.size(), 1 + chunks + 4u);
  auto blob = [&](std::size_t at) {
    return std::get<proto::FetchBlob>(
        std::get<proto::DeliveryFrame::Fetch>(t.frames.at(at).kind).item.item);
  };
  EXPECT_EQ(blob(1 + chunks).id, digests[2]);
  EXPECT_EQ(blob(1 + chunks).data.bytes(), attachment_.chunks[2]);
  EXPECT_EQ(std::get<proto::FetchMissing>(
                std::get<proto::DeliveryFrame::Fetch>(t.frames.at(2 + chunks).kind).item.item)
                .id,
            unknown);
  EXPECT_EQ(blob(3 + chunks).data.bytes(), attachment_.chunks[0]);
  EXPECT_EQ(blob(4 + chunks).data.bytes(), attachment_.chunks[1]);
  // After End, A1 ends the stream cleanly.
  ASSERT_TRUE(t.end.has_value());
  EXPECT_TRUE(t.end->is<delivery_error::StreamEnded>()) << delivery_error_name(*t.end);
}

TEST_F(OwnFetchServe, AMessageNotHeldIsAnsweredItemUnavailableForTheSameId) {
  const proto::Id16 other{9, 9, 9};
  const FetchTrace t = fetch(other);
  ASSERT_TRUE(t.reply.has_value());
  EXPECT_TRUE(sync::sync_msg_answers(*t.reply, other));
  ASSERT_TRUE(t.end.has_value());
  EXPECT_TRUE(t.end->is<delivery_error::StreamEnded>());
}

// A Status or a Receipt where a Want or End belongs ends the serving without an answer.
TEST_F(OwnFetchServe, AnotherFrameInPlaceOfEndEndsTheServing) {
  const FetchTrace t = fetch(id_, {}, proto::delivery_status(proto::StatusCode::of(0)));
  ASSERT_TRUE(t.end.has_value());
  // No frame comes back; the stream ends (cleanly or reset).
  EXPECT_FALSE(t.end->is<delivery_error::UnexpectedFrame>());
  EXPECT_FALSE(t.end->is<delivery_error::Timeout>());
}

// The own-seen record a finished run wrote is read back by the next session over the same store.
TEST(DeviceSyncRestart, TheOwnSeenRecordSurvivesARestart) {
  const auto dir = store::testing::make_temp_dir();
  const crypto::Key32 master = store::testing::key_of(0x42);
  const auto keys = testing::own_keys();
  const proto::DeviceId peer{0x0B, 0x0B};
  auto clock = std::make_shared<proto::ManualClock>(1'700'000'000'000);
  sync::VersionVector vector;
  {
    std::optional<store::Store> st(store::open_store(dir, master.view()).value());
    EngineInputs in = testing::engine_inputs(st, clock, keys);
    auto engine = make_delivery_engine(std::move(in)).value();
    {
      auto state = engine->mail_state->lock_blocking();
      auto guard = engine->store->lock_blocking();
      state->sync = sync::sync_state_load(*guard, engine->own_device).value();
      const sync::SyncSigner signer = sync::signer_of(keys->identity);
      ASSERT_TRUE(sync::sync_set_named(*state->sync, "app/", "a", proto::as_bytes("1"),
                                       1'700'000'000, signer));
      ASSERT_TRUE(sync::sync_state_flush(*guard, *state->sync));
      vector = state->sync->vector;
    }
    rt::Runtime runtime(rt::workers(1));
    rt::block_on(runtime.handle(), finish_own_sync(engine, peer));
  }
  auto st = store::open_store(dir, master.view()).value();
  const OwnSeenMap seen = read_own_seen(st).value();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.at(peer).seen, 1'700'000'000u);
  ASSERT_EQ(seen.at(peer).stamps.size(), 1u);
  EXPECT_EQ(seen.at(peer).stamps[0].device, vector.begin()->first);
  EXPECT_EQ((sync::ClockStamp{seen.at(peer).stamps[0].time, seen.at(peer).stamps[0].counter}),
            vector.begin()->second);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// ---- over QUIC ---------------------------------------------------------------------------------

class DeviceSyncE2e : public ::testing::Test {
 protected:
  static WorldOptions options() {
    WorldOptions o;
    o.inbound_exchange = true;
    o.exchange_timeout = Duration::seconds(20);
    return o;
  }
  DeviceSyncE2e() : w_(options()) {
    for (Dev d : {Dev::A1, Dev::A2}) {
      auto& e = *w_.engine(d);
      {
        auto state = e.mail_state->lock_blocking();
        auto st = e.store->lock_blocking();
        state->sync = sync::sync_state_load(*st, e.own_device).value();
      }
      install_own_exchange(e);
    }
  }
  void add_ops(Dev d, int n, const std::string& tag) {
    auto& e = *w_.engine(d);
    const sync::SyncSigner signer = sync::signer_of(w_.keys(d)->identity);
    auto state = e.mail_state->lock_blocking();
    auto st = e.store->lock_blocking();
    for (int i = 0; i < n; ++i) {
      const std::string name = tag + std::to_string(i);
      ASSERT_TRUE(sync::sync_set_named(*state->sync, "app/", name, proto::as_bytes(name),
                                       engine_now(e), signer));
    }
    ASSERT_TRUE(sync::sync_state_flush(*st, *state->sync));
  }
  std::size_t count(Dev d) {
    auto state = w_.engine(d)->mail_state->lock_blocking();
    return sync::sync_named_values(*state->sync, "app/").size();
  }
  DeliveryWorld w_;
};

// A1 and A2 over QUIC: a run from A1, then one from A2 over the connection A1 dialled, each
// bringing the ops made since to the other.
TEST_F(DeviceSyncE2e, OwnDevicesConvergeOverQuicFromEitherSide) {
  add_ops(Dev::A1, 40, "a1-");
  add_ops(Dev::A2, 30, "a2-");
  auto first = w_.run(own_sync_pass(w_.engine(Dev::A1), w_.id(Dev::A2), w_.reach(Dev::A2)));
  ASSERT_TRUE(first.has_value()) << delivery_error_name(first.error());
  EXPECT_EQ(*first, (SyncOutcome{30, 30, true, 40}));
  EXPECT_EQ(count(Dev::A1), 70u);
  EXPECT_EQ(count(Dev::A2), 70u);
  add_ops(Dev::A1, 5, "b1-");
  add_ops(Dev::A2, 7, "b2-");
  w_.learn(Dev::A2, Dev::A1);
  auto second = w_.run(own_sync_pass(w_.engine(Dev::A2), w_.id(Dev::A1), w_.reach(Dev::A1)));
  ASSERT_TRUE(second.has_value()) << delivery_error_name(second.error());
  EXPECT_EQ(*second, (SyncOutcome{5, 5, true, 7}));
  EXPECT_EQ(count(Dev::A1), 82u);
  EXPECT_EQ(count(Dev::A2), 82u);
}

// A contact's device that sends a Sync frame is answered Status 0 and changes no session.
TEST_F(DeviceSyncE2e, AContactsSyncFrameIsRefusedAndMovesNoSession) {
  const EngineHandle a1 = w_.engine(Dev::A1);
  const EngineHandle b1 = w_.engine(Dev::B1);
  auto sessions = [&] {
    auto st = a1->store->lock_blocking();
    return list_session_peers(*st).value();
  };
  const auto before = sessions();
  auto encoded = sync::sync_msg_encode(sync::msg::Vector{}).value();
  const SharedPeerDevice a1_at_b1 = w_.peer_device(Dev::A1);
  auto sealed = w_.run(engine_job(
      b1, seal_for_peer_job(make_own_device_keys(w_.keys(Dev::B1), w_.account(Dev::B1).digest),
                            *peer_device_keys_of(*a1_at_b1), std::move(encoded))));
  ASSERT_TRUE(sealed.has_value());
  const proto::DeliveryFrame frame{proto::DeliveryFrame::Sync{
      proto::ratchet_message_to_wire<proto::kSyncCiphertextMax>(*sealed).value()}};
  auto c = w_.run(net::open_connection(w_.endpoint(Dev::B1), w_.addr(Dev::A1)));
  ASSERT_TRUE(c.has_value());
  auto out = w_.run(vantrel::testing::ScriptedPeer::exchange(*c, {frame}));
  ASSERT_EQ(out.answers.size(), 1u);
  const auto* status = std::get_if<proto::DeliveryFrame::Status>(&out.answers[0].kind);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, proto::StatusCode::of(0));
  EXPECT_EQ(sessions(), before);
}

}  // namespace
}  // namespace vantrel::mail
