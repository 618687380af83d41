/*
 * Carries the result of a synced batch from the store out to the rest of the engine. The installed
 * hook calls apply_received_batch, which runs the apply job and then passes its outcome to
 * after_apply; that updates the search index, emits events, wakes senders and settles deliveries.
 * Messages sent from another own device take a longer path: they are turned into adopted messages,
 * filed by a store job, indexed, and then senders are started for peers that can be reached. Most
 * follow-up steps ignore failures, so one that fails does not stop those after it.
 */
#include "vantrel/mail/sync/after_apply.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/engine_peers.hpp"
#include "vantrel/mail/delivery/index_jobs.hpp"
#include "vantrel/mail/delivery/peer_tables.hpp"
#include "vantrel/mail/delivery/receive.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/mail/delivery/status_task.hpp"
#include "vantrel/mail/store/adopt.hpp"

namespace vantrel::mail {

namespace {

// Entries of any other kind are passed over, since the visible recipients are taken from the
// content's to and cc lists.
constexpr std::string_view kBlindCopyKind = "bcc";

// The copy's recipients (to, cc, then its blind copies), each address once with the kind of its
// first list and the keys of the contact's confirmed devices with a pre-key; none when one of
// them is not a contact.
std::optional<AdoptedMessage> adopted_copy(const PeerTables& tables, const SyncedSentCopy& copy) {
  AdoptedMessage m;
  // The lambda cannot return from the enclosing function, so it records an unknown contact here
  // and the flag is tested before anything is returned.
  bool known = true;
  auto add = [&](std::string_view address, proto::RecipientKind kind) {
    auto contact = label_keyed_lookup(tables, address);
    if (!contact) {
      known = false;
      return;
    }
    // The first listing wins: an address in both to and the blind copies stays Visible and gets no
    // second entry.
    for (const QueuedRecipient& r : m.recipients) {
      if (r.address == address) return;
    }
    std::vector<PeerDeviceKeys> keys;
    // Devices without confirmation or pre-key are skipped, as are those whose keys cannot be
    // built. A contact with no usable device still becomes a recipient, with an empty key list.
    for (const SharedPeerDevice& d : contact->devices) {
      if (!d->confirmed || !d->prekey) continue;
      if (auto k = peer_device_keys_of(*d)) keys.push_back(std::move(*k));
    }
    m.recipients.push_back(
        QueuedRecipient{std::string(address), {}, static_cast<std::uint8_t>(kind)});
    // Pushed even when empty, because devices and recipients run in parallel: devices[i] holds the
    // keys for recipients[i].
    m.devices.push_back(std::move(keys));
  };
  for (const auto& p : copy.copy.content.to) add(p.user_id.view(), proto::RecipientKind::Visible);
  for (const auto& p : copy.copy.content.cc) add(p.user_id.view(), proto::RecipientKind::Visible);
  for (const SentCopyEntry& e : copy.copy.entries) {
    if (e.kind != kBlindCopyKind) continue;
    add(e.address, proto::RecipientKind::Blind);
    if (!known) break;
    auto party = proto::MailParty{};
    // An address that does not fit the bounded id rejects the whole copy instead of silently
    // losing one blind recipient.
    auto id = proto::BoundedString<47>::copy(e.address);
    if (!id) {
      known = false;
      break;
    }
    party.user_id = std::move(*id);
    m.content.bcc.push_back(std::move(party));
  }
  if (!known) return std::nullopt;
  m.message_id = copy.message_id;
  m.content.content = copy.copy.content;
  return m;
}

// The addresses that outbound mail waits for, each once, in address order.
StoreJobBody<std::vector<std::string>> peers_with_work_job() {
  return [](MailState& state, store::Store&,
            const StoreJobEnv&) -> std::expected<std::vector<std::string>, DeliveryError> {
    std::vector<std::string> out;
    std::set<std::string, std::less<>> seen;
    (void)find_outbox_work_address(state, [&](std::string_view address) {
      if (seen.emplace(address).second) out.emplace_back(address);
      // Answering false to each address means none is accepted as the match, so the search goes on
      // through the rest; its own result is not needed.
      return false;
    });
    return out;
  };
}

rt::awaitable<void> wake_senders_with_work(EngineHandle engine) {
  auto listed = co_await engine_job(engine, peers_with_work_job());
  if (!listed) co_return;
  for (const std::string& peer : *listed) {
    // All devices of the contact are gathered here, confirmed or not. An address without a contact
    // leaves the list empty and can still qualify through its dial target.
    std::vector<NodeKey> keys;
    if (auto contact = label_keyed_lookup(*engine->peer_tables, peer)) {
      for (const SharedPeerDevice& d : contact->devices) keys.push_back(d->node_key);
    }
    // A sender is started only where there is a live connection or a known dial target; mail for
    // other peers stays in the outbox.
    if (live_connection_for(*engine, keys) || latest_dial_target(*engine, peer)) {
      ensure_sender(engine, peer);
    }
  }
}

// Each copy stands alone: one that cannot be filed is skipped and the loop goes on with the next.
rt::awaitable<void> file_sent_copies(EngineHandle engine, std::vector<SyncedSentCopy> copies) {
  for (const SyncedSentCopy& copy : copies) {
    // Copies with attachments are not adopted, and without peer tables no recipient could be
    // looked up.
    if (!copy.copy.content.attachments.empty() || !engine->peer_tables) continue;
    auto adopted = adopted_copy(*engine->peer_tables, copy);
    if (!adopted) continue;
    const std::shared_ptr<const ReceiveAccount> account = co_await engine->receive_account.get();
    if (!account) continue;
    adopted->own_address = account->own_address;
    adopted->own = account->own;
    // The queue time is this engine's clock at adoption, not the time at which the other device
    // sent the message.
    adopted->queued_at = engine_now(*engine);
    adopted->expiry_window = engine->config.long_horizon.secs;
    auto filed = co_await adopt_synced_message_job(engine_job_context(engine), std::move(*adopted));
    // The first test catches a job that failed, the second one that ran but reports nothing filed.
    // Either way there is nothing to index or send.
    if (!filed.outcome || !*filed.outcome) continue;
    signal_change(*engine);
    {
      std::vector<proto::Id16> stored{copy.message_id};
      (void)co_await index_stored_messages(engine, std::move(stored));
    }
    // This must follow the adoption job, because the peers to wake are read from the outbox.
    co_await wake_senders_with_work(engine);
  }
}

}  // namespace

// Takes the outcome by value and moves parts out of it as it goes, so a moved part must not be
// read by a later step.
rt::awaitable<void> after_apply(EngineHandle engine, proto::DeviceId from,
                                SyncApplyOutcome outcome) {
  (void)from;
  // 1.
  if (!outcome.removed_ids.empty()) {
    // The result is dropped on purpose of order: the remaining steps run whether or not this one
    // succeeds.
    auto applied = co_await engine_apply(engine, outcome.removed_ids, kRemovedOnOwnDevice);
    (void)applied;
  }
  // The items the ops made or rebuilt here are written into the search index like received mail
  // (their documents follow the mailbox as it is now).
  if (!outcome.changed_ids.empty()) {
    std::vector<Id16> stored = outcome.changed_ids;
    (void)co_await index_stored_messages(engine, std::move(stored));
  }
  // 2.
  for (SyncedStatusEvent& e : outcome.status_events) {
    send_event(*engine, EngineEvent{engine_event::Status{std::move(e.address), std::move(e.status),
                                                         e.message_id}});
  }
  // Moving strings out of the events did not change the list's length, so the test still holds.
  // One signal covers them all.
  if (!outcome.status_events.empty()) signal_change(*engine);
  for (const std::string& address : outcome.retried_addresses) (void)ensure_sender(engine, address);
  // 3.
  if (outcome.contacts_changed) co_await peer_status_update(engine);
  // 4.
  if (outcome.app_data_changed) send_event(*engine, EngineEvent{engine_event::AppDataChanged{}});
  // 5.
  if (outcome.account_deleted) {
    send_event(*engine,
               EngineEvent{engine_event::AccountDeleted{std::move(*outcome.account_deleted)}});
  }
  // 6.
  if (!outcome.sent_copies.empty())
    co_await file_sent_copies(engine, std::move(outcome.sent_copies));
  // 7.
  if (outcome.hub_changed) send_event(*engine, EngineEvent{engine_event::HubChanged{}});
  // 8.
  std::sort(outcome.reach_addresses.begin(), outcome.reach_addresses.end());
  // Peers are settled one at a time in address order, each awaited before the next begins, and a
  // single signal follows the last.
  for (const std::string& address : outcome.reach_addresses) {
    auto settled = co_await settle_peer_deliveries(engine, address);
    (void)settled;
  }
  if (!outcome.reach_addresses.empty()) signal_change(*engine);
  // 9.
  if (outcome.reach_for_unknown_message) {
    send_event(*engine, EngineEvent{engine_event::ReachForUnknownMessage{}});
  }
}

rt::awaitable<std::expected<BatchCounts, DeliveryError>> apply_received_batch(EngineHandle engine,
                                                                              ReceivedBatch batch) {
  using Result = std::expected<BatchCounts, DeliveryError>;
  auto applied = co_await engine_job(engine, apply_synced_ops_job(batch.ops, batch.verdicts));
  // A failed job returns before after_apply, so no event is sent for it.
  if (!applied) co_return Result(std::unexpected(std::move(applied.error())));
  // The counts are copied out first because the next statement moves the outcome away.
  const BatchCounts counts{applied->accepted_count, applied->all_accepted};
  co_await after_apply(std::move(engine), batch.from, std::move(*applied));
  co_return counts;
}

namespace {

// Starts from a copy of the current hooks and replaces only the applied one, so the others
// survive; with none installed it starts from the defaults.
OwnSyncHooks with_sync_apply(std::shared_ptr<const OwnSyncHooks> current) {
  OwnSyncHooks hooks = current ? *current : OwnSyncHooks{};
  // The lambda captures nothing and is handed the engine on each call, so a hook stored in the
  // engine does not keep that engine alive.
  hooks.applied = [](EngineHandle engine, ReceivedBatch batch) {
    return apply_received_batch(std::move(engine), std::move(batch));
  };
  return hooks;
}

}  // namespace

rt::awaitable<void> install_sync_apply(EngineHandle engine) {
  auto current = co_await engine->own_sync_hooks.get();
  co_await set_own_sync_hooks(*engine, with_sync_apply(std::move(current)));
}

// The same installation for callers that are not coroutines; it blocks the calling thread.
void install_sync_apply_blocking(const EngineHandle& engine) {
  set_own_sync_hooks_blocking(*engine, with_sync_apply(engine->own_sync_hooks.get_blocking()));
}

}  // namespace vantrel::mail
