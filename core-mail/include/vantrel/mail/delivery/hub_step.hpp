#pragma once
// The hub step, run by the autosync task at its start and then every `handover_interval`: it
// counts in which hours of the week this device is online, keeps this device's hub record and
// publishes it when something changed (at least hourly), asks the hub choice who should be hub,
// takes or gives up the role, tells the engine, catches up on mail while it is hub and marks
// itself ready, and last runs the engine's handover round.

#include <cstdint>
#include <optional>

#include "vantrel/mail/delivery/hub_records.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::mail {

// This device's platform facts, as the session reports them.
struct HubProfile {
  bool costly = false;          // anything but an unrestricted connection
  bool bonus = false;           // the session's bring-up flag, for hub classes 0 to 2
  std::uint8_t power = 0;       // 0 unknown, 1 mains, 2 battery
  std::uint8_t hub_class = 0;   // 0 node, 1 desktop, 2 desktop with a battery, 3 tablet, 4 phone
  std::uint8_t storage = 0;     // free GiB of the data volume, at most 255
  friend bool operator==(const HubProfile&, const HubProfile&) = default;
};

inline constexpr std::uint64_t kHubTickCapSecs = 180;       // a longer gap counts as 3 minutes
inline constexpr std::uint64_t kHubTakeoverSecs = 86'400;   // best-with-switch before a takeover
inline constexpr std::uint64_t kHubReadyCarrySecs = 600;    // a published ready flag carried over
inline constexpr std::uint64_t kHubRepublishSecs = 3'600;   // unchanged records, republished

// The availability histogram and its clock.
struct HubAvailability {
  proto::Bytes hours = proto::Bytes(kHubHours, 0);
  std::uint64_t last_hour = 0;       // the Unix hour being counted
  std::uint64_t online_secs = 0;     // counted for that hour
  std::optional<std::uint64_t> previous_tick;
};

// One tick at `now` (Unix seconds): the time since the previous tick (at most 180 s) counts as
// online; on entering a new hour the counted hour's slot moves a quarter of the way toward its
// share and every slot skipped since is blended with 0.
void hub_availability_tick(HubAvailability& a, std::uint64_t now) noexcept;

// What the step keeps between runs; lives in the autosync task.
struct HubStepState {
  bool loaded = false;
  bool own_hub = false;
  HubAvailability availability;
  std::optional<HubRecord> last_published;
  std::optional<std::uint64_t> takeover_since;
  std::optional<std::uint64_t> hub_since;
};

struct AutosyncTask;  // autosync.hpp

// The step over the task's state; never fails.
rt::awaitable<void> hub_step(AutosyncTask& task);

}  // namespace vantrel::mail
