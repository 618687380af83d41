// The messages a contact's other devices do not hold yet, device by device, with a retry per
// device that cannot be reached.

#include <algorithm>
#include <utility>

#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/engine_peers.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/mail/store/outbox_progress.hpp"

namespace vantrel::mail {
namespace {

// The recipient's device copies while the message holds its content and the device is not in
// that recipient's reach; none once the device needs nothing more.
rt::awaitable<std::expected<std::optional<std::vector<proto::DeviceCopy>>, DeliveryError>>
reach_still_needed(EngineHandle engine, Id16 message_id, std::uint32_t index,
                   proto::DeviceId device) {
  auto body = [=](MailState& state, store::Store&, const StoreJobEnv&)
      -> std::expected<std::optional<std::vector<proto::DeviceCopy>>, DeliveryError> {
    const auto it = state.outbox.find(message_id);
    if (it == state.outbox.end() || !it->second.record.content_key) return std::nullopt;
    if (device_reached_job(state, message_id, index, device)) return std::nullopt;
    const auto& recipients = it->second.recipients;
    if (index >= recipients.size()) return std::vector<proto::DeviceCopy>{};
    return recipients[index].devices.items();
  };
  co_return co_await engine_job(std::move(engine), std::move(body));
}

// A device that declined the message joins the reach, so it is not sent it again.
rt::awaitable<std::expected<void, DeliveryError>> record_device_declined(EngineHandle engine,
                                                                         Id16 message_id,
                                                                         std::uint32_t index,
                                                                         proto::DeviceId device) {
  auto body = [=](MailState& state, store::Store& store,
                  const StoreJobEnv&) -> std::expected<void, DeliveryError> {
    const proto::DeviceId devices[] = {device};
    auto merged = outbox_merge_reached_devices(state.outbox, store, message_id, index, devices);
    if (!merged) return std::unexpected(DeliveryError::mail(std::move(merged.error())));
    return {};
  };
  co_return co_await engine_job(std::move(engine), std::move(body));
}

}  // namespace

rt::awaitable<SendOutcome> reach_devices(EngineHandle engine, std::string peer,
                                         ContactEntry contact, std::vector<FanoutItem> entries) {
  if (entries.empty()) co_return SendOutcome{};
  std::vector<proto::DeviceId> current;
  for (const SharedPeerDevice& d : contact.devices) current.push_back(d->device_id);
  for (const SharedPeerDevice& device : contact.devices) {
    if (!device->confirmed) continue;
    const proto::DeviceId id = device->device_id;
    std::vector<const FanoutItem*> selected;
    for (const FanoutItem& e : entries) {
      if (std::find(e.reached.begin(), e.reached.end(), id) == e.reached.end()) {
        selected.push_back(&e);
      }
    }
    if (selected.empty()) {
      drop_retry(*engine, peer, id);
      continue;
    }
    if (!retry_due(*engine, peer, id)) continue;
    // An unreachable device gets a retry of its own, not a failure of the pass.
    auto connection = co_await reach_wait_step(engine, peer, contact, device);
    if (!connection) continue;
    bool failed = false;
    for (const FanoutItem* e : selected) {
      auto needed = co_await reach_still_needed(engine, e->message_id, e->index, id);
      if (!needed) co_return std::unexpected(std::move(needed.error()));
      if (!*needed) continue;
      OutboxWork work{e->message_id, e->index, e->kind, std::move(**needed)};
      auto sent =
          co_await send_one_message(engine, *connection, peer, device, std::move(work), current);
      if (sent) continue;
      const auto* refusal = sent.error().get<delivery_error::Refused>();
      if (refusal != nullptr && refusal->code == proto::StatusCode::kRestricted) {
        auto declined = co_await record_device_declined(engine, e->message_id, e->index, id);
        if (!declined) co_return std::unexpected(std::move(declined.error()));
        continue;
      }
      failed = true;
      break;
    }
    if (failed) {
      schedule_retry(*engine, peer, id, device->node_key);
    } else {
      drop_retry(*engine, peer, id);
    }
  }
  auto settled = co_await settle_peer_deliveries(engine, peer);
  co_return settled;
}

}  // namespace vantrel::mail
