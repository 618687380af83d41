#pragma once
// The presence service double: "/v1/presence" over ws or wss (the test CA) on 127.0.0.1 and a
// free port, speaking the core's own presence records. `Authenticate` first, then `Welcome` (or a
// `Notice` 3 for a refused token); `Pong` for `Ping`; per connection the announced, subscribed
// and registered tokens, and a `PeerNotice` to each subscriber of a token that another
// connection announces, now or later. A log of every client message and scripted faults. It
// runs on a thread of its own. Test support only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/proto/presence/presence_messages.hpp"

namespace vantrel::testing {

class PresenceDouble {
 public:
  struct Options {
    bool tls = false;
    std::uint32_t interval = 30;               // the Welcome's keepalive, in seconds
    std::vector<proto::Bytes> refused_tokens;  // answered with Notice 3
  };
  explicit PresenceDouble(Options options);
  PresenceDouble() : PresenceDouble(Options{}) {}
  ~PresenceDouble();
  PresenceDouble(const PresenceDouble&) = delete;
  PresenceDouble& operator=(const PresenceDouble&) = delete;

  std::string url() const;            // "ws://127.0.0.1:PORT/v1/presence" or "wss://..."
  const std::string& ca_pem() const;  // the root that signed the wss certificate

  struct Logged {
    std::size_t connection;  // 1, 2, ... in the order of the handshakes
    proto::PresenceClientMessage message;
  };
  struct Handshake {
    std::string target;
    bool user_agent = false;
  };
  struct Connection {
    bool open = false;
    bool closed_without_payload = false;  // the client's close frame carried nothing
    std::vector<proto::PresenceToken> announced, subscribed, registered;
    std::optional<proto::Bytes> registration;
  };

  std::vector<Logged> log() const;
  // Client messages of one variant (0 Authenticate ... 5 Unregister), on every connection.
  std::vector<proto::PresenceClientMessage> messages(std::size_t variant) const;
  std::vector<Handshake> handshakes() const;
  std::vector<Connection> connections() const;  // index 0 is connection 1
  std::size_t tcp_accepted() const;

  // Waits on the double's state (at most `limit` of real time) until `condition` holds.
  bool wait(const std::function<bool(const PresenceDouble&)>& condition,
            std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
  bool wait_messages(std::size_t variant, std::size_t count) const;

  // Faults.
  void answer_authenticate(bool on);  // off: no answer at all (send a late Welcome by hand)
  void answer_ping(bool on);          // off: pings go unanswered
  void refuse_handshakes(bool on);    // on: the upgrade is answered 403
  void send_to_all(const proto::PresenceServerMessage& message);
  void send_raw_to_all(proto::Bytes bytes, bool text = false);
  void ping_all();  // a websocket ping to every connection
  void drop_all();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantrel::testing
