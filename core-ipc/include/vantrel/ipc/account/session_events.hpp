#pragma once
// The payload of "contact_presence_changed".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "vantrel/ipc/json/describe.hpp"

namespace vantrel::ipc {

struct PresenceChangedEvent {
  std::string user_id;
  std::string state;  // "online", "offline" or "unknown"
  std::optional<std::uint64_t> last_seen;
  friend bool operator==(const PresenceChangedEvent&, const PresenceChangedEvent&) = default;
};

// The presence byte as the interface names it: 0 online, 1 offline, any other unknown.
constexpr std::string_view presence_state_name(std::uint8_t state) noexcept {
  return state == 0 ? "online" : state == 1 ? "offline" : "unknown";
}

template <>
struct Json<PresenceChangedEvent> : Record<PresenceChangedEvent> {
  using R = PresenceChangedEvent;
  static constexpr std::string_view name = "PresenceChangedEvent";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("user_id", &R::user_id),
        member("state", &R::state),
        member("last_seen", &R::last_seen),
    };
    return m;
  }
};

}  // namespace vantrel::ipc
