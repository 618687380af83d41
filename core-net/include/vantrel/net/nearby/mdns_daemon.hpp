#pragma once
// An in-process multicast DNS responder and browser (RFC 6762, DNS-SD of RFC 6763) for the
// services of this program on the local link.
//
// One UDP socket on the mDNS port, shared with other responders (SO_REUSEADDR, SO_REUSEPORT),
// joined to 224.0.0.251 on every up multicast IPv4 interface, and interfaces that come up later.
// Registered services are probed (three queries 250 ms apart) and announced twice, 1 s apart;
// they answer PTR, SRV, TXT, A and AAAA questions with each interface's own addresses, and say
// goodbye (TTL 0) when unregistered or at shutdown. A browse queries at once, then after 1 s,
// doubling to an hour, refreshes records at 80 % of their TTL and reports what it learns as
// events on a blocking queue. The cache holds only browsed types, at most 256 instances each, and
// the hosts their SRV records name.
//
// One thread serves the socket and the timers; every operation may be called from any thread.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::net {

inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr std::uint32_t kMdnsHostTtl = 120;     // SRV, A, AAAA
inline constexpr std::uint32_t kMdnsOtherTtl = 4500;   // PTR, TXT
inline constexpr std::size_t kMdnsMaxInstances = 256;  // per browsed type

struct MdnsService {
  std::string type;      // "_x._udp.local."
  std::string instance;  // one label
  std::string host;      // "h.local."
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> properties;  // TXT "key=value", in order
  // instance + "." + type.
  std::string full_name() const;
};

struct MdnsEvent {
  enum class Kind : std::uint8_t {
    SearchStarted,
    ServiceFound,
    ServiceResolved,
    ServiceRemoved,
    SearchStopped
  };
  Kind kind = Kind::SearchStarted;
  std::string full_name;  // as the peer wrote it
  std::string host;
  std::uint16_t port = 0;
  // TXT properties in their order; the value is none for a key without "=".
  std::vector<std::pair<std::string, std::optional<std::string>>> properties;
};

// The events of one browse. pop blocks until an event comes or the queue is closed and drained.
class MdnsEventQueue {
 public:
  void push(MdnsEvent event);
  void close();
  std::optional<MdnsEvent> pop();
  // Like pop, but gives up after `timeout`.
  std::optional<MdnsEvent> pop_for(std::chrono::milliseconds timeout);

 private:
  static constexpr std::size_t kMaxQueued = 4096;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<MdnsEvent> events_;
  bool closed_ = false;
};

class MdnsDaemon {
 public:
  struct Options {
    std::uint16_t port = kMdnsPort;
  };

  // Binds the socket and starts the daemon's thread; none when the port cannot be shared or no
  // socket can be made.
  static std::unique_ptr<MdnsDaemon> create(Options options);
  static std::unique_ptr<MdnsDaemon> create() { return create(Options{}); }
  ~MdnsDaemon();
  MdnsDaemon(const MdnsDaemon&) = delete;
  MdnsDaemon& operator=(const MdnsDaemon&) = delete;

  // Probes, then announces `service`; returns after probing: false when a name is invalid or
  // taken, a probe cannot be sent, or the daemon is shut down.
  bool register_service(const MdnsService& service);
  // Goodbyes for the service's records; false when no such service is registered.
  bool unregister_service(std::string_view full_name);
  // Starts browsing `type`; none when it is browsed already or the daemon is shut down.
  std::shared_ptr<MdnsEventQueue> browse(std::string_view type);
  bool stop_browse(std::string_view type);
  // Goodbyes for every service, every browse stopped, the thread joined. Harmless twice.
  void shutdown();

  struct Impl;

 private:
  explicit MdnsDaemon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::net
