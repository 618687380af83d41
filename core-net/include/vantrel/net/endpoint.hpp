#pragma once
// The peer endpoint: one QUIC endpoint under the device key, its admission policy, dialling by
// key (with a 65-second hold after a failed dial), and the accept task that admits, refuses or
// takes one request from every incoming connection and queues what survives (64 items).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "vantrel/net/connection.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/runtime/channel.hpp"

namespace vantrel::net {

enum class PeerAdmission : std::uint8_t { Admit = 0, RequestOnly = 1, Refuse = 2 };

// Supplied by the delivery engine; never fails and never waits.
class PeerPolicy {
 public:
  virtual ~PeerPolicy() = default;
  virtual PeerAdmission admission(const PublicKey& peer_key) const = 0;
};

struct TransportCounters {
  std::atomic<std::uint64_t> hook_refusals{0};
  std::atomic<std::uint64_t> accept_refusals{0};
  std::atomic<std::uint64_t> accept_failures{0};
  std::atomic<std::uint64_t> requests_received{0};
  std::atomic<std::uint64_t> connections_accepted{0};
};

struct RelayOption {
  std::string url;
  std::optional<std::string> token;
};

struct BindAddress {
  enum class Kind : std::uint8_t { Default, NoIp, Address };
  Kind kind = Kind::Default;
  udp::endpoint address;  // Kind::Address
};

// How long a key whose dial failed is held back: dials to it fail at once with DialHeld.
inline constexpr std::chrono::seconds kDialHold{65};

struct TransportOptions {
  std::vector<RelayOption> relays;
  std::vector<std::string> second_list;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds keep_alive = std::chrono::seconds(15);
  // The failed-dial hold of this endpoint (at least 1 s: a failed dial is always held).
  std::chrono::seconds dial_hold = kDialHold;
  BindAddress bind;
  std::uint64_t announced_number = 0;
  // Gets the finished transport configuration last and returns it, possibly changed.
  std::function<quic::TransportConfig(quic::TransportConfig)> builder_hook;
  // Called once before binding; what it returns is kept until the bind has finished.
  std::function<std::shared_ptr<void>()> bind_guard;
};

TransportOptions transport_options_default();
// The default options with the relays of the installed deployment (or VANTREL_RELAY_URL when
// none is installed), each carrying `access_token`.
TransportOptions relay_endpoint(std::optional<std::string> access_token);

// The seam's configuration for these options: the product TLS profile (the hybrid group only),
// ALPN "vantrel/1", the policy's after-handshake hook. Config errors name the setting.
NetResult<quic::TransportConfig> endpoint_options(std::span<const std::uint8_t, 32> device_key,
                                                  const TransportOptions& options,
                                                  std::shared_ptr<const PeerPolicy> policy,
                                                  std::shared_ptr<TransportCounters> counters);

inline constexpr std::size_t kAcceptedQueue = 64;
inline constexpr std::size_t kHandshakeLimit = 64;   // incoming connections in their handshake
inline constexpr std::size_t kRequestHandlers = 64;  // request-only peers being read
inline constexpr std::size_t kOwnDirectAddresses = 16;

struct EndpointShared {
  std::vector<proto::Url> relay_urls;
  std::chrono::milliseconds connect_timeout{};
  std::chrono::milliseconds handshake_timeout{};
  std::chrono::milliseconds request_timeout{};
  std::chrono::milliseconds idle_timeout{};
  std::chrono::milliseconds keep_alive{};
  std::chrono::seconds dial_hold{kDialHold};
  std::shared_ptr<const PeerPolicy> policy;
  std::shared_ptr<TransportCounters> counters;
  std::shared_ptr<const proto::Clock> clock;  // the failed-dial table's time
  std::mutex failed_mutex;
  std::map<PublicKey, proto::ClockDuration> failed_dials;  // key -> end of its hold
  std::uint64_t announced_number = 0;
  // The bounds of the incoming side.
  std::atomic<std::size_t> handshakes{0};
  std::mutex request_mutex;
  std::set<PublicKey> request_keys;
};

struct AcceptedRequest {
  PublicKey peer_key{};
  Bytes payload;
};

using AcceptedItem = std::variant<Connection, AcceptedRequest>;

class Endpoint {
 public:
  Endpoint() = default;
  Endpoint(quic::Endpoint quic, std::shared_ptr<EndpointShared> shared,
           std::shared_ptr<rt::Mutex<rt::Receiver<AcceptedItem>>> accepted,
           std::shared_ptr<rt::TaskHandle<void>> accept_task)
      : quic_(std::move(quic)),
        shared_(std::move(shared)),
        accepted_(std::move(accepted)),
        accept_task_(std::move(accept_task)) {}

  quic::Endpoint quic() const { return quic_; }
  const std::shared_ptr<EndpointShared>& shared() const { return shared_; }
  const std::shared_ptr<rt::Mutex<rt::Receiver<AcceptedItem>>>& accepted() const {
    return accepted_;
  }
  const rt::TaskHandle<void>& accept_task() const { return *accept_task_; }
  explicit operator bool() const noexcept { return shared_ != nullptr; }

 private:
  quic::Endpoint quic_;
  std::shared_ptr<EndpointShared> shared_;
  std::shared_ptr<rt::Mutex<rt::Receiver<AcceptedItem>>> accepted_;
  std::shared_ptr<rt::TaskHandle<void>> accept_task_;
};

// What an endpoint binds through: the seam's binder (the QUIC transport by default, the
// in-memory twin in tests) and the clock of its failed-dial table.
using SeamBinder =
    std::function<quic::Result<quic::Endpoint>(asio::any_io_executor, quic::TransportConfig)>;
struct EndpointEnvironment {
  SeamBinder binder;                          // none: quic::bind_endpoint
  std::shared_ptr<const proto::Clock> clock;  // none: a new system clock
};

// Binds on the calling task's runtime. The key copy it makes is wiped on every path.
asio::awaitable<NetResult<Endpoint>> bind_endpoint(TransportOptions options,
                                                   std::array<std::uint8_t, 32> device_key,
                                                   std::shared_ptr<const PeerPolicy> policy,
                                                   EndpointEnvironment environment = {});
asio::awaitable<void> close_endpoint(Endpoint endpoint);
// This endpoint's own dial target: the home relay, at most 16 direct addresses (loopback last).
PeerAddr endpoint_own_addr(const Endpoint& endpoint);
// The same from an address set: the last relay address wins, IP addresses in order.
PeerAddr own_addr_from(const PublicKey& key, const std::vector<quic::TransportAddr>& addresses);
// True once a home relay reports Connected; false when the deadline passes first.
asio::awaitable<bool> wait_online(Endpoint endpoint, Deadline deadline);

std::optional<proto::ClockDuration> dial_backoff_active(EndpointShared& shared,
                                                        const PublicKey& key);
void note_dial_failure(EndpointShared& shared, const PublicKey& key);

asio::awaitable<NetResult<quic::Connection>> connect_peer(Endpoint endpoint, PeerAddr target);
asio::awaitable<NetResult<Connection>> open_connection(Endpoint endpoint, PeerAddr target);

// The next accepted item, one caller at a time; none once the queue is closed and empty.
asio::awaitable<std::optional<AcceptedItem>> endpoint_accept(Endpoint endpoint);

// The sending side of a request: one frame on a new stream, then the peer's verdict from its
// close code (4 accepted, 3 Refused, anything else ControlClosed).
asio::awaitable<Timed<Done>> await_peer_close(quic::Connection connection, Bytes payload,
                                              Deadline deadline);

}  // namespace vantrel::net
