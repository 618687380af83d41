#pragma once
// Joining an existing account from a device without one: the pairing code shown (with the
// endpoint it is reached on), the wait for the adding device with the installation, the app lock
// and the session start, and the cancel.

#include <chrono>
#include <mutex>
#include <optional>

#include "vantrel/api/devices/join.hpp"
#include "vantrel/net/endpoint.hpp"
#include "vantrel/runtime/sync.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/onboarding/registration.hpp"

namespace vantrel::shell {

// The pending join (at most one: a new begin replaces it), and the endpoint of a join being
// waited on, which the cancel closes.
struct Joining {
  rt::Mutex<std::optional<api::PendingJoin>> pending;
  std::mutex waiting_mutex;
  std::optional<net::Endpoint> waiting;
  // How the joining device's endpoint binds.
  net::TransportOptions options = net::transport_options_default();
};

}  // namespace vantrel::shell
