/*
 * Announces this device as an mDNS service and keeps a table of the peers found under the same
 * service type. A start registers the service, browses for others and hands the event queue to a
 * detached thread, which checks resolved services and adds them to the table, or erases removed
 * ones. The table's mutex guards both the peers and a generation number. A stop raises that
 * number, so a thread left over from an earlier run can no longer change the table.
 */
#include "vantrel/net/nearby/nearby.hpp"

#include <pthread.h>

#include <algorithm>
#include <thread>

#include "vantrel/net/nearby/mdns_message.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/proto/text/hex_digit.hpp"

namespace vantrel::net {
namespace {

constexpr std::size_t kInstanceLength = 32;
constexpr std::size_t kTokenLength = 75;
constexpr std::size_t kIdMin = 5;
constexpr std::size_t kIdMax = 47;

// The loop reads two digits per key byte, so the key must be half as long as kInstanceLength. The
// length and digit checks come first, which keeps both indexes in range. The pair "a7" gives (10
// << 4) | 7 = 167.
std::optional<NearbyKey> key_of_instance(std::string_view instance) {
  if (instance.size() != kInstanceLength ||
      !std::all_of(instance.begin(), instance.end(), proto::is_lower_hex_digit)) {
    return std::nullopt;
  }
  NearbyKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>((proto::lower_hex_digit_value(instance[2 * i]) << 4) |
                                       proto::lower_hex_digit_value(instance[2 * i + 1]));
  }
  return key;
}

bool id_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}
bool token_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The instance label of a full name of the nearby type, the whole lower-cased name otherwise.
std::string instance_of(std::string_view full_name, bool& had_suffix) {
  const std::string lower = dns_lower(full_name);
  const std::string suffix = "." + std::string(kNearbyServiceType);
  // The strict size comparison turns down a name that is the suffix alone, so a true had_suffix
  // means a non-empty label.
  had_suffix = lower.size() > suffix.size() && lower.ends_with(suffix);
  return had_suffix ? lower.substr(0, lower.size() - suffix.size()) : lower;
}

}  // namespace

std::uint64_t nearby_table_reset(NearbyTable& table) {
  // Clearing and counting up share one lock: a late event either lands before the clear and is
  // wiped, or finds a generation other than its own and is dropped.
  std::lock_guard lock(table.mutex);
  table.peers.clear();
  return ++table.generation;
}

std::uint64_t nearby_table_generation(NearbyTable& table) {
  std::lock_guard lock(table.mutex);
  return table.generation;
}

std::vector<std::pair<std::string, std::string>> nearby_txt_properties(const NearbyInfo& info) {
  // These are exactly the three keys nearby_parse_service accepts; with a fourth, its size check
  // would refuse the announcement.
  return {{"v", "1"}, {"id", info.id}, {"f", info.f}};
}

std::string nearby_instance_name(const NearbyKey& key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(kInstanceLength);
  for (auto b : key) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

std::optional<NearbyPeer> nearby_parse_service(
    std::string_view instance, const std::vector<std::pair<std::string, std::string>>& properties) {
  auto key = key_of_instance(instance);
  if (!key || properties.size() != 3) return std::nullopt;
  // Answers null for a missing key and for a repeated one, so the caller's null checks cover both.
  const auto only = [&](std::string_view name) -> const std::string* {
    const std::string* found = nullptr;
    for (const auto& [k, v] : properties) {
      if (k != name) continue;
      if (found != nullptr) return nullptr;
      found = &v;
    }
    return found;
  };
  const std::string* v = only("v");
  const std::string* id = only("id");
  const std::string* f = only("f");
  if (v == nullptr || *v != "1" || id == nullptr || f == nullptr) return std::nullopt;
  if (id->size() < kIdMin || id->size() > kIdMax || !std::all_of(id->begin(), id->end(), id_char))
    return std::nullopt;
  if (f->size() != kTokenLength || !std::all_of(f->begin(), f->end(), token_char))
    return std::nullopt;
  return NearbyPeer{*id, *f, *key};
}

void nearby_peer_seen(NearbyTable& table, const NearbyKey& own_key, const NearbyPeer& peer,
                      std::uint64_t run) {
  // The browse covers the type this device itself announces, so its own service can come back as a
  // resolved one.
  if (peer.key == own_key) return;
  std::lock_guard lock(table.mutex);
  if (table.generation != run) return;
  auto it = table.peers.find(peer.key);
  // A full table still refreshes the peers it knows; only new ones are dropped, until a removal
  // makes room.
  if (it != table.peers.end()) {
    it->second = peer;
  } else if (table.peers.size() < kNearbyMaxPeers) {
    table.peers.emplace(peer.key, peer);
  }
}

void nearby_task(std::shared_ptr<MdnsEventQueue> events, std::shared_ptr<NearbyTable> table,
                 NearbyKey own_key, std::uint64_t run) {
  // The thread shares ownership of the queue and the table, so it may outlive the NearbyDiscovery
  // that started it. An empty pop ends it.
  while (auto event = events->pop()) {
    if (event->kind == MdnsEvent::Kind::ServiceResolved) {
      bool had_suffix = false;
      const std::string instance = instance_of(event->full_name, had_suffix);
      std::vector<std::pair<std::string, std::string>> properties;
      for (const auto& [k, v] : event->properties) {
        // A missing or non-UTF-8 value becomes an empty string, which nearby_parse_service refuses
        // for each key: "v" must be "1", "id" needs 5 characters and "f" needs 75.
        properties.emplace_back(k, v && proto::is_valid_utf8(*v) ? *v : std::string());
      }
      if (auto peer = nearby_parse_service(instance, properties))
        nearby_peer_seen(*table, own_key, *peer, run);
    } else if (event->kind == MdnsEvent::Kind::ServiceRemoved) {
      bool had_suffix = false;
      const std::string instance = instance_of(event->full_name, had_suffix);
      if (!had_suffix) continue;
      if (auto key = key_of_instance(instance)) {
        std::lock_guard lock(table->mutex);
        if (table->generation == run) table->peers.erase(*key);
      }
    }
  }
}

NearbyDiscovery::NearbyDiscovery() : NearbyDiscovery(MdnsDaemon::Options{}) {}

NearbyDiscovery::NearbyDiscovery(MdnsDaemon::Options options)
    : options_(options), table_(std::make_shared<NearbyTable>()) {}

NearbyDiscovery::~NearbyDiscovery() { nearby_discovery_stop(); }

void NearbyDiscovery::stop_running(Running& running) {
  // The service is withdrawn and the browse ended while the daemon still runs; the shutdown comes
  // last and closes the queue the thread waits on.
  running.daemon->unregister_service(running.full_name);
  running.daemon->stop_browse(kNearbyServiceType);
  running.daemon->shutdown();
  running.daemon.reset();
}

bool NearbyDiscovery::nearby_discovery_start(const NearbyInfo& info) {
  nearby_discovery_stop();
  // Read after the stop above has raised the number. A value read before it would be outdated at
  // once, and the table would take none of the new run's events.
  const std::uint64_t run = nearby_table_generation(*table_);
  auto daemon = MdnsDaemon::create(options_);
  if (!daemon) return false;
  MdnsService service;
  service.type = std::string(kNearbyServiceType);
  service.instance = nearby_instance_name(info.key);
  service.host = service.instance + ".local.";
  service.port = kNearbyPort;
  service.properties = nearby_txt_properties(info);
  if (!daemon->register_service(service)) return false;
  auto events = daemon->browse(kNearbyServiceType);
  if (!events) return false;
  try {
    std::thread thread([events, table = table_, key = info.key, run] {
      pthread_setname_np(pthread_self(), "nearby-mdns");
      nearby_task(events, table, key, run);
    });
    thread.detach();
  } catch (const std::system_error&) {
    return false;  // the daemon's shutdown closes the queue
  }
  std::optional<Running> displaced;
  {
    std::lock_guard lock(running_mutex_);
    displaced = std::move(running_);
    running_ = Running{service.full_name(), std::move(daemon)};
  }
  // A run stored by a concurrent start is withdrawn like any stopped run, not left announcing.
  if (displaced) stop_running(*displaced);
  return true;
}

void NearbyDiscovery::nearby_discovery_stop() {
  std::optional<Running> running;
  {
    std::lock_guard lock(running_mutex_);
    running = std::move(running_);
    // A moved-from optional still holds a value, so without the reset the next stop would try to
    // stop the same run again.
    running_.reset();
  }
  if (running) stop_running(*running);
  nearby_table_reset(*table_);
}

std::vector<NearbyPeer> NearbyDiscovery::nearby_discovery_peers() {
  std::lock_guard lock(table_->mutex);
  std::vector<NearbyPeer> out;
  out.reserve(table_->peers.size());
  for (const auto& [key, peer] : table_->peers) out.push_back(peer);
  return out;
}

std::unique_ptr<NearbyService> nearby_discovery_new() {
  return std::make_unique<NearbyDiscovery>();
}

}  // namespace vantrel::net
