#pragma once
// Taking over the queued sends of an own device that went away: every other own device's
// fan-out claims in the sync log are weighed against when that device and the autosync hub were
// last seen; a claim taken over has its message sealed and queued here for the same recipients,
// carrying over the devices the other device already reached, and the recipients' senders are
// started.

#include <cstdint>
#include <expected>
#include <optional>

#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/receive_jobs.hpp"
#include "vantrel/mail/store/fanout_claims.hpp"

namespace vantrel::mail {

// How long an own device or the hub counts as present after it was last seen.
inline constexpr std::uint64_t kHandoverSeenSecs = 120;
// A claim of a device not seen for that long is taken over once it is older than this.
inline constexpr std::uint64_t kHandoverClaimAgeSecs = 119;

// What the handover reads of the autosync state: the hub flag and the hub device, when it is
// another own device (`read_hub_flag`, `other_hub_device`).
struct HandoverHub {
  bool hub_flag = false;
  std::optional<proto::DeviceId> other_hub;
};
// The engine's current autosync hub as the handover reads it.
HandoverHub handover_hub(DeliveryEngine& engine);

// The decision for one claim. Never a claim of `own`; with the claiming device seen within
// 120 s only under the hub flag; otherwise under the hub flag, or when the claim is more than
// 119 s old at `now` (0 when its time lies ahead) and the hub was not seen within 120 s.
struct HandoverView {
  proto::DeviceId own{};
  std::uint64_t now = 0;
  bool hub_flag = false;
  bool hub_seen = false;
};
bool handover_takes(const FanoutClaim& claim, bool claimer_seen, const HandoverView& view) noexcept;

// The claimed message as this device holds it (a sent mailbox item with its record and
// attachments), as an engine job; none when it is not held.
rt::awaitable<std::expected<std::optional<HandedOverMessage>, DeliveryError>> load_claimed_message(
    EngineHandle engine, Id16 item);

// One handover round over the engine's current hub (`handover_hub`), or over the one given.
// Failures stay within their claim (a failed listing is an empty list); nothing is reported.
rt::awaitable<void> handover_run(EngineHandle engine);
rt::awaitable<void> handover_run(EngineHandle engine, HandoverHub hub);

}  // namespace vantrel::mail
