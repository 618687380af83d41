/*
 * Exchanges sync ops between this device and another device of the same account over one delivery
 * stream. The initiating run sends its version vector, reads the peer's, takes in op batches up to
 * the one marked last, sends the ops the peer's vector lacks, and then waits for a final vector.
 * Both sides keep in step by message order alone, so a vector where ops are due, or the reverse,
 * ends the run with UnexpectedFrame. Messages are sealed and opened in engine jobs. Op signatures
 * are checked on the blocking pool before the job that merges the ops.
 */
#include "vantrel/mail/delivery/device_sync.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "sync_run_log.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/peer_admission.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/mail/delivery/session_jobs.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/mail/store/sync_jobs.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/sync/merge.hpp"
#include "vantrel/sync/sync_msg.hpp"
#include "vantrel/sync/sync_op.hpp"

namespace vantrel::mail {
namespace {

DeliveryError sync_failure(sync::SyncError e) {
  return DeliveryError{delivery_error::SyncCodec{std::move(e)}};
}

// Held by value because the seal and open jobs take both halves over by move; one value serves one
// message.
struct SessionKeys {
  OwnDeviceKeys own;
  PeerDeviceKeys peer;
};

// The own device's keys under the account's fingerprint and the peer device's key view.
rt::awaitable<std::expected<SessionKeys, DeliveryError>> session_keys(DeliveryEngine& engine,
                                                                      const PeerDevice& peer) {
  using Result = std::expected<SessionKeys, DeliveryError>;
  auto own = co_await own_send_keys(engine);
  if (!own) co_return Result(std::unexpected(std::move(own.error())));
  auto keys = peer_device_keys_of(peer);
  // A peer record that gives no usable keys fails here as SessionStart, before any seal or open
  // job is queued.
  if (!keys) {
    co_return Result(
        std::unexpected(DeliveryError{delivery_error::SessionStart{SessionStartError{}}}));
  }
  co_return SessionKeys{std::move(*own), std::move(*keys)};
}

using SignerKeys = std::map<proto::DeviceId, proto::HybridPublicKey>;

// The keys ops may be signed with: this device's and every own device's of the peer tables.
std::shared_ptr<const SignerKeys> signer_keys(const DeliveryEngine& engine) {
  // A snapshot: sync_with_peer takes it once before its loop, so a device added to the peer tables
  // during a run is not known as a signer until the next run.
  auto keys = std::make_shared<SignerKeys>();
  // Without peer tables the map holds this device's key alone, and ops naming any other replica
  // are then refused.
  if (engine.peer_tables) {
    for (const SharedPeerDevice& d : own_devices_all(*engine.peer_tables)) {
      keys->insert_or_assign(d->device_id, d->identity);
    }
  }
  // Written after the table rows, so the engine's own identity key wins if the tables also hold a
  // row under this device's id.
  keys->insert_or_assign(engine.own_device, engine.own_keys->identity.public_key());
  return keys;
}

// Each op's signature checked against the key of the device it names (none: refused), in
// slices on the blocking pool at once, outside the store job's locks: the checks are most of an
// intake's time. One verdict per op, in order.
constexpr std::size_t kVerifySlices = 4;
// The slice count is the op count divided by this, so a second slice appears from 64 ops on.
constexpr std::size_t kVerifySliceMin = 32;

using SharedOps = std::shared_ptr<const std::vector<sync::SyncOpRef>>;

// The range is half open, [begin, end), and must lie within `ops`. Keys and ops are shared and
// moved into the job, so they stay alive for as long as the pool thread reads them.
rt::awaitable<std::vector<std::uint8_t>> verify_slice(std::shared_ptr<const SignerKeys> keys,
                                                      SharedOps ops, std::size_t begin,
                                                      std::size_t end) {
  auto job = [keys = std::move(keys), ops = std::move(ops), begin, end] {
    // Verdicts are indexed from the start of the slice: with begin 33, the verdict of op 33 lands
    // in verdicts[0]. verify_batch puts the slices back together.
    std::vector<std::uint8_t> verdicts(end - begin, 0);
    for (std::size_t i = begin; i < end; ++i) {
      const sync::SyncOp& op = *(*ops)[i];
      const auto key = keys->find(op.replica());
      // The lookup result is tested first, so key->second is not read for a replica missing from
      // the map.
      verdicts[i - begin] = key != keys->end() && sync::verify_sync_op(op, key->second) ? 1 : 0;
    }
    return verdicts;
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::awaitable<std::expected<std::vector<std::uint8_t>, DeliveryError>> verify_batch(
    std::shared_ptr<const SignerKeys> keys, SharedOps ops) {
  using Result = std::expected<std::vector<std::uint8_t>, DeliveryError>;
  const std::size_t n = ops->size();
  // Integer division, then the clamp: 20 ops give 0, raised to 1 slice; 100 give 3; 1000 give 31,
  // lowered to 4. An empty batch still gets one slice over [0, 0) and yields an empty verdict
  // list, so it needs no case of its own.
  const std::size_t slices = std::clamp<std::size_t>(n / kVerifySliceMin, 1, kVerifySlices);
  std::vector<rt::TaskHandle<std::vector<std::uint8_t>>> tasks;
  tasks.reserve(slices);
  for (std::size_t k = 0; k < slices; ++k) {
    // Each begin equals the end before it, so no op is missed or checked twice: 100 ops in 3
    // slices give 0-33, 33-66 and 66-100, the last one taking the remainder.
    const std::size_t begin = n * k / slices;
    const std::size_t end = n * (k + 1) / slices;
    tasks.push_back(rt::spawn("sync_verify", verify_slice(keys, ops, begin, end)));
  }
  std::vector<std::uint8_t> verdicts;
  verdicts.reserve(n);
  // Joined in the order they were spawned, whichever finishes first, which keeps verdict i
  // belonging to op i. A single failed join fails the whole batch, so a short verdict list never
  // reaches the intake job.
  for (const auto& task : tasks) {
    auto part = co_await task.join();
    if (!part) co_return Result(std::unexpected(DeliveryError::task_failed()));
    verdicts.insert(verdicts.end(), part->begin(), part->end());
  }
  co_return verdicts;
}

// One verified batch taken in (each op's time checked, then merged) and flushed; without a sync
// state SyncCodec(NotLoaded).
auto intake_batch_job(SharedOps ops, std::shared_ptr<const std::vector<std::uint8_t>> verdicts) {
  // The job indexes the verdicts by op position without a bounds check, so `verdicts` must hold an
  // entry for each op, as verify_batch returns it.
  return [ops = std::move(ops), verdicts = std::move(verdicts)](
             MailState& state, store::Store& store,
             const StoreJobEnv& env) -> std::expected<BatchCounts, DeliveryError> {
    if (!state.sync) return std::unexpected(sync_failure(sync::SyncError::not_loaded()));
    BatchCounts out;
    for (std::size_t i = 0; i < ops->size(); ++i) {
      // A bad signature is not an error of the batch: the op is left out, the others still merge,
      // and only the counts show it.
      if ((*verdicts)[i] == 0) continue;
      const sync::SyncOpRef& op = (*ops)[i];
      auto taken = sync::sync_admit_op(*state.sync, op, env.now);
      // An op that is not admitted is treated the same way, so one such op cannot hold back those
      // after it.
      if (!taken) continue;
      ++out.accepted;
    }
    // Of 10 ops with one bad signature and one not admitted, 8 are accepted and this is false,
    // which later keeps the peer's vector from being merged. For an empty batch 0 equals 0 and it
    // is true.
    out.all_accepted = out.accepted == ops->size();
    // One flush for the whole batch, after the loop. If it fails the job fails, and the caller
    // gets no counts for ops whose storing was not confirmed.
    if (auto flushed = sync::sync_state_flush(store, *state.sync); !flushed) {
      return std::unexpected(sync_failure(std::move(flushed.error())));
    }
    return out;
  };
}

// A copy of this device's vector; none without a sync state.
auto vector_copy_job() {
  // Two levels of result: the outer one is a failure of the job, the empty optional a sync state
  // that is not loaded. The vector is copied so that nothing outside the job refers to the state.
  return
      [](MailState& state, store::Store&,
         const StoreJobEnv&) -> std::expected<std::optional<sync::VersionVector>, DeliveryError> {
        if (!state.sync) return std::optional<sync::VersionVector>{};
        return std::optional<sync::VersionVector>(state.sync->vector);
      };
}

// The own-seen record with `device` at (vector, seen), read and written under the store lock so
// that two runs finishing at once keep both entries. A record that no longer reads is replaced.
auto record_own_seen_job(proto::DeviceId device, sync::VersionVector vector, std::uint64_t seen) {
  return [device, vector = std::move(vector), seen](
             MailState&, store::Store& store,
             const StoreJobEnv&) -> std::expected<std::monostate, DeliveryError> {
    auto read = read_own_seen(store);
    OwnSeenMap map;
    // Starts empty and stays so when the stored record is malformed, in which case the save below
    // writes a record with this device's entry alone. Other devices come back into it as their own
    // runs finish.
    if (read) {
      map = std::move(*read);
    } else if (read.error().kind == MailStoreError::Kind::Store &&
               read.error().store.kind != store::StoreError::Kind::Malformed) {
      // Any other store error stops here, since writing now would replace entries that may still
      // be intact but could not be read.
      return std::unexpected(DeliveryError::mail(std::move(read.error())));
    }
    OwnSeen entry;
    entry.seen = seen;
    entry.stamps.reserve(vector.size());
    for (const auto& [replica, at] : vector) entry.stamps.push_back({replica, at.time, at.counter});
    // Replaces the earlier entry of this device and leaves the entries of the others as they were
    // read.
    map.insert_or_assign(device, std::move(entry));
    if (auto saved = save_own_seen(store, map); !saved) {
      return std::unexpected(DeliveryError::mail(std::move(saved.error())));
    }
    return std::monostate{};
  };
}

DeliveryError dial_failure(const net::NetError& e) {
  if (e.kind == net::NetError::Kind::TimedOut) return DeliveryError{delivery_error::Timeout{}};
  return delivery_error_from(e);
}

}  // namespace

// ---- hooks --------------------------------------------------------------------------------------

rt::awaitable<void> set_own_sync_hooks(DeliveryEngine& engine, OwnSyncHooks hooks) {
  // The hooks are swapped as a whole object and not changed in place. sync_with_peer fetches the
  // pointer for each batch, so a batch already being handled keeps the old hooks and a later one
  // gets the new.
  auto handle = std::make_shared<const OwnSyncHooks>(std::move(hooks));
  co_await engine.own_sync_hooks.set(std::move(handle));
}

void set_own_sync_hooks_blocking(DeliveryEngine& engine, OwnSyncHooks hooks) {
  engine.own_sync_hooks.set_blocking(std::make_shared<const OwnSyncHooks>(std::move(hooks)));
}

// ---- messages -----------------------------------------------------------------------------------

std::expected<sync::SyncMsg, DeliveryError> decode_sync_plaintext(crypto::SecretBytes plaintext) {
  auto decoded = sync::sync_msg_decode(proto::ByteView(plaintext.data(), plaintext.size()));
  // The order matters: clear() sets the size to 0, after which the wipe would cover nothing. The
  // decode result is looked at only after this, so the plaintext is wiped when decoding fails too.
  crypto::wipe(plaintext.data(), plaintext.size());
  plaintext.clear();
  plaintext.shrink_to_fit();
  if (!decoded) return std::unexpected(sync_failure(std::move(decoded.error())));
  return std::move(*decoded);
}

rt::awaitable<std::expected<sync::SyncMsg, DeliveryError>> receive_sync_message(
    EngineHandle engine, SharedPeerDevice peer, proto::SyncEnvelope record) {
  using Result = std::expected<sync::SyncMsg, DeliveryError>;
  // Fetched for every message, because the job below consumes them. session_keys borrows the
  // engine and the peer by reference; this coroutine's own parameters keep both alive while it
  // waits.
  auto keys = co_await session_keys(*engine, *peer);
  if (!keys) co_return Result(std::unexpected(std::move(keys.error())));
  proto::RatchetMessage message = proto::ratchet_message_from_wire(record);
  StoreJobBody<crypto::SecretBytes> body =
      open_peer_message_job(std::move(keys->own), std::move(keys->peer), std::move(message));
  auto opened = co_await engine_job(engine, std::move(body));
  if (!opened) co_return Result(std::unexpected(std::move(opened.error())));
  co_return decode_sync_plaintext(std::move(*opened));
}

rt::awaitable<std::expected<sync::SyncMsg, DeliveryError>> read_sync_message(
    EngineHandle engine, DeliveryStream& stream, SharedPeerDevice peer) {
  using Result = std::expected<sync::SyncMsg, DeliveryError>;
  auto frame = co_await read_delivery_frame(stream);
  if (!frame) co_return Result(std::unexpected(std::move(frame.error())));
  // Only a Sync frame is accepted. The frame has been read off the stream by then, so the caller
  // cannot try it again as another kind.
  auto* y = std::get_if<proto::DeliveryFrame::Sync>(&frame->kind);
  if (y == nullptr)
    co_return Result(std::unexpected(DeliveryError{delivery_error::UnexpectedFrame{}}));
  proto::SyncEnvelope record = std::move(*y->envelope);
  co_return co_await receive_sync_message(std::move(engine), std::move(peer), std::move(record));
}

rt::awaitable<std::expected<void, DeliveryError>> send_sync_message(EngineHandle engine,
                                                                    DeliveryStream& stream,
                                                                    SharedPeerDevice peer,
                                                                    sync::SyncMsg message) {
  using Result = std::expected<void, DeliveryError>;
  // Encoded before the keys are fetched and the sealing job runs, so a message that cannot be
  // encoded fails without using the session.
  auto encoded = sync::sync_msg_encode(message);
  if (!encoded) co_return Result(std::unexpected(sync_failure(std::move(encoded.error()))));
  auto keys = co_await session_keys(*engine, *peer);
  if (!keys) co_return Result(std::unexpected(std::move(keys.error())));
  StoreJobBody<proto::RatchetMessage> body =
      seal_for_peer_job(std::move(keys->own), std::move(keys->peer), std::move(*encoded));
  // The job is over before the frame is written, so a slow peer does not keep a store job waiting
  // on the network.
  auto sealed = co_await engine_job(engine, std::move(body));
  if (!sealed) co_return Result(std::unexpected(std::move(sealed.error())));
  // A failure here comes after sealing but before writing: the peer sees nothing of this message.
  auto record = proto::ratchet_message_to_wire<proto::kSyncCiphertextMax>(*sealed);
  if (!record)
    co_return Result(std::unexpected(DeliveryError{delivery_error::Codec{record.error()}}));
  const proto::DeliveryFrame frame{proto::DeliveryFrame::Sync{std::move(*record)}};
  auto written = co_await write_delivery_frame(stream, frame);
  co_return written;
}

// ---- the jobs of a run --------------------------------------------------------------------------

rt::awaitable<std::expected<sync::SyncMsg, DeliveryError>> sync_prepare(EngineHandle engine) {
  using Result = std::expected<sync::SyncMsg, DeliveryError>;
  auto ctx = engine_job_context(engine);
  auto summary = co_await clock_summary_job(std::move(ctx));
  if (!summary.outcome) co_return Result(std::unexpected(std::move(summary.outcome.error())));
  co_return sync::SyncMsg(sync::msg::Vector{std::move(*summary.outcome)});
}

rt::awaitable<std::expected<std::uint64_t, DeliveryError>> send_missing_ops(
    EngineHandle engine, DeliveryStream& stream, SharedPeerDevice peer,
    sync::VersionVector peer_vector) {
  using Result = std::expected<std::uint64_t, DeliveryError>;
  auto ctx = engine_job_context(engine);
  auto missing = co_await missing_ops_job(std::move(ctx), std::move(peer_vector));
  if (!missing.outcome) co_return Result(std::unexpected(std::move(missing.outcome.error())));
  // Counted before the ops are moved into batches. The result is a number of ops, not of messages.
  const std::uint64_t count = missing.outcome->size();
  // The reader, sync_with_peer, leaves its loop only at a batch whose `last` is set. The batches
  // are sent exactly as sync_msg_chunks gives them and in that order; nothing here sets the mark.
  auto batches = sync::sync_msg_chunks(std::move(*missing.outcome));
  if (!batches) co_return Result(std::unexpected(sync_failure(std::move(batches.error()))));
  for (sync::SyncMsg& batch : *batches) {
    auto sent = co_await send_sync_message(engine, stream, peer, std::move(batch));
    // Batches sent before the failure are not taken back, and the caller gets the error without a
    // count.
    if (!sent) co_return Result(std::unexpected(std::move(sent.error())));
  }
  co_return count;
}

// To be called only once all the ops the vector covers were accepted. Merged earlier, it would
// make this device announce ops it does not hold, and peers would then leave them out of what they
// send.
rt::awaitable<std::expected<void, DeliveryError>> merge_peer_vector(EngineHandle engine,
                                                                    sync::VersionVector vector) {
  auto ctx = engine_job_context(engine);
  auto merged = co_await merge_peer_clock_job(std::move(ctx), std::move(vector));
  co_return std::move(merged.outcome);
}

rt::awaitable<void> finish_own_sync(EngineHandle engine, proto::DeviceId device) {
  // Taken at the end of the run, so the recorded vector includes what the run merged.
  auto copy = co_await engine_job(engine, vector_copy_job());
  const std::uint64_t now = engine_now(*engine);
  {
    auto& links = connection_state(*engine);
    // Held for the one map write and released at the end of the block, before the next co_await. A
    // coroutine may resume on another thread, where this mutex could not be unlocked properly.
    std::lock_guard lock(links.own_last_seen_mutex);
    links.own_last_seen[device] = now;
  }
  // If the copy failed or there is no sync state, only the time in memory is updated. The result
  // of the write is dropped as well, so a completed run is not turned into a failure by its
  // record.
  if (copy && *copy) {
    auto body = record_own_seen_job(device, std::move(**copy), now);
    (void)co_await engine_job(engine, std::move(body));
  }
  // Signalled after both the memory entry and the stored record were dealt with, so whoever wakes
  // on it can read the new time.
  signal_change(*engine);
}

// ---- the intake loop ----------------------------------------------------------------------------

rt::awaitable<std::expected<BatchCounts, DeliveryError>> merge_received_batch(EngineHandle engine,
                                                                              ReceivedBatch batch) {
  // The sender's id in the batch is not used here; the ops and their verdicts are all the intake
  // needs.
  auto body = intake_batch_job(std::move(batch.ops), std::move(batch.verdicts));
  co_return co_await engine_job(std::move(engine), std::move(body));
}

rt::awaitable<std::expected<ExchangeCounts, DeliveryError>> sync_with_peer(EngineHandle engine,
                                                                           DeliveryStream& stream,
                                                                           SharedPeerDevice peer) {
  using Result = std::expected<ExchangeCounts, DeliveryError>;
  ExchangeCounts counts;
  const std::shared_ptr<const SignerKeys> keys = signer_keys(*engine);
  for (;;) {
    auto message = co_await read_sync_message(engine, stream, peer);
    if (!message) co_return Result(std::unexpected(std::move(message.error())));
    auto* batch = std::get_if<sync::msg::Ops>(&*message);
    if (batch == nullptr) {
      co_return Result(std::unexpected(DeliveryError{delivery_error::UnexpectedFrame{}}));
    }
    const bool last = batch->last;
    // One shared, constant list serves the verify slices and the intake, so the ops are not copied
    // between them. `batch->ops` is spent after this.
    const SharedOps ops =
        std::make_shared<const std::vector<sync::SyncOpRef>>(std::move(batch->ops).into_vector());
    const std::uint64_t received = ops->size();
    // An unsigned sum smaller than one of its operands has wrapped, and the count then stays at
    // the maximum: UINT64_MAX - 1 plus 3 wraps to 1, so UINT64_MAX is stored.
    counts.received =
        counts.received + received < counts.received ? UINT64_MAX : counts.received + received;
    auto verdicts = co_await verify_batch(keys, ops);
    if (!verdicts) co_return Result(std::unexpected(std::move(verdicts.error())));
    ReceivedBatch in{peer->device_id, ops,
                     std::make_shared<const std::vector<std::uint8_t>>(std::move(*verdicts))};
    auto hooks = co_await engine->own_sync_hooks.get();
    std::expected<BatchCounts, DeliveryError> taken;
    if (hooks && hooks->applied) {
      // Copied into this coroutine's frame, so the callable, with anything it captured, lives
      // until its awaitable is done.
      AppliedOpsHandler handler = hooks->applied;
      // The handler stands in for merge_received_batch: for this batch nothing is merged here, and
      // the counts it returns are used as they are, including for the decision to merge the peer's
      // vector.
      taken = co_await handler(engine, std::move(in));
    } else {
      taken = co_await merge_received_batch(engine, std::move(in));
    }
    if (!taken) co_return Result(std::unexpected(std::move(taken.error())));
    counts.accepted = counts.accepted + taken->accepted < counts.accepted
                          ? UINT64_MAX
                          : counts.accepted + taken->accepted;
    // Once false it stays false: a later batch taken in full does not make up for an earlier
    // incomplete one.
    counts.all_accepted = counts.all_accepted && taken->all_accepted;
    if (last) break;
  }
  // Sent once, after the last batch, and decided by what was received, not accepted: ops that were
  // all refused still raise the event, while a lone empty batch does not.
  if (counts.received > 0) send_event(*engine, {engine_event::Changed{}});
  co_return counts;
}

// Serves both the opening and the final vector of a run. The two look the same, so only the place
// of the call tells them apart.
rt::awaitable<std::expected<sync::VersionVector, DeliveryError>> receive_vector(
    EngineHandle engine, DeliveryStream& stream, SharedPeerDevice peer) {
  using Result = std::expected<sync::VersionVector, DeliveryError>;
  auto message = co_await read_sync_message(std::move(engine), stream, std::move(peer));
  if (!message) co_return Result(std::unexpected(std::move(message.error())));
  const auto* vector = std::get_if<sync::msg::Vector>(&*message);
  if (vector == nullptr) {
    co_return Result(std::unexpected(DeliveryError{delivery_error::UnexpectedFrame{}}));
  }
  co_return sync::sync_vector_from_list(vector->entries);
}

// ---- the initiating side ------------------------------------------------------------------------

rt::awaitable<std::expected<net::Connection, DeliveryError>> connect_own_device(
    EngineHandle engine, SharedPeerDevice device, std::optional<PeerReach> reach) {
  using Result = std::expected<net::Connection, DeliveryError>;
  // A live connection is used even when no reach was given; the reach matters only for dialling,
  // and without it the call ends in NoDevice.
  if (auto live = live_connection_for(*engine, {device->node_key})) co_return std::move(*live);
  if (!reach) co_return Result(std::unexpected(DeliveryError{delivery_error::NoDevice{}}));
  net::PeerAddr target = dial_target_for(device->node_key, *reach);
  auto dialled = co_await open_connection_timed(engine, std::move(target));
  if (!dialled) co_return Result(std::unexpected(dial_failure(dialled.error())));
  // Registered before it is handed back, so that later lookups for a live connection can find this
  // one instead of dialling again.
  register_connection(engine, *dialled);
  co_return std::move(*dialled);
}

namespace detail {

// A null `error` means the run succeeded. The counts are logged on failure too, so a run that
// broke off in send_ops still shows what it had received.
void log_sync_run(const SyncRunTrace& trace, const DeliveryError* error) {
  const std::string device = proto::id16_to_hex(trace.device);
  const std::string_view side = trace.opened ? "opened" : "answered";
  if (error == nullptr) {
    VANTREL_EVENT(rt::log::Level::Info, kSyncRunLogTarget, "own_sync_run", {"device", device},
                  {"side", side}, {"received", trace.received}, {"accepted", trace.accepted},
                  {"all_accepted", trace.all_accepted}, {"sent", trace.sent}, {"outcome", "ok"});
    return;
  }
  VANTREL_EVENT(rt::log::Level::Info, kSyncRunLogTarget, "own_sync_run", {"device", device},
                {"side", side}, {"received", trace.received}, {"accepted", trace.accepted},
                {"all_accepted", trace.all_accepted}, {"sent", trace.sent}, {"outcome", "failed"},
                {"step", trace.step}, {"error", delivery_error_name(*error)},
                rt::log::code(delivery_error_kind(*error)));
}

}  // namespace detail

namespace {

// The run of `own_sync_pass`, each step named in `trace` as it begins and its counts kept there.
rt::awaitable<std::expected<SyncOutcome, DeliveryError>> open_sync_run(
    EngineHandle engine, proto::DeviceId device, std::optional<PeerReach> reach,
    detail::SyncRunTrace& trace) {
  using Result = std::expected<SyncOutcome, DeliveryError>;
  // 1. The device and a connection to it.
  SharedPeerDevice peer =
      engine->peer_tables ? own_device_by_id(*engine->peer_tables, device) : nullptr;
  // Also the result when the peer tables are not loaded, as the device cannot be looked up then.
  if (!peer) co_return Result(std::unexpected(DeliveryError{delivery_error::NotAContact{}}));
  auto connection = co_await connect_own_device(engine, peer, std::move(reach));
  if (!connection) co_return Result(std::unexpected(std::move(connection.error())));
  // 2. The stream.
  trace.step = "stream";
  auto opened = co_await open_delivery_stream(*engine, std::move(*connection));
  if (!opened) co_return Result(std::unexpected(std::move(opened.error())));
  DeliveryStream stream = std::move(*opened);
  // 3-4. This device's vector.
  trace.step = "send_vector";
  auto own = co_await sync_prepare(engine);
  if (!own) co_return Result(std::unexpected(std::move(own.error())));
  auto announced = co_await send_sync_message(engine, stream, peer, std::move(*own));
  if (!announced) co_return Result(std::unexpected(std::move(announced.error())));
  // 5. The other device's vector.
  trace.step = "receive_vector";
  auto theirs = co_await receive_vector(engine, stream, peer);
  if (!theirs) co_return Result(std::unexpected(std::move(theirs.error())));
  // 6-7. Its ops, then its vector merged when every batch was taken in full.
  trace.step = "receive_ops";
  auto counts = co_await sync_with_peer(engine, stream, peer);
  if (!counts) co_return Result(std::unexpected(std::move(counts.error())));
  // Copied into the trace at once, because a failure in any later step returns without the counts.
  trace.received = counts->received;
  trace.accepted = counts->accepted;
  trace.all_accepted = counts->all_accepted;
  // Suppose the peer's vector puts a replica at time 50 and its op at 47 was refused. Merging
  // would have this device announce 50, and the op at 47 would not be offered again. Without the
  // merge, a later run can still bring it.
  if (counts->all_accepted) {
    trace.step = "merge_vector";
    // Passed as a copy, since the same vector is needed below to work out what the peer lacks.
    auto merged = co_await merge_peer_vector(engine, *theirs);
    if (!merged) co_return Result(std::unexpected(std::move(merged.error())));
  }
  // 8. What it lacks.
  trace.step = "send_ops";
  auto sent = co_await send_missing_ops(engine, stream, peer, std::move(*theirs));
  if (!sent) co_return Result(std::unexpected(std::move(sent.error())));
  trace.sent = *sent;
  // 9. Its final vector, once it applied them.
  trace.step = "final_vector";
  // The contents are not used. Its arrival is what counts: the run is recorded as finished only
  // after the peer has answered the ops sent to it.
  auto last = co_await receive_vector(engine, stream, peer);
  if (!last) co_return Result(std::unexpected(std::move(last.error())));
  (void)net::stream_finish(stream.stream);
  // 10. The run recorded.
  co_await finish_own_sync(engine, device);
  co_return SyncOutcome{counts->received, counts->accepted, counts->all_accepted, *sent};
}

// Whether a failed run shows that the two devices' sessions no longer pair: the other device
// ended the stream at this device's opening vector (it could not open it), or this device could
// not open what the other sent. Two runs opened at once, each on a session just started, can
// leave each device holding the answer to the start the other one gave up; every later message
// then fails to open on the other side, whichever device seals it.
bool sessions_unpaired(const detail::SyncRunTrace& trace, const DeliveryError& e) {
  const bool receiving =
      trace.step == "receive_vector" || trace.step == "receive_ops" || trace.step == "final_vector";
  // A refusal is judged by its code alone, and only in the steps that wait for the peer. The same
  // code while sending, or another code while receiving, leaves the session in place.
  if (const auto* refused = e.get<delivery_error::Refused>()) {
    return receiving && refused->code == 1;  // no session opened the message
  }
  // The end of the stream counts only at the first read after the opening vector. In receive_ops a
  // message from the peer has already been opened, so an ended stream there is taken as a broken
  // connection and returns false.
  return trace.step == "receive_vector" && e.is<delivery_error::StreamEnded>();
}

// Forgets this device's sending session with `peer` (the parked answer and the replay tags
// stay), so that its next message starts a new session the other device takes up.
auto drop_sending_session_job(proto::DeviceId peer) {
  return [peer](MailState&, store::Store& store,
                const StoreJobEnv&) -> std::expected<std::monostate, DeliveryError> {
    auto row = store::store_get_row(store, tables::kSession.name, peer);
    if (!row) return std::unexpected(DeliveryError::storage(std::move(row.error())));
    // No row means there is no sending session to forget, which is a success, so the job can be
    // run twice without harm.
    if (!*row) return std::monostate{};
    // Wipes the copy of the session payload that was loaded into memory; the stored row goes with
    // delete_items below.
    crypto::wipe(std::span<std::uint8_t>((*row)->payload.data(), (*row)->payload.size()));
    const store::ItemId item = (*row)->item;
    if (auto d = store::delete_items(store, std::span<const store::ItemId>(&item, 1)); !d) {
      return std::unexpected(DeliveryError::storage(std::move(d.error())));
    }
    return std::monostate{};
  };
}

}  // namespace

rt::awaitable<std::expected<SyncOutcome, DeliveryError>> own_sync_pass(
    EngineHandle engine, proto::DeviceId device, std::optional<PeerReach> reach) {
  // Lives in this frame and is passed by reference. The run is awaited right here and not spawned,
  // so the trace outlives it.
  detail::SyncRunTrace trace;
  trace.device = device;
  auto r = co_await open_sync_run(engine, device, std::move(reach), trace);
  // One log entry for each pass, written before any session is dropped, so it shows the run's own
  // error and step.
  detail::log_sync_run(trace, r ? nullptr : &r.error());
  if (!r && sessions_unpaired(trace, r.error())) {
    // The next run starts afresh; a failure here leaves the old session, as before.
    (void)co_await engine_job(engine, drop_sending_session_job(device));
  }
  // The run's own result is returned even after the session was dropped. There is no second
  // attempt here; starting another run is up to the caller.
  co_return r;
}

}  // namespace vantrel::mail
