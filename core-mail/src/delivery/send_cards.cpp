// The own contact card to every active device of a contact, and the contact's pending
// introductions.

#include <algorithm>
#include <utility>

#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"

namespace vantrel::mail {
namespace {

bool holds_device(const std::vector<Id16>& devices, const proto::DeviceId& id) {
  return std::find(devices.begin(), devices.end(), id) != devices.end();
}

}  // namespace

// Works from a pending row that lists the devices already served, so a later call goes on where
// this one stopped. The return value carries storage, stream and write errors. A device that is
// busy goes into failure instead, and the call still ends well with the row kept for that device.
rt::awaitable<SendOutcome> send_contact_card(EngineHandle engine, std::string peer,
                                             ContactEntry contact,
                                             std::optional<DeliveryError>* failure) {
  // The row and the own card.
  auto load_ctx = engine_job_context(engine);
  auto loaded = co_await load_card_for_target_job(std::move(load_ctx), peer);
  if (!loaded.outcome) co_return std::unexpected(std::move(loaded.outcome.error()));
  // Nothing is loaded for this peer, so there is nothing to send and the call succeeds.
  if (!*loaded.outcome) co_return SendOutcome{};
  CardForTarget pending = std::move(**loaded.outcome);
  // Devices the contact no longer lists are dropped first, so stale ids cannot fill the row.
  std::vector<Id16> served;
  for (const Id16& id : pending.target.devices) {
    // The test looks at the contact's list without the confirmed flag, so a served device that is
    // listed but unconfirmed keeps its place. Repeated ids collapse into one.
    const bool listed = std::any_of(contact.devices.begin(), contact.devices.end(),
                                    [&](const SharedPeerDevice& d) { return d->device_id == id; });
    if (listed && !holds_device(served, id)) served.push_back(id);
  }
  // One stream per active device still missing; only a clean end serves it.
  const proto::DeliveryFrame frame{proto::DeliveryFrame::ContactCard{pending.card}};
  for (const SharedPeerDevice& device : contact.devices) {
    // Unconfirmed devices are passed over here and also left out of the completeness test below.
    // The two conditions must agree, or the row would wait for a device that no pass sends to.
    if (!device->confirmed || holds_device(served, device->device_id)) continue;
    // The key list holds this one device, because the card has to reach each device itself and a
    // connection to another device of the contact would not do.
    std::vector<NodeKey> keys{device->node_key};
    auto connection = co_await join_step(engine, peer, std::move(keys));
    // A device that can't be joined is left out of served. That makes complete false, so the row
    // survives for another pass.
    if (!connection) continue;
    auto stream = co_await open_delivery_stream(*engine, std::move(*connection));
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    auto written = co_await write_delivery_frame(*stream, frame);
    // Returning here skips finish_card_target_job, so the stored row keeps the device list it had
    // before this call.
    if (!written) co_return std::unexpected(std::move(written.error()));
    auto taken = co_await finish_and_await_end(*stream);
    if (taken) {
      // The cap keeps served within what the BoundedList below accepts, since value() on a list
      // that is too long would throw.
      if (served.size() < proto::kCardTargetMaxDevices) served.push_back(device->device_id);
      continue;
    }
    const auto* refusal = taken.error().get<delivery_error::Refused>();
    // Just the first busy refusal is kept, and an error already in failure is not overwritten.
    // After a refusal with another code the loop goes on too, with the device still unserved.
    if (refusal != nullptr && refusal->code == proto::StatusCode::kBusy && !*failure) {
      *failure = std::move(taken.error());
    }
  }
  // Deleted once every active device has it, else written with the devices served.
  const bool complete =
      std::all_of(contact.devices.begin(), contact.devices.end(), [&](const SharedPeerDevice& d) {
        // Take A confirmed and served, B confirmed but unreachable, and C unconfirmed: B makes the
        // result false and the row is written back with A. Once B is served the result is true,
        // whatever C's state.
        return !d->confirmed || holds_device(served, d->device_id);
      });
  pending.target.devices =
      proto::BoundedList<Id16, proto::kCardTargetMaxDevices>::from(std::move(served)).value();
  auto finish_ctx = engine_job_context(engine);
  // The row is settled by its row_id in one job, after the last stream has ended, so no store job
  // spans the network waits.
  auto finished = co_await finish_card_target_job(std::move(finish_ctx), pending.row_id, complete,
                                                  std::move(pending.target));
  if (!finished.outcome) co_return std::unexpected(std::move(finished.outcome.error()));
  co_return SendOutcome{};
}

// Sends the rows one after another over a single connection and removes each once it is
// acknowledged. An error at the third row therefore leaves the first two removed, and the third
// and later ones pending.
rt::awaitable<SendOutcome> send_introductions(EngineHandle engine, std::string peer,
                                              ContactEntry contact,
                                              PendingRows<proto::PendingIntroduction> introductions,
                                              std::optional<DeliveryError>* failure) {
  if (introductions.empty()) co_return SendOutcome{};
  // Any listed device takes them, whatever its flag.
  std::vector<NodeKey> keys;
  for (const SharedPeerDevice& d : contact.devices) keys.push_back(d->node_key);
  auto connection = co_await join_step(engine, peer, std::move(keys));
  if (!connection) {
    // No connection is not an error of the pass: it is noted in failure unless one is there
    // already, and every row stays pending.
    if (!*failure) *failure = std::move(connection.error());
    co_return SendOutcome{};
  }
  for (auto& [row_id, introduction] : introductions) {
    proto::DeliveryFrame frame{proto::DeliveryFrame::IntroducedCard{introduction.record}};
    auto taken = co_await send_acknowledged(engine, *connection, std::move(frame));
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    auto ctx = engine_job_context(engine);
    // Removal comes after the acknowledgement. In the reverse order, a send that failed would lose
    // the introduction.
    auto removed = co_await remove_pending_introduction_job(std::move(ctx), row_id);
    if (!removed.outcome) co_return std::unexpected(std::move(removed.outcome.error()));
  }
  co_return SendOutcome{};
}

}  // namespace vantrel::mail
