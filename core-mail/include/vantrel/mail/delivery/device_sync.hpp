#pragma once
// Keeping the account's own devices in step over the connections that carry mail. Two devices
// run one sync run on one stream: each sends its version vector, each sends the signed ops the
// other lacks in `Ops` batches (the last flagged), and each records when, and up to where, it last
// synchronised with the other. Every sync message is encoded, sealed with the ratchet session
// kept with the other device and carried as one `Sync` frame; the plaintext is held in wiping
// buffers only, so no copy of it outlives its use.
//
// Order of one run (A opens the stream, B answers inside its inbound exchange):
//   A -> B  Vector(A)                      B  <- Vector(A)
//   A <- B  Vector(B), then B's Ops batches   B  -> what A lacks
//   A       applies them; merges Vector(B) when every batch was accepted
//   A -> B  A's Ops batches                B  applies them; merges Vector(A) likewise
//   A <- B  Vector(B) again                B  records the run, asks for a fetch pass for A
//   A       records the run
// An error ends that side's part at once; the other side meets the end of the stream or its
// exchange time-out. Every batch is merged and flushed in its own store job, so a run that
// breaks off keeps what was applied.
//
// The engine is given two callables (`set_own_sync_hooks`): one that applies a received batch
// (the merge and its effect on the mailbox, outbox and contacts belong to the mailbox's sync
// code, `sync/after_apply.hpp`), and one that starts a fetch pass with a device after it ran a
// sync with this one. Without the first a batch is only merged into the log.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/frame_io.hpp"
#include "vantrel/mail/delivery/peer_reach.hpp"
#include "vantrel/mail/delivery/peer_tables.hpp"
#include "vantrel/proto/delivery/ratchet_message.hpp"
#include "vantrel/sync/sync_records.hpp"
#include "vantrel/sync/sync_state.hpp"

namespace vantrel::mail {

// ---- the engine's callables ---------------------------------------------------------------------

// One received batch as it came, with each op's signature check (1 verified under the key of
// the own device it names, 0 not), in batch order.
struct ReceivedBatch {
  proto::DeviceId from{};
  std::shared_ptr<const std::vector<sync::SyncOpRef>> ops;
  std::shared_ptr<const std::vector<std::uint8_t>> verdicts;
};
// What applying a batch reports to the intake loop.
struct BatchCounts {
  std::uint64_t accepted = 0;
  bool all_accepted = true;
  friend bool operator==(const BatchCounts&, const BatchCounts&) = default;
};
// Applies one batch (merge, mailbox, after-apply steps); awaited before the next batch is read.
// Its error ends the run.
using AppliedOpsHandler = std::function<rt::awaitable<std::expected<BatchCounts, DeliveryError>>(
    EngineHandle, ReceivedBatch)>;
// Asks for a fetch pass with an own device; returns at once.
using FetchPassRequest = std::function<void(EngineHandle, proto::DeviceId)>;

struct OwnSyncHooks {
  AppliedOpsHandler applied;
  FetchPassRequest fetch_pass;
};
rt::awaitable<void> set_own_sync_hooks(DeliveryEngine& engine, OwnSyncHooks hooks);
void set_own_sync_hooks_blocking(DeliveryEngine& engine, OwnSyncHooks hooks);

// ---- the jobs of a run --------------------------------------------------------------------------

// Opens one received `Sync` record with the session kept with `peer` (an initial message starts
// one, its replay tag checked) and decodes it. A record no session opens is Refused(1, 0); a
// plaintext that is not a sync message SyncCodec; a store failure Storage.
rt::awaitable<std::expected<sync::SyncMsg, DeliveryError>> receive_sync_message(
    EngineHandle engine, SharedPeerDevice peer, proto::SyncEnvelope record);

// Decodes an opened plaintext and wipes it, decoded or not. SyncCodec when it does not decode.
std::expected<sync::SyncMsg, DeliveryError> decode_sync_plaintext(crypto::SecretBytes plaintext);

// Reads one frame and opens it: any other kind than `Sync` is UnexpectedFrame.
rt::awaitable<std::expected<sync::SyncMsg, DeliveryError>> read_sync_message(EngineHandle engine,
                                                                             DeliveryStream& stream,
                                                                             SharedPeerDevice peer);

// This device's version vector as a `Vector`: at most 256 replicas, those with the newest stamps
// when it knows more, in replica order. SyncCodec(NotLoaded) without a sync state.
rt::awaitable<std::expected<sync::SyncMsg, DeliveryError>> sync_prepare(EngineHandle engine);

// Encodes, seals for `peer` and writes one message as a `Sync` frame. SyncCodec when it does not
// encode, SessionStart or Storage when it cannot be sealed, Codec when the sealed part is over
// the sync frame's 1,044,480 bytes, else the write's error.
rt::awaitable<std::expected<void, DeliveryError>> send_sync_message(EngineHandle engine,
                                                                    DeliveryStream& stream,
                                                                    SharedPeerDevice peer,
                                                                    sync::SyncMsg message);

// Sends every op of the log that `peer_vector` does not cover, by stamp, in `Ops` batches of at
// most 4,096 ops and 983,040 bytes, the last flagged (one empty last batch when nothing is
// missing). SyncCodec(Oversize) before anything is sent for an op over the byte bound; the first
// failed send ends it. The number of ops sent.
rt::awaitable<std::expected<std::uint64_t, DeliveryError>> send_missing_ops(
    EngineHandle engine, DeliveryStream& stream, SharedPeerDevice peer,
    sync::VersionVector peer_vector);

// Raises this device's vector to the peer's (per replica the later stamp); nothing without a sync
// state.
rt::awaitable<std::expected<void, DeliveryError>> merge_peer_vector(EngineHandle engine,
                                                                    sync::VersionVector vector);

// Records the end of a run with `device`: its last-seen time is now, and, with a sync state, its
// own-seen entry becomes this device's vector at now (persisted, the other entries kept). Never
// fails: store failures are dropped. Signals the change watcher.
rt::awaitable<void> finish_own_sync(EngineHandle engine, proto::DeviceId device);

// ---- the intake loop ----------------------------------------------------------------------------

struct ExchangeCounts {
  std::uint64_t received = 0;  // ops in all batches (saturating)
  std::uint64_t accepted = 0;  // ops that verified and were taken into the log
  bool all_accepted = true;    // every op of every batch was accepted
  friend bool operator==(const ExchangeCounts&, const ExchangeCounts&) = default;
};

// Reads `Ops` batches until the one flagged last. Each batch is verified against the signing
// device's key (this device's or an own device's from the peer tables), then handed to the
// engine's handler, which applies it; without one it is merged and flushed in one store job.
// Another message is UnexpectedFrame; a flush failure SyncCodec(Store); batches applied before
// an error stay.
rt::awaitable<std::expected<BatchCounts, DeliveryError>> merge_received_batch(EngineHandle engine,
                                                                              ReceivedBatch batch);
rt::awaitable<std::expected<ExchangeCounts, DeliveryError>> sync_with_peer(EngineHandle engine,
                                                                           DeliveryStream& stream,
                                                                           SharedPeerDevice peer);

// Reads one message that must be a `Vector` (else UnexpectedFrame): per replica the greater
// stamp named.
rt::awaitable<std::expected<sync::VersionVector, DeliveryError>> receive_vector(
    EngineHandle engine, DeliveryStream& stream, SharedPeerDevice peer);

// ---- the initiating side ------------------------------------------------------------------------

struct SyncOutcome {
  std::uint64_t received = 0;
  std::uint64_t accepted = 0;
  bool all_accepted = true;
  std::uint64_t sent = 0;
  friend bool operator==(const SyncOutcome&, const SyncOutcome&) = default;
};

// The own device's live connection, else one dialled to `reach` under the exchange time-out and
// registered: NoDevice without a reach, Timeout, or the transport's error.
rt::awaitable<std::expected<net::Connection, DeliveryError>> connect_own_device(
    EngineHandle engine, SharedPeerDevice device, std::optional<PeerReach> reach);

// One run with the own device `device`: its record from the peer tables (NotAContact when it is
// not an own device, before any dial), a live connection to it or one dialled to `reach` under
// the exchange time-out and registered (NoDevice without a reach, Timeout, Transport), a stream,
// then the run in the order above. The run is recorded (`finish_own_sync`) only once the final
// vector arrived.
rt::awaitable<std::expected<SyncOutcome, DeliveryError>> own_sync_pass(
    EngineHandle engine, proto::DeviceId device, std::optional<PeerReach> reach);

}  // namespace vantrel::mail
