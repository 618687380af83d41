#include "vantrel/mail/delivery/send_pass.hpp"

#include <algorithm>
#include <set>

#include "outbox_envelope_jobs.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/mail/store/archive_notices.hpp"
#include "vantrel/mail/store/sync_jobs.hpp"
#include "vantrel/net/frame_stream.hpp"

namespace vantrel::mail {

rt::awaitable<std::expected<void, DeliveryError>> finish_and_await_end(DeliveryStream& stream) {
  if (auto f = net::stream_finish(stream.stream); !f) {
    co_return std::unexpected(delivery_error_from(f.error()));
  }
  auto answer = co_await read_delivery_frame(stream);
  if (!answer) {
    if (answer.error().is<delivery_error::StreamEnded>())
      co_return std::expected<void, DeliveryError>{};
    co_return std::unexpected(std::move(answer.error()));
  }
  if (const auto* status = std::get_if<proto::DeliveryFrame::Status>(&answer->kind)) {
    co_return std::unexpected(refused(status->code));
  }
  co_return std::unexpected(DeliveryError{delivery_error::UnexpectedFrame{}});
}

rt::awaitable<std::expected<DeliveryStream, DeliveryError>> open_delivery_stream(
    const DeliveryEngine& engine, net::Connection connection) {
  return open_with_timeout(std::move(connection), engine.config.exchange_timeout);
}

rt::awaitable<std::expected<void, DeliveryError>> send_acknowledged(EngineHandle engine,
                                                                    net::Connection connection,
                                                                    proto::DeliveryFrame frame) {
  auto stream = co_await open_delivery_stream(*engine, std::move(connection));
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  auto written = co_await write_delivery_frame(*stream, frame);
  if (!written) co_return std::unexpected(std::move(written.error()));
  auto taken = co_await finish_and_await_end(*stream);
  co_return taken;
}

rt::awaitable<std::expected<void, DeliveryError>> archive_notice_send(
    EngineHandle engine, net::Connection connection, proto::DeviceId device,
    std::vector<QueuedArchiveNotice> notices) {
  for (QueuedArchiveNotice& queued : notices) {
    if (queued.second.peer_device != device) continue;
    proto::DeliveryFrame frame{proto::DeliveryFrame::ArchiveNotice{queued.second.notice}};
    auto taken = co_await send_acknowledged(engine, connection, std::move(frame));
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    auto ctx = engine_job_context(engine);
    auto deleted = co_await delete_archive_notice_out_job(std::move(ctx), queued.first);
    if (!deleted.outcome) co_return std::unexpected(std::move(deleted.outcome.error()));
  }
  co_return std::expected<void, DeliveryError>{};
}

namespace {

const SharedPeerDevice* listed_device(const ContactEntry& contact, const proto::DeviceId& id) {
  for (const SharedPeerDevice& d : contact.devices) {
    if (d->device_id == id) return &d;
  }
  return nullptr;
}

void keep_first(std::optional<DeliveryError>* slot, DeliveryError error) {
  if (slot != nullptr && !*slot) *slot = std::move(error);
}

SendOutcome ended_with(std::optional<DeliveryError> failure) {
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace

// Whether the recipient is still pending and, when it is, the message's envelope (or the error
// of reading it): the message step reads both back to back. Under the locks the job reads an
// envelope kept in its row, or only finds the envelope's file and the key that opens it; a file
// is read, opened and decoded on the same blocking thread once both locks are released (a queued
// message's envelope is written once and only ever removed). A read that fails there (the
// message went meanwhile, its file with it) is made again under the locks, whose answer holds.
// The read's error is answered by `send_one_message` at its envelope step, after the rate check,
// as a job of its own would answer it.
// What goes out is this message's rows and nothing else the job read: the job waits for the
// commit that queued the message (`OutboxEntry::queued_commit`), not for the newest commit of the
// store, so the queueings of other messages (other peers' senders queueing meanwhile) and the
// carried filing of the message before it do not hold the exchange up. The job writes nothing.
StoreJobResult<PendingEnvelope> pending_envelope_blocking(StoreJobContext ctx,
                                                          const Id16& message_id,
                                                          std::uint32_t index) {
  ctx.durable = false;  // the wait for the queueing's commit below stands for the frame's
  QueuedCommit queued;
  // The envelope once the commit that queued it is durable (a failed sync fails the read).
  const auto durable = [&](StoreJobResult<PendingEnvelope> r) {
    if (!r.outcome || !*r.outcome) return r;
    if (auto failed = wait_queued_durable(queued)) r.outcome = std::unexpected(std::move(*failed));
    return r;
  };
  using Found = std::optional<JobResult<LocatedOutboxEnvelope>>;
  auto locate = [&](MailState& state, store::Store& store,
                    const StoreJobEnv&) -> std::expected<Found, DeliveryError> {
    if (!outbox_recipient_pending(state.outbox, message_id, index)) return Found{};
    queued = queued_commit_job(state, store, message_id);
    return Found{locate_outbox_envelope_job(state, store, message_id)};
  };
  auto found = run_store_job_blocking(ctx, locate);
  const auto answer = [&](std::expected<PendingEnvelope, DeliveryError> outcome) {
    return StoreJobResult<PendingEnvelope>{std::move(outcome), found.changed};
  };
  if (!found.outcome) return answer(std::unexpected(std::move(found.outcome.error())));
  if (!*found.outcome) return answer(PendingEnvelope{});
  JobResult<LocatedOutboxEnvelope>& located = **found.outcome;
  if (!located) return answer(PendingEnvelope{std::unexpected(std::move(located.error()))});
  if (auto envelope = read_outbox_envelope_job(std::move(*located))) {
    return durable(answer(PendingEnvelope{std::move(envelope)}));
  }
  auto again = [&](MailState& state, store::Store& store,
                   const StoreJobEnv&) -> std::expected<PendingEnvelope, DeliveryError> {
    if (!outbox_recipient_pending(state.outbox, message_id, index)) return PendingEnvelope{};
    queued = queued_commit_job(state, store, message_id);
    return PendingEnvelope{outbox_envelope_job(state, store, message_id)};
  };
  auto retried = run_store_job_blocking(ctx, again);
  retried.changed = retried.changed || found.changed;
  return durable(std::move(retried));
}

namespace {

rt::awaitable<StoreJobResult<PendingEnvelope>> pending_envelope_job(StoreJobContext ctx,
                                                                    Id16 message_id,
                                                                    std::uint32_t index) {
  auto job = [ctx, message_id, index] { return pending_envelope_blocking(ctx, message_id, index); };
  co_return co_await await_store_frame(std::move(ctx), std::move(job));
}

rt::awaitable<StoreJobResult<std::vector<FanoutItem>>> load_peer_reach_job(EngineHandle engine,
                                                                           std::string peer) {
  auto body = [peer = std::move(peer)](
                  MailState& state, store::Store&,
                  const StoreJobEnv&) -> std::expected<std::vector<FanoutItem>, DeliveryError> {
    return peer_fanout_job(state, peer);
  };
  auto ctx = engine_job_context(engine);
  co_return co_await run_store_job(std::move(ctx), std::move(body));
}

// One receipt or delete request to the device it names: the row goes once the peer took it.
template <class Remove>
rt::awaitable<std::optional<DeliveryError>> send_row(EngineHandle engine, const std::string& peer,
                                                     const ContactEntry& contact,
                                                     const proto::DeviceId& device,
                                                     proto::DeliveryFrame frame,
                                                     store::RowId row_id, Remove remove,
                                                     std::optional<DeliveryError>* failure) {
  auto connection = co_await send_wait_step(engine, peer, contact, device, failure);
  if (!connection) co_return std::nullopt;
  auto taken = co_await send_acknowledged(engine, std::move(*connection), std::move(frame));
  if (!taken) co_return std::move(taken.error());
  auto ctx = engine_job_context(engine);
  auto removed = co_await remove(std::move(ctx), row_id);
  if (!removed.outcome) co_return std::move(removed.outcome.error());
  co_return std::nullopt;
}

}  // namespace

rt::awaitable<std::optional<net::Connection>> send_wait_step(
    EngineHandle engine, std::string peer, ContactEntry contact, proto::DeviceId device,
    std::optional<DeliveryError>* failure) {
  const SharedPeerDevice* found = listed_device(contact, device);
  if (found == nullptr) co_return std::nullopt;
  std::vector<NodeKey> keys{(*found)->node_key};
  auto connection = co_await join_step(engine, std::move(peer), std::move(keys));
  if (!connection) {
    keep_first(failure, std::move(connection.error()));
    co_return std::nullopt;
  }
  co_return std::move(*connection);
}

rt::awaitable<std::optional<net::Connection>> reach_wait_step(EngineHandle engine, std::string peer,
                                                              ContactEntry contact,
                                                              SharedPeerDevice device) {
  auto connection =
      co_await send_wait_step(engine, peer, std::move(contact), device->device_id, nullptr);
  if (connection) co_return connection;
  schedule_retry(*engine, peer, device->device_id, device->node_key);
  // Looked up after the retry is in place: a connection registered later is followed by the
  // accept loop's drop of this retry and its wake of the sender.
  auto live = live_connection_for(*engine, {device->node_key});
  if (!live) co_return std::nullopt;
  drop_retry(*engine, peer, device->device_id);
  co_return live;
}

namespace {

using SentWork = std::set<std::pair<Id16, std::uint32_t>>;

// How many messages go to the first device of a contact before its other devices are sent what
// it took: small enough that a second device trails the first by a few round trips under a steady
// stream, large enough that the reach's reload and settling walk stay a small share of a pass.
constexpr std::size_t kMessagesBetweenReaches = 8;

// The peer's recipients queued and pending that the pass has not taken yet, by queued time.
rt::awaitable<StoreJobResult<std::vector<OutboxWork>>> more_outbox_work_job(EngineHandle engine,
                                                                            std::string peer,
                                                                            const SentWork* taken) {
  auto body = [peer = std::move(peer), taken](
                  MailState& state, store::Store&,
                  const StoreJobEnv&) -> std::expected<std::vector<OutboxWork>, DeliveryError> {
    std::vector<OutboxWork> out;
    for (OutboxWork& work : peer_outbox_work(state.outbox, peer)) {
      if (!taken->contains({work.message_id, work.index})) out.push_back(std::move(work));
    }
    return out;
  };
  co_return co_await run_store_job(engine_job_context(engine), std::move(body));
}

// The contact's devices other than the one a pass's messages go to take what that device has
// taken so far: the last receipt's filing is joined (it records the reach the others are measured
// against), then every device that lacks a delivered message is sent it, with its own retry.
rt::awaitable<SendOutcome> reach_other_devices(EngineHandle engine, std::string peer,
                                               ContactEntry contact, NextEnvelope& ahead) {
  auto filed = co_await join_filing(ahead.filing);
  if (!filed) co_return filed;
  auto reloaded = co_await load_peer_reach_job(engine, peer);
  if (!reloaded.outcome) co_return std::unexpected(std::move(reloaded.outcome.error()));
  co_return co_await reach_devices(std::move(engine), std::move(peer), std::move(contact),
                                   std::move(*reloaded.outcome));
}

// The pass's messages, one after another over `connection` to `device`, then those queued for
// the peer while they went out, until none is left that the pass has not taken: a message queued
// during a pass goes out in it instead of waiting for the next pass's gathering. A message's
// pending check and envelope come from the receipt of the one before it (`ahead`), else from a
// job of its own; `ahead.filing` is the last receipt's filing, left for the caller to join.
// After every `kMessagesBetweenReaches` messages the contact's other devices take their turn, so
// that under a steady stream they are not kept waiting until the queue runs dry.
rt::awaitable<SendOutcome> send_outbox(EngineHandle engine, net::Connection connection,
                                       std::string peer, ContactEntry contact,
                                       SharedPeerDevice device, std::vector<OutboxWork> outbox,
                                       std::vector<proto::DeviceId> current, NextEnvelope& ahead) {
  const bool others =
      std::count_if(contact.devices.begin(), contact.devices.end(), [&](const SharedPeerDevice& d) {
        return d->confirmed && d->device_id != device->device_id;
      }) > 0;
  std::size_t since_reach = 0;
  SentWork taken;
  while (!outbox.empty()) {
    for (const OutboxWork& work : outbox) taken.emplace(work.message_id, work.index);
    for (std::size_t i = 0; i < outbox.size(); ++i) {
      OutboxWork& work = outbox[i];
      std::expected<PendingEnvelope, DeliveryError> pending_read = PendingEnvelope{};
      if (ahead.read && ahead.message_id == work.message_id && ahead.index == work.index) {
        pending_read = std::move(*ahead.read);
      } else {
        // What goes out is this message's rows: the job waits for its queueing's commit alone.
        auto pending =
            co_await pending_envelope_job(engine_job_context(engine), work.message_id, work.index);
        pending_read = std::move(pending.outcome);
      }
      ahead.read.reset();
      if (!pending_read) co_return std::unexpected(std::move(pending_read.error()));
      if (!*pending_read) continue;
      auto admitted = check_send_rate(*engine);
      if (!admitted) co_return std::unexpected(std::move(admitted.error()));
      ahead.follows = i + 1 < outbox.size();
      if (ahead.follows) {
        ahead.message_id = outbox[i + 1].message_id;
        ahead.index = outbox[i + 1].index;
      }
      auto sent = co_await send_one_message(engine, connection, peer, device, std::move(work),
                                            current, std::move(**pending_read), &ahead);
      if (!sent) {
        release_send(*engine, *admitted);
        co_return std::unexpected(std::move(sent.error()));
      }
      if (others && ++since_reach == kMessagesBetweenReaches) {
        since_reach = 0;
        auto reached = co_await reach_other_devices(engine, peer, contact, ahead);
        if (!reached) co_return reached;
      }
    }
    // A contact disabled or held meanwhile gets nothing more: the next pass decides for it.
    const std::optional<ContactEntry> now = label_keyed_lookup(*engine->peer_tables, peer);
    if (!now || now->disabled || now->on_hold) break;
    auto more = co_await more_outbox_work_job(engine, peer, &taken);
    if (!more.outcome) co_return std::unexpected(std::move(more.outcome.error()));
    outbox = std::move(*more.outcome);
  }
  co_return SendOutcome{};
}

}  // namespace

rt::awaitable<SendOutcome> join_filing(rt::TaskHandle<SendOutcome>& filing) {
  if (!filing.valid()) co_return SendOutcome{};
  const rt::TaskHandle<SendOutcome> task = std::move(filing);
  auto joined = co_await task.join();
  if (!joined) co_return std::unexpected(DeliveryError::task_failed());
  co_return std::move(*joined);
}

rt::awaitable<SendOutcome> send_queued(EngineHandle engine, std::string peer) {
  // The queues and whether the card is due, read in one job.
  auto snapshot_ctx = engine_job_context(engine);
  auto snapshot = co_await gather_peer_pending_job(std::move(snapshot_ctx), peer);
  if (!snapshot.outcome) co_return std::unexpected(std::move(snapshot.outcome.error()));
  PeerPending queued = std::move(*snapshot.outcome);
  const bool card_due = queued.card_due;
  if (queued.receipts.empty() && queued.deletes.empty() && queued.archive_notices.empty() &&
      queued.introductions.empty() && queued.fanout.empty() && queued.outbox.empty() && !card_due) {
    co_return SendOutcome{};
  }
  // The contact.
  std::optional<ContactEntry> found = label_keyed_lookup(*engine->peer_tables, peer);
  if (!found) co_return std::unexpected(DeliveryError{delivery_error::NotAContact{}});
  const ContactEntry contact = std::move(*found);
  if (contact.disabled) co_return SendOutcome{};
  std::optional<DeliveryError> first_failure;

  // Receipts.
  for (auto& [row_id, receipt] : queued.receipts) {
    proto::DeliveryFrame frame{proto::DeliveryFrame::Receipt{receipt.receipt}};
    auto failed = co_await send_row(engine, peer, contact, receipt.peer_device, std::move(frame),
                                    row_id, remove_pending_receipt_job, &first_failure);
    if (failed) co_return std::unexpected(std::move(*failed));
  }
  // Delete requests.
  for (auto& [row_id, request] : queued.deletes) {
    proto::DeliveryFrame frame{proto::DeliveryFrame::DeleteRequest{request.request}};
    auto failed = co_await send_row(engine, peer, contact, request.target_device, std::move(frame),
                                    row_id, remove_pending_delete_job, &first_failure);
    if (failed) co_return std::unexpected(std::move(*failed));
  }
  // Archive notices, each to its device; those not delivered are offered again below.
  std::set<store::RowId> sent_notices;
  for (const QueuedArchiveNotice& notice : queued.archive_notices) {
    // A device not reached now is not a failure of the pass: its notice waits for the message
    // connection below or the next pass.
    auto connection =
        co_await send_wait_step(engine, peer, contact, notice.second.peer_device, nullptr);
    if (!connection) continue;
    std::vector<QueuedArchiveNotice> one{notice};
    auto sent = co_await archive_notice_send(engine, std::move(*connection),
                                             notice.second.peer_device, std::move(one));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    sent_notices.insert(notice.first);
  }
  std::vector<QueuedArchiveNotice> remaining_notices;
  for (const QueuedArchiveNotice& notice : queued.archive_notices) {
    if (!sent_notices.contains(notice.first)) remaining_notices.push_back(notice);
  }
  // Introductions.
  {
    auto sent = co_await send_introductions(engine, peer, contact, std::move(queued.introductions),
                                            &first_failure);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  // The card, unless the contact is held; a held contact gets nothing more.
  if (card_due && !contact.on_hold) {
    auto sent = co_await send_contact_card(engine, peer, contact, &first_failure);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  if (contact.on_hold) co_return ended_with(std::move(first_failure));

  // Messages, over one connection to an active device.
  std::vector<FanoutItem> reach = std::move(queued.fanout);
  if (!queued.outbox.empty()) {
    if (auto held = peer_hold_at(*engine, peer)) {
      co_return std::unexpected(DeliveryError{delivery_error::NotBefore{*held}});
    }
    std::vector<NodeKey> keys;
    std::vector<proto::DeviceId> current;
    for (const SharedPeerDevice& d : contact.devices) {
      current.push_back(d->device_id);
      if (d->confirmed) keys.push_back(d->node_key);
    }
    if (keys.empty()) co_return std::unexpected(DeliveryError{delivery_error::NoDevice{}});
    auto connection = co_await join_step(engine, peer, std::move(keys));
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    SharedPeerDevice device =
        device_of_peer(*engine->peer_tables, peer, net::connection_peer_key(*connection));
    if (!device) co_return std::unexpected(DeliveryError{delivery_error::NoDevice{}});
    {
      auto notices = co_await archive_notice_send(engine, *connection, device->device_id,
                                                  std::move(remaining_notices));
      if (!notices) co_return std::unexpected(std::move(notices.error()));
    }
    // Each delivered message's receipt reads the next one's pending check and envelope and
    // leaves its own filing running; the last filing is joined before the pass goes on.
    NextEnvelope ahead;
    auto sent = co_await send_outbox(engine, *connection, peer, contact, device,
                                     std::move(queued.outbox), current, ahead);
    auto filed = co_await join_filing(ahead.filing);
    if (!sent) co_return sent;
    if (!filed) co_return filed;
    auto reloaded = co_await load_peer_reach_job(engine, peer);
    if (!reloaded.outcome) co_return std::unexpected(std::move(reloaded.outcome.error()));
    reach = std::move(*reloaded.outcome);
  }
  // The contact's other devices.
  {
    auto reached = co_await reach_devices(engine, peer, contact, std::move(reach));
    if (!reached) co_return std::unexpected(std::move(reached.error()));
  }
  co_return ended_with(std::move(first_failure));
}

void install_send_pass(DeliveryEngine& engine) {
  set_send_pass(engine, [](EngineHandle e, std::string peer) {
    return send_queued(std::move(e), std::move(peer));
  });
}

}  // namespace vantrel::mail
