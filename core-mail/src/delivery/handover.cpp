#include "vantrel/mail/delivery/handover.hpp"

#include <string>
#include <utility>
#include <vector>

#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/engine_peers.hpp"
#include "vantrel/mail/delivery/fetch_pass.hpp"
#include "vantrel/mail/delivery/index_jobs.hpp"
#include "vantrel/mail/delivery/peer_tables.hpp"
#include "vantrel/mail/delivery/receive.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/mail/store/adopt.hpp"

namespace vantrel::mail {

namespace {

// The message's recipients in list order (to, cc, then the blind copies), each address once
// with the kind of its first list and the keys of the contact's confirmed devices with a
// pre-key; none when one of them is not a contact.
std::optional<std::pair<std::vector<QueuedRecipient>, std::vector<std::vector<PeerDeviceKeys>>>>
handover_recipients(const PeerTables& tables, const proto::MessageRecord& record) {
  std::vector<QueuedRecipient> recipients;
  std::vector<std::vector<PeerDeviceKeys>> devices;
  auto add = [&](const proto::MailParty& party, proto::RecipientKind kind) {
    const std::string address(party.user_id.view());
    auto contact = label_keyed_lookup(tables, address);
    if (!contact) return false;
    for (const QueuedRecipient& r : recipients) {
      if (r.address == address) return true;
    }
    std::vector<PeerDeviceKeys> keys;
    for (const SharedPeerDevice& d : contact->devices) {
      if (!d->confirmed || !d->prekey) continue;
      if (auto k = peer_device_keys_of(*d)) keys.push_back(std::move(*k));
    }
    recipients.push_back(QueuedRecipient{address, {}, static_cast<std::uint8_t>(kind)});
    devices.push_back(std::move(keys));
    return true;
  };
  for (const auto& p : record.content.to) {
    if (!add(p, proto::RecipientKind::Visible)) return std::nullopt;
  }
  for (const auto& p : record.content.cc) {
    if (!add(p, proto::RecipientKind::Visible)) return std::nullopt;
  }
  if (record.bcc) {
    for (const auto& p : *record.bcc) {
      if (!add(p, proto::RecipientKind::Blind)) return std::nullopt;
    }
  }
  return std::pair(std::move(recipients), std::move(devices));
}

std::vector<HandedOverReach> handed_over_reach(const FanoutClaim& claim) {
  std::vector<HandedOverReach> out;
  for (const ReachRecord& r : claim.claims) {
    out.push_back(HandedOverReach{std::string(r.address.view()), r.devices.items()});
  }
  return out;
}

// Steps of one claim that is taken over; any failure ends the claim.
rt::awaitable<void> take_over_claim(EngineHandle engine, FanoutClaim claim) {
  auto loaded = co_await load_claimed_message(engine, claim.item);
  if (!loaded || !*loaded) co_return;
  HandedOverMessage& held = **loaded;
  auto listed = handover_recipients(*engine->peer_tables, held.record);
  if (!listed) co_return;  // a recipient is no contact
  const std::shared_ptr<const ReceiveAccount> account = co_await engine->receive_account.get();
  if (!account) co_return;

  AdoptedHandover in;
  AdoptedMessage& m = in.message;
  m.message_id = claim.item;
  m.content.content = held.record.content;
  m.content.bcc = std::move(held.bcc);
  m.own_address = account->own_address;
  m.recipients = std::move(listed->first);
  m.devices = std::move(listed->second);
  m.queued_at = engine_now(*engine);
  m.expiry_window = engine->config.long_horizon.secs;
  m.own = account->own;
  in.attachment_ids = held.record.attachment_items.items();
  in.attachment_refs = held.record.content.attachments.items();
  in.reach = handed_over_reach(claim);

  StoreJobContext ctx = engine_job_context(engine);
  auto taken = co_await adopt_handed_over_message_job(std::move(ctx), std::move(in));
  if (!taken.outcome || !*taken.outcome) co_return;
  const std::vector<std::string> addresses = std::move(**taken.outcome);
  signal_change(*engine);
  {
    std::vector<proto::Id16> stored{claim.item};
    (void)co_await index_stored_messages(engine, std::move(stored));
  }
  for (const std::string& address : addresses) {
    auto settled = co_await settle_peer_deliveries(engine, address);
    (void)settled;  // the sender settles again after its pass
    if (latest_dial_target(*engine, address)) ensure_sender(engine, address);
  }
}

// The listing first: without claims the autosync state is not read.
rt::awaitable<void> handover_round(EngineHandle engine, std::optional<HandoverHub> given) {
  StoreJobContext ctx = engine_job_context(engine);
  auto listed = co_await handover_scan_job(std::move(ctx));
  if (!listed.outcome || listed.outcome->empty()) co_return;
  const std::vector<FanoutClaim> claims = std::move(*listed.outcome);

  const HandoverHub hub = given ? *given : handover_hub(*engine);
  HandoverView view;
  view.own = engine->own_device;
  view.now = engine_now(*engine);
  view.hub_flag = hub.hub_flag;
  view.hub_seen =
      hub.other_hub && own_device_seen_within(*engine, *hub.other_hub, kHandoverSeenSecs);
  for (const FanoutClaim& claim : claims) {
    const bool seen = own_device_seen_within(*engine, claim.device, kHandoverSeenSecs);
    if (!handover_takes(claim, seen, view)) continue;
    co_await take_over_claim(engine, claim);
  }
}

}  // namespace

HandoverHub handover_hub(DeliveryEngine& engine) {
  return HandoverHub{read_hub_flag(engine), other_hub_device(engine)};
}

bool handover_takes(const FanoutClaim& claim, bool claimer_seen,
                    const HandoverView& view) noexcept {
  if (claim.device == view.own) return false;
  if (claimer_seen) return view.hub_flag;
  const std::uint64_t age = view.now > claim.time ? view.now - claim.time : 0;
  return view.hub_flag || (age > kHandoverClaimAgeSecs && !view.hub_seen);
}

rt::awaitable<std::expected<std::optional<HandedOverMessage>, DeliveryError>> load_claimed_message(
    EngineHandle engine, Id16 item) {
  StoreJobBody<std::optional<HandedOverMessage>> body = handover_sent_message_job(item);
  co_return co_await engine_job(std::move(engine), std::move(body));
}

rt::awaitable<void> handover_run(EngineHandle engine) {
  co_await handover_round(std::move(engine), std::nullopt);
}

rt::awaitable<void> handover_run(EngineHandle engine, HandoverHub hub) {
  co_await handover_round(std::move(engine), hub);
}

}  // namespace vantrel::mail
