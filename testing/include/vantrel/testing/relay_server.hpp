#pragma once
// The relay server double: a wss endpoint at "/v1/relay" on 127.0.0.1 and a free port, speaking
// the relay protocol of docs/relay-protocol.md with the core's own records. It checks every
// client's signature over its challenge and this relay's host, and the access token when one
// is configured. Test support only.

#include <memory>
#include <optional>
#include <string>

#include "vantrel/runtime/asio.hpp"

namespace vantrel::testing {

class RelayServer {
 public:
  // `host` is the name clients use in the URL and sign; the certificate is issued for
  // "localhost". `signed_host`, when given, is the host the server expects signatures over
  // instead (to watch a signature fail).
  RelayServer(boost::asio::any_io_executor ex, std::optional<std::string> token,
              std::string host = "localhost",
              std::optional<std::string> signed_host = std::nullopt);
  ~RelayServer();
  std::string url() const;        // "https://localhost:PORT"
  std::string ca_file() const;    // a PEM file that trusts this server's certificate
  std::size_t connected() const;  // clients that completed the exchange and are registered
  void drop_clients();            // closes every client's websocket; new ones are still taken
  void stop();

  struct Impl;  // the server's state, shared with its sessions

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantrel::testing
