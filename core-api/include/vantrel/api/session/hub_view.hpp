#pragma once
// The device hub as the session's engine knows it, for the device screen; utilities.hpp includes
// this with the hub's other operations.

#include <optional>
#include <string>

namespace vantrel::api {

struct Session;  // session/session.hpp

// The hub and standby device ids (32 lower-case hex digits each, when known), the engine's hub
// flag, and whether this device may be asked to start at login (a hub profile exists, the hub
// flag is set and the role code is 1 or 2).
struct DevicesHubView {
  std::optional<std::string> hub_device_id;
  std::optional<std::string> standby_device_id;
  bool hub_flag = false;
  bool ask_start_at_login = false;
  friend bool operator==(const DevicesHubView&, const DevicesHubView&) = default;
};
DevicesHubView devices_hub_view(Session& session);

}  // namespace vantrel::api
