/*
 * Runs one catch-up round with the user's own devices: a sync pass with each listed device, then
 * two fetch passes over those that synced, then an optional proof step. Every step is awaited
 * before the next begins, and an error result is only logged, so one failing device does not keep
 * the others from their turn.
 */
#include "vantrel/mail/delivery/catch_up.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/delivery_error.hpp"
#include "vantrel/mail/delivery/device_sync.hpp"
#include "vantrel/mail/delivery/fetch_pass.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::mail {
rt::awaitable<void> catch_up_own_devices(EngineHandle engine, ProofStep proof_step) {
  const std::vector<proto::DeviceId> devices = own_peer_devices(*engine);
  std::vector<proto::DeviceId> synced;
  for (const proto::DeviceId& device : devices) {
    // Empty for a device that is listed only for its live connection: own_peer_devices accepts
    // either that or a stored reach.
    std::optional<PeerReach> reach = own_device_reach(*engine, device);
    auto r = co_await own_sync_pass(engine, device, std::move(reach));
    if (r) {
      synced.push_back(device);
    } else {
      VANTREL_EVENT(rt::log::Level::Info, kCatchUpLogTarget, "own_sync_failed",
                    rt::log::code(delivery_error_kind(r.error())));
    }
  }
  // The messages first, from every device, so that what is missing arrives quickly; then the
  // attachments. A device whose first stage failed still gets the second.
  for (const proto::DeviceId& device : synced) {
    auto r = co_await fetch_pass(device, engine, true);
    if (!r) {
      VANTREL_EVENT(rt::log::Level::Warn, kCatchUpLogTarget, "own_copy_failed",
                    rt::log::code(delivery_error_kind(r.error())));
    }
  }
  for (const proto::DeviceId& device : synced) {
    auto r = co_await fetch_pass(device, engine, false);
    if (!r) {
      VANTREL_EVENT(rt::log::Level::Warn, kCatchUpLogTarget, "own_copy_failed",
                    rt::log::code(delivery_error_kind(r.error())));
    }
  }
  // An empty ProofStep skips this; otherwise it runs once, after the fetches, even when no device
  // synced.
  if (proof_step) {
    auto r = co_await proof_step();
    if (!r) {
      VANTREL_EVENT(rt::log::Level::Warn, kCatchUpLogTarget, "archive_proof_sync_failed",
                    rt::log::code(r.error()));
    }
  }
}

}  // namespace vantrel::mail
