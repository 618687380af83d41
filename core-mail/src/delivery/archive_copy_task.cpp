#include "vantrel/mail/delivery/archive_copy_task.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vantrel/crypto/org/archive.hpp"
#include "vantrel/mail/delivery/archive_gate.hpp"
#include "vantrel/mail/delivery/backoff.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/delivery_loop.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/peer_admission.hpp"
#include "vantrel/mail/delivery/peer_tables.hpp"
#include "vantrel/mail/delivery/receive_jobs.hpp"
#include "vantrel/mail/delivery/sender_tables.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/net/frame_stream.hpp"
#include "vantrel/runtime/select.hpp"
#include "vantrel/runtime/time.hpp"

namespace vantrel::mail {

namespace {

using Pass = std::expected<void, DeliveryError>;

DeliveryError transport_failure(const net::NetError& e) { return delivery_error_from(e); }

DeliveryError no_node_key() {
  return delivery_error_from(net::NetError::protocol("archive node key does not parse"));
}

void drop_link(DeliveryEngine& engine) {
  std::optional<net::Connection> old;
  {
    std::lock_guard lock(engine.loop->archive_link_mutex);
    old = std::exchange(engine.loop->archive_link, std::nullopt);
  }
}

std::optional<net::Connection> cached_link(DeliveryEngine& engine) {
  std::lock_guard lock(engine.loop->archive_link_mutex);
  auto& link = engine.loop->archive_link;
  if (link && *link && !net::connection_close_state(*link)) return link;
  return std::nullopt;
}

PeerReach reach_of(const proto::PeerEndpoint& e) {
  PeerReach r;
  r.direct = e.direct_addresses.items();
  if (e.relay_url) r.relay = std::string(e.relay_url->view());
  r.address_hint = e.ip_address;
  return r;
}

// The proof as a one-frame request on a bare connection: taken when the node closes with code 4.
// Both steps run under the exchange deadline.
rt::awaitable<Pass> present_proof(const EngineHandle& engine, const net::PeerAddr& target,
                                  proto::Bytes proof) {
  const auto window = to_chrono(engine->config.exchange_timeout);
  auto dial = net::connect_peer(*engine->endpoint, target);
  net::NetResult<net::quic::Connection> bare = std::unexpected(net::NetError{});
  if (window) {
    auto r = co_await rt::with_timeout(std::move(dial), *window);
    if (!r) co_return std::unexpected(DeliveryError{delivery_error::Timeout{}});
    bare = std::move(*r);
  } else {
    bare = co_await std::move(dial);
  }
  if (!bare) co_return std::unexpected(transport_failure(bare.error()));
  auto closing = net::await_peer_close(*bare, std::move(proof), std::nullopt);
  net::Timed<net::Done> closed = net::TimedOut{};
  if (window) {
    auto r = co_await rt::with_timeout(std::move(closing), *window);
    if (r) closed = std::move(*r);
  } else {
    closed = co_await std::move(closing);
  }
  if (closed.timed_out()) {
    bare->close(0);
    co_return std::unexpected(DeliveryError{delivery_error::Timeout{}});
  }
  if (closed.failed()) co_return std::unexpected(transport_failure(closed.error()));
  co_return Pass{};
}

// The cached connection while it is open, else a dial: the node's key recorded, one open, and
// after a failure the proof presented and up to five more opens 250 ms apart.
rt::awaitable<std::expected<net::Connection, DeliveryError>> archive_link(
    const EngineHandle& engine, const ArchiveBinding& binding) {
  if (auto link = cached_link(*engine)) co_return std::move(*link);
  if (!engine->endpoint) {
    co_return std::unexpected(transport_failure(net::NetError::of(net::NetError::Kind::Config)));
  }
  const auto key = crypto::archive_node_key(binding.settings.node);
  if (!key) co_return std::unexpected(no_node_key());
  const NodeKey node = node_key_of(*key);
  set_archive_node(*engine->peer_tables, node);
  const net::PeerAddr target = dial_target_for(node, reach_of(binding.settings.node.reach));

  auto opened = co_await open_connection_timed(engine, target);
  if (!opened) {
    if (!binding.proof) co_return std::unexpected(transport_failure(opened.error()));
    auto proof = proto::encode_archive_proof_row(*binding.proof, proto::kArchiveProofLabel);
    if (!proof) {
      co_return std::unexpected(
          transport_failure(net::NetError::of_wire(proto::ProtoError::encode())));
    }
    if (auto presented = co_await present_proof(engine, target, std::move(*proof)); !presented) {
      co_return std::unexpected(std::move(presented.error()));
    }
    for (std::size_t i = 0; i < kArchiveOpensAfterProof; ++i) {
      if (i > 0) co_await rt::sleep(kArchiveReopenPause);
      opened = co_await open_connection_timed(engine, target);
      if (opened) break;
    }
    if (!opened) co_return std::unexpected(transport_failure(opened.error()));
  }
  {
    std::optional<net::Connection> old;
    std::lock_guard lock(engine->loop->archive_link_mutex);
    old = std::exchange(engine->loop->archive_link, *opened);
  }
  co_return std::move(*opened);
}

// Each piece goes out from the bytes as they lie, never copied into a frame of its own.
rt::awaitable<Pass> send_archive_chunks(DeliveryStream& stream, proto::ByteView bytes) {
  for (std::size_t at = 0; at < bytes.size(); at += proto::kArchiveChunkMaxLen) {
    const std::size_t n = std::min(proto::kArchiveChunkMaxLen, bytes.size() - at);
    if (auto w = co_await send_archive_chunk(stream, bytes.subspan(at, n)); !w) co_return w;
  }
  co_return Pass{};
}

// Blob by blob the chunks are those of the whole content.
static_assert(kArchiveBlobSize % proto::kArchiveChunkMaxLen == 0);

// A copy read blob by blob: `Copy`, then each blob's chunks, the next blob read by a store job of
// its own while the one before it goes out. A blob that cannot be read ends the pass with its
// error; the node never acknowledges the part sent.
rt::awaitable<Pass> send_blobwise(const EngineHandle& engine, DeliveryStream& stream,
                                  const ArchiveCopy& copy) {
  const proto::ArchiveFrame first{proto::ArchiveCopyFrame{copy.header}};
  if (auto w = co_await send_archive_frame(stream, first); !w) co_return w;
  const std::size_t blobs = copy.blob_ids.size();
  auto read = [&engine, &copy](std::size_t i) {
    return rt::spawn("archive-blob", engine_job(engine, load_archive_blob_job(copy, i)));
  };
  rt::TaskHandle<std::expected<crypto::SecretBytes, DeliveryError>> next;
  if (blobs > 0) next = read(0);
  for (std::size_t i = 0; i < blobs; ++i) {
    auto blob = co_await next.join();
    if (!blob) co_return std::unexpected(DeliveryError::task_failed());
    if (!*blob) co_return std::unexpected(std::move(blob->error()));
    if (i + 1 < blobs) next = read(i + 1);
    if (auto w = co_await send_archive_chunks(stream, **blob); !w) co_return w;
  }
  co_return Pass{};
}

// One copy on one new stream: sent, answered, the answer checked.
rt::awaitable<Pass> copy_on(const EngineHandle& engine, net::Connection link,
                            const ArchiveBinding& binding, const LoadedArchiveCopy& loaded) {
  auto opened = co_await open_with_timeout(std::move(link), engine->config.exchange_timeout);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  DeliveryStream stream = std::move(*opened);
  Pass sent;
  if (loaded.blobwise) {
    sent = co_await send_blobwise(engine, stream, loaded.copy);
  } else {
    sent = co_await send_archive_copy(stream, loaded.copy.header, loaded.sealed);
  }
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto ack = co_await await_archive_ack(stream, binding.settings.node, loaded.copy.header);
  if (!ack) co_return std::unexpected(std::move(ack.error()));
  co_return Pass{};
}

// Takes `seq` off the queue when it still holds the copy `copy_id`; answers the entry taken.
std::optional<QueuedArchiveCopy> dequeue(DeliveryEngine& engine, std::uint64_t seq,
                                         const proto::Id16& copy_id) {
  const std::lock_guard lock(engine.archive_queue->mutex);
  auto& entries = engine.archive_queue->entries;
  const auto it = entries.find(seq);
  if (it == entries.end() || it->second.copy_id != copy_id) return std::nullopt;
  QueuedArchiveCopy taken = it->second;
  entries.erase(it);
  return taken;
}

// Under the task state's lock at the end of a pass: the attempts and retry deadline, then
// whether another pass runs (true) or the task ends (running cleared).
bool end_of_pass(DeliveryEngine& engine, bool ok) {
  const std::uint64_t r = ok ? 0 : engine_random_u64(engine);
  auto& l = *engine.loop;
  std::lock_guard lock(l.archive_mutex);
  if (ok) {
    l.archive.attempts = 0;
    l.archive.retry_at.reset();
  } else {
    const Duration delay =
        jittered_backoff(l.archive.attempts, engine.config.retry_base, engine.config.retry_cap, r);
    l.archive.retry_at = instant_after(rt::now(), delay);
    if (l.archive.attempts < std::numeric_limits<std::uint32_t>::max()) ++l.archive.attempts;
  }
  if (l.archive.rerun) {
    l.archive.rerun = false;
    return true;
  }
  l.archive.running = false;
  return false;
}

// Clears `running` when the task ends without reaching its end (aborted with the runtime).
struct RunningGuard {
  DeliveryEngine* engine;
  bool armed = true;
  ~RunningGuard() {
    if (!armed) return;
    std::lock_guard lock(engine->loop->archive_mutex);
    engine->loop->archive.running = false;
  }
};

}  // namespace

rt::awaitable<std::expected<void, DeliveryError>> send_archive_copy(
    DeliveryStream& stream, const proto::ArchiveCopy& header, proto::ByteView sealed) {
  // Frames are named before they are awaited on: a temporary in an awaited expression is not
  // safe with this compiler.
  const proto::ArchiveFrame first{proto::ArchiveCopyFrame{header}};
  if (auto w = co_await send_archive_frame(stream, first); !w) co_return w;
  co_return co_await send_archive_chunks(stream, sealed);
}

rt::awaitable<std::expected<proto::ArchiveAck, DeliveryError>> await_archive_ack(
    DeliveryStream& stream, const proto::ArchiveNodeCard& card, const proto::ArchiveCopy& header) {
  auto reply = co_await recv_archive_frame(stream);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto* ack = std::get_if<proto::ArchiveAckFrame>(&reply->kind)) {
    if (!crypto::verify_archive_ack(ack->ack, card, header)) {
      co_return std::unexpected(DeliveryError{delivery_error::BadReceipt{}});
    }
    co_return std::move(ack->ack);
  }
  if (auto* refusal = std::get_if<proto::ArchiveRefusalFrame>(&reply->kind)) {
    co_return std::unexpected(DeliveryError{delivery_error::Refused{refusal->reason.value, 0}});
  }
  co_return std::unexpected(DeliveryError::unexpected_frame());
}

rt::awaitable<std::expected<void, DeliveryError>> archive_copy_pass(EngineHandle engine) {
  const std::shared_ptr<const ArchiveBinding> binding = co_await engine->archive_binding.get();
  if (!binding) co_return Pass{};
  std::vector<QueuedArchiveCopy> snapshot;
  {
    const std::lock_guard lock(engine->archive_queue->mutex);
    snapshot.reserve(engine->archive_queue->entries.size());
    for (const auto& [seq, entry] : engine->archive_queue->entries) snapshot.push_back(entry);
  }
  // The copies are read a batch per store job and the batch's acknowledged ones confirmed in one
  // transaction, once its last copy is acknowledged or the pass fails on one of them.
  for (std::size_t next = 0; next < snapshot.size();) {
    std::vector<proto::Id16> ids;
    for (std::size_t i = next; i < snapshot.size() && ids.size() < kArchiveLoadBatch; ++i) {
      ids.push_back(snapshot[i].copy_id);
    }
    auto load = load_archive_copies_job(std::move(ids), kArchiveLoadBatchBytes);
    auto batch = co_await engine_job(engine, std::move(load));
    if (!batch) co_return std::unexpected(std::move(batch.error()));
    const std::span<const QueuedArchiveCopy> entries(snapshot.data() + next, batch->size());
    next += batch->size();
    std::vector<const QueuedArchiveCopy*> acked;
    Pass failed;
    for (std::size_t i = 0; i < entries.size() && failed; ++i) {
      const QueuedArchiveCopy& entry = entries[i];
      const auto& loaded = (*batch)[i];
      if (!loaded) {
        dequeue(*engine, entry.seq, entry.copy_id);
        continue;
      }
      if (loaded->copy.header.org_id != binding->settings.org_id) continue;
      auto link = co_await archive_link(engine, *binding);
      if (!link) {
        drop_link(*engine);
        failed = std::unexpected(std::move(link.error()));
        break;
      }
      if (auto copied = co_await copy_on(engine, std::move(*link), *binding, *loaded); !copied) {
        drop_link(*engine);
        failed = std::move(copied);
        break;
      }
      acked.push_back(&entry);
    }
    batch->clear();
    if (!acked.empty()) {
      std::vector<proto::Id16> confirmed_ids;
      confirmed_ids.reserve(acked.size());
      for (const QueuedArchiveCopy* e : acked) confirmed_ids.push_back(e->copy_id);
      auto confirm = confirm_archive_copies_job(std::move(confirmed_ids), engine_now(*engine));
      auto confirmed = co_await engine_job(engine, std::move(confirm));
      if (!confirmed) co_return std::unexpected(std::move(confirmed.error()));
      for (const QueuedArchiveCopy* e : acked) {
        if (auto taken = dequeue(*engine, e->seq, e->copy_id)) {
          send_event(*engine,
                     EngineEvent{engine_event::ArchiveCopied{taken->message_id, taken->seq}});
        }
      }
    }
    if (!failed) co_return failed;
  }
  co_return Pass{};
}

rt::awaitable<void> archive_copy_task(EngineHandle engine) {
  RunningGuard guard{engine.get()};
  for (;;) {
    bool ok = false;
    try {
      ok = (co_await archive_copy_pass(engine)).has_value();
    } catch (const rt::TaskAborted&) {
      throw;
    } catch (...) {
      // Counted as a failed pass: the queue and the stored copies are unchanged.
    }
    if (!end_of_pass(*engine, ok)) break;
  }
  guard.armed = false;
  wake_delivery_loop(*engine);
}

void archive_state_reset(DeliveryEngine& engine) {
  const EngineHandle handle = engine.weak_from_this().lock();
  const auto runtime = rt::Handle::current();
  auto& l = *engine.loop;
  std::lock_guard lock(l.archive_mutex);
  if (l.archive.running) {
    l.archive.rerun = true;
    return;
  }
  if (!handle || !runtime) return;
  l.archive.running = true;
  l.archive.rerun = false;
  l.archive.retry_at.reset();
  // Spawned under the lock: a request that comes before the task's first pass ends finds it
  // running and asks for one more.
  runtime->spawn("archive-copy", archive_copy_task(handle));
}

ArchiveCopyStatus archive_copy_status(DeliveryEngine& engine) {
  auto& l = *engine.loop;
  std::lock_guard lock(l.archive_mutex);
  return {l.archive.running, l.archive.attempts, l.archive.retry_at};
}

rt::awaitable<std::expected<std::size_t, DeliveryError>> archive_queue_restore(
    EngineHandle engine) {
  auto body = [](MailState&, store::Store& store, const StoreJobEnv&)
      -> std::expected<std::map<std::uint64_t, QueuedArchiveCopy>, DeliveryError> {
    auto r = list_archive_copies(store);
    if (!r) return std::unexpected(DeliveryError::mail(std::move(r.error())));
    return std::move(*r);
  };
  auto listed = co_await engine_job(engine, std::move(body));
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  const std::size_t n = listed->size();
  {
    const std::lock_guard lock(engine->archive_queue->mutex);
    for (auto& [seq, entry] : *listed) {
      engine->archive_queue->entries.insert_or_assign(seq, std::move(entry));
    }
  }
  archive_state_reset(*engine);
  co_return n;
}

}  // namespace vantrel::mail
