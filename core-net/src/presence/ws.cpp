/*
 * Carries a presence connection over a WebSocket with two coroutines sharing the socket: one moves
 * received messages into the incoming channel, the other sends what arrives on the outgoing
 * channel. When reading ends, a shared notification stops the writer. Connecting checks the
 * endpoint, opens the socket, starts the writer, which spawns the reader, and hands the caller the
 * opposite channel ends.
 */
#include <utility>

#include "vantrel/net/presence/presence_ws.hpp"
#include "vantrel/proto/deployment/endpoint_admission.hpp"
#include "vantrel/runtime/notify.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/select.hpp"

namespace vantrel::net {
namespace {

// Reads until the socket or the presence task is done, then drops the connection and wakes the
// writer.
rt::awaitable<void> presence_ws_reader(std::shared_ptr<http::WebSocket> ws,
                                       rt::Sender<PresenceBytes> incoming,
                                       std::shared_ptr<rt::Notify> done) {
  for (;;) {
    auto m = co_await ws->receive();
    if (!m) break;
    auto sent = co_await incoming.send(std::move(*m));
    if (!sent) break;
  }
  ws->close();
  done->notify_one();
}

}  // namespace

rt::awaitable<void> presence_ws_task(std::shared_ptr<http::WebSocket> ws,
                                     rt::Receiver<PresenceBytes> outgoing,
                                     rt::Sender<PresenceBytes> incoming) {
  auto done = std::make_shared<rt::Notify>();
  auto reader_body = presence_ws_reader(ws, std::move(incoming), done);
  auto reader = rt::spawn("presence-ws-read", std::move(reader_body));
  for (;;) {
    auto next = co_await rt::select(outgoing.recv(), done->notified());
    if (next.get<1>()) break;  // the socket is done; what was taken from the queue goes with it
    auto& item = next.get<0>();
    // The outer optional says that this branch finished; an empty inner one means the queue has
    // ended. Only this exit sends a close message first.
    if (!*item) {
      // The presence task let go of the connection.
      auto closing = ws->send_close();
      (void)co_await std::move(closing);
      break;
    }
    auto sending = ws->send(std::move(**item));
    if (!co_await std::move(sending)) break;
  }
  ws->close();
}

rt::awaitable<std::expected<PresenceLink, PresenceConnectError>> presence_ws_connect(
    std::string url, const config::Deployment* deployment, TlsTrust trust) {
  // Checked before a socket is opened, so a refused endpoint is never contacted.
  if (config::endpoint_refused(deployment, url))
    co_return std::unexpected(PresenceConnectError::Refused);
  if (http::url_host(url).empty()) co_return std::unexpected(PresenceConnectError::BadUrl);
  http::WebSocketOptions options;
  options.ca_pem = trust.test_ca_pem();
  options.max_message = kPresenceMessageMax;
  options.buffer_bytes = kPresenceMessageMax;
  auto rt_handle = rt::Handle::current();
  // The socket runs on the current runtime's executor, so a call from outside a runtime ends as
  // Transport.
  if (!rt_handle) co_return std::unexpected(PresenceConnectError::Transport);
  auto connecting =
      http::connect_websocket(rt_handle->io_context().get_executor(), url, std::move(options));
  auto ws = co_await std::move(connecting);
  if (!ws) co_return std::unexpected(PresenceConnectError::Transport);
  auto [out_tx, out_rx] = rt::channel<PresenceBytes>(kPresenceOutgoingQueue);
  auto [in_tx, in_rx] = rt::channel<PresenceBytes>(kPresenceIncomingQueue);
  auto body = presence_ws_task(std::move(*ws), std::move(out_rx), std::move(in_tx));
  rt::spawn("presence-ws", std::move(body));
  co_return PresenceLink{std::move(out_tx), std::move(in_rx)};
}

PresenceConnector presence_ws_connector(std::string url, const config::Deployment* deployment,
                                        TlsTrust trust) {
  // Each call passes copies of url and trust, so the connector can be used again for another
  // connection. deployment is held as a bare pointer and must outlive the connector and its
  // pending calls.
  return [url = std::move(url), deployment, trust = std::move(trust)] {
    return presence_ws_connect(url, deployment, trust);
  };
}

}  // namespace vantrel::net
