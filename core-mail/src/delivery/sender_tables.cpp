#include "vantrel/mail/delivery/sender_tables.hpp"

#include <algorithm>
#include <limits>
#include <variant>

namespace vantrel::mail {
namespace {

std::uint32_t inc_sat(std::uint32_t a) noexcept { return a == UINT32_MAX ? a : a + 1; }

}  // namespace

Instant instant_after(Instant now, Duration d) noexcept {
  using Rep = Instant::duration::rep;
  const auto ns = to_chrono(d);
  if (!ns) return now;
  const Rep since = now.time_since_epoch().count();
  const Rep add = static_cast<Rep>(ns->count());
  if (add > std::numeric_limits<Rep>::max() - since) return now;
  return now + std::chrono::duration_cast<Instant::duration>(*ns);
}

void apply_backoff_rule(BackoffMap& map, const std::string& peer, const SenderBackoff& rule,
                        Instant now, std::uint64_t unix_now, std::uint64_t random,
                        const EngineConfig& config) {
  if (std::holds_alternative<backoff_rule::Clear>(rule)) {
    map.erase(peer);
  } else if (const auto* after = std::get_if<backoff_rule::After>(&rule)) {
    const std::uint32_t secs = std::clamp<std::uint32_t>(after->secs, 1, 3'600);
    map[peer] = PeerBackoff{instant_after(now, Duration::seconds(secs)), 0};
  } else if (const auto* until = std::get_if<backoff_rule::Until>(&rule)) {
    const std::uint64_t secs =
        until->at > unix_now ? std::max<std::uint64_t>(until->at - unix_now, 1) : 1;
    map[peer] = PeerBackoff{instant_after(now, Duration::seconds(secs)), 0};
  } else {
    const auto it = map.find(peer);
    const std::uint32_t a = it == map.end() ? 0 : it->second.attempts;
    const Duration delay = jittered_backoff(a, config.retry_base, config.retry_cap, random);
    map[peer] = PeerBackoff{instant_after(now, delay), inc_sat(a)};
  }
}

std::optional<RetryEntry> retry_map_insert(RetryMap& map, RetryKey key, RetryEntry entry) {
  auto [it, inserted] = map.try_emplace(std::move(key), entry);
  if (inserted) return std::nullopt;
  return std::exchange(it->second, entry);
}

RetryEntry schedule_retry_entry(RetryMap& map, const RetryKey& key, std::optional<Instant> hold,
                                Instant now, std::uint64_t random, const EngineConfig& config) {
  const auto it = map.find(key);
  const std::uint32_t a = it == map.end() ? 0 : it->second.attempts;
  RetryEntry entry;
  if (hold) {
    entry = RetryEntry{*hold, a, false};
  } else {
    const Duration delay = std::max(
        config.retry_base, jittered_backoff(a, config.retry_base, config.retry_cap, random));
    entry = RetryEntry{instant_after(now, delay), inc_sat(a), false};
  }
  retry_map_insert(map, key, entry);
  return entry;
}

bool retry_entry_due(const RetryMap& map, const RetryKey& key, Instant now) {
  const auto it = map.find(key);
  return it == map.end() || it->second.deadline <= now;
}

std::size_t drop_peer_entries(RetryMap& map, const std::string& peer) {
  return std::erase_if(map, [&](const auto& e) { return e.first.peer == peer; });
}

std::size_t drop_other_devices(RetryMap& map, const std::string& peer,
                               const proto::DeviceId& keep) {
  return std::erase_if(
      map, [&](const auto& e) { return e.first.peer == peer && e.first.device != keep; });
}

std::vector<std::string> hand_due_retries(RetryMap& map, Instant now) {
  std::vector<std::string> peers;
  for (auto& [key, entry] : map) {
    if (entry.handed || entry.deadline > now) continue;
    entry.handed = true;
    if (std::find(peers.begin(), peers.end(), key.peer) == peers.end()) peers.push_back(key.peer);
  }
  return peers;
}

std::optional<Instant> next_retry_deadline(const RetryMap& map) {
  std::optional<Instant> earliest;
  for (const auto& [key, entry] : map) {
    if (!entry.handed && (!earliest || entry.deadline < *earliest)) earliest = entry.deadline;
  }
  return earliest;
}

std::vector<std::string> take_due_backoffs(BackoffMap& map, Instant now, Duration push) {
  std::vector<std::string> peers;
  for (auto& [peer, entry] : map) {
    if (entry.deadline > now) continue;
    entry.deadline = instant_after(now, push);
    peers.push_back(peer);
  }
  return peers;
}

std::optional<Instant> next_backoff_deadline(const BackoffMap& map) {
  std::optional<Instant> earliest;
  for (const auto& [peer, entry] : map) {
    if (!earliest || entry.deadline < *earliest) earliest = entry.deadline;
  }
  return earliest;
}

std::uint8_t send_percentage(std::uint64_t sent, std::uint64_t total) noexcept {
  if (total == 0) return 0;
  const std::uint64_t product = sent > UINT64_MAX / 100 ? UINT64_MAX : sent * 100;
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(product / total, 99));
}

}  // namespace vantrel::mail
