#pragma once
// The presence service's websocket: a connection attempt that opens it and starts the task that
// copies byte messages between the socket and two bounded channels. The presence task reads and
// writes the channels only and never touches the socket.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/net/http.hpp"
#include "vantrel/net/http/websocket.hpp"
#include "vantrel/runtime/channel.hpp"

namespace vantrel::config {
struct Deployment;
}

namespace vantrel::net {

inline constexpr std::size_t kPresenceOutgoingQueue = 64;
inline constexpr std::size_t kPresenceIncomingQueue = 256;
// The largest message and frame either side may send, and the socket's buffers.
inline constexpr std::size_t kPresenceMessageMax = 131072;

using PresenceBytes = std::vector<std::uint8_t>;

// The presence task's ends of one connection: one encoded client message per outgoing item,
// the payload of one binary message per incoming item.
struct PresenceLink {
  rt::Sender<PresenceBytes> outgoing;
  rt::Receiver<PresenceBytes> incoming;
};

enum class PresenceConnectError {
  Refused,    // the deployment does not permit the URL; nothing was sent anywhere
  BadUrl,     // not a ws or wss URL with a host
  Transport,  // resolving, connecting, TLS or the websocket handshake failed
};

// One call is one connection attempt; the caller limits how long it may take.
using PresenceConnector =
    std::function<rt::awaitable<std::expected<PresenceLink, PresenceConnectError>>()>;

// Asks `endpoint_refused` first, then resolves, connects, adds TLS for "wss" (trust as given),
// runs the handshake for the URL's path and query with no headers of its own, and spawns
// presence_ws_task on the calling task's runtime.
rt::awaitable<std::expected<PresenceLink, PresenceConnectError>> presence_ws_connect(
    std::string url, const config::Deployment* deployment, TlsTrust trust);

// A connector that makes one presence_ws_connect attempt per call.
PresenceConnector presence_ws_connector(std::string url, const config::Deployment* deployment,
                                        TlsTrust trust);

// Copies until the socket or the presence task is done: a text message, a close, a read error,
// the end of the stream or a closed incoming channel end it; a dropped outgoing sender sends a
// close without payload first.
rt::awaitable<void> presence_ws_task(std::shared_ptr<http::WebSocket> ws,
                                     rt::Receiver<PresenceBytes> outgoing,
                                     rt::Sender<PresenceBytes> incoming);

}  // namespace vantrel::net
