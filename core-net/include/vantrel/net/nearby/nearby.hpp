#pragma once
// Nearby discovery: while it runs, the device announces itself on the local link with multicast
// DNS service discovery and collects the announcements of other devices.
//
// An announcement is the instance "<32 hex digits of the run's key>" of
// "_vantrel-nearby._udp.local." on host "<instance>.local.", port 9, with exactly the TXT
// properties v=1, id=<user address text>, f=<75-character token>. Other devices' announcements
// that break any rule are dropped silently; the device's own never enters the table.
//
// Each run has a generation: stop (and every start, which stops first) moves the table to a new
// one under the table lock, and a browsing thread changes the table only while its run's
// generation is current, so a stopped run can never leave peers behind.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/net/nearby/mdns_daemon.hpp"

namespace vantrel::net {

inline constexpr std::string_view kNearbyServiceType = "_vantrel-nearby._udp.local.";
inline constexpr std::uint16_t kNearbyPort = 9;
inline constexpr std::size_t kNearbyMaxPeers = 64;

using NearbyKey = std::array<std::uint8_t, 16>;

struct NearbyInfo {
  std::string id;   // the user's address text
  std::string f;    // the contacts layer's 75-character token
  NearbyKey key{};  // fresh random bytes per run
};

struct NearbyPeer {
  std::string id;
  std::string f;
  NearbyKey key{};
  friend bool operator==(const NearbyPeer&, const NearbyPeer&) = default;
};

// The peers found, ordered by key bytes, and the generation of the run allowed to change them.
struct NearbyTable {
  std::mutex mutex;
  std::map<NearbyKey, NearbyPeer> peers;
  std::uint64_t generation = 0;
};

// Empties the table and ends the current run's right to change it; the new generation.
std::uint64_t nearby_table_reset(NearbyTable& table);
// The current generation.
std::uint64_t nearby_table_generation(NearbyTable& table);

std::vector<std::pair<std::string, std::string>> nearby_txt_properties(const NearbyInfo& info);
// The 32 lower-case hex characters of `key`.
std::string nearby_instance_name(const NearbyKey& key);
std::optional<NearbyPeer> nearby_parse_service(
    std::string_view instance, const std::vector<std::pair<std::string, std::string>>& properties);
// Records one resolved peer of run `run`: not the own key, at most 64 entries (an entry already
// present is still replaced), nothing once `run` is no longer the table's generation.
void nearby_peer_seen(NearbyTable& table, const NearbyKey& own_key, const NearbyPeer& peer,
                      std::uint64_t run);
// The browsing loop of run `run`: reads `events` until the queue closes.
void nearby_task(std::shared_ptr<MdnsEventQueue> events, std::shared_ptr<NearbyTable> table,
                 NearbyKey own_key, std::uint64_t run);

// The interface the contacts layer holds.
class NearbyService {
 public:
  virtual ~NearbyService() = default;
  virtual bool nearby_discovery_start(const NearbyInfo& info) = 0;
  virtual void nearby_discovery_stop() = 0;
  virtual std::vector<NearbyPeer> nearby_discovery_peers() = 0;
};

class NearbyDiscovery final : public NearbyService {
 public:
  NearbyDiscovery();
  ~NearbyDiscovery() override;
  NearbyDiscovery(const NearbyDiscovery&) = delete;
  NearbyDiscovery& operator=(const NearbyDiscovery&) = delete;

  // For tests: the daemons of this discovery use `options` (another port).
  explicit NearbyDiscovery(MdnsDaemon::Options options);

  // (Re)starts with this announcement; false on any failure, and then nothing runs.
  bool nearby_discovery_start(const NearbyInfo& info) override;
  // Withdraws the announcement, stops browsing and empties the table; harmless when stopped.
  void nearby_discovery_stop() override;
  // A copy of the table in key order.
  std::vector<NearbyPeer> nearby_discovery_peers() override;

 private:
  struct Running {
    std::string full_name;
    std::unique_ptr<MdnsDaemon> daemon;
  };
  static void stop_running(Running& running);

  MdnsDaemon::Options options_;
  std::shared_ptr<NearbyTable> table_;
  std::mutex running_mutex_;
  std::optional<Running> running_;
};

std::unique_ptr<NearbyService> nearby_discovery_new();

}  // namespace vantrel::net
