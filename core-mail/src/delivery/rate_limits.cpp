/*
 * Decides from remembered timestamps whether a message or card may go through at `now`, and until
 * when a refusal lasts. All state comes in as a parameter and no function locks it, so callers
 * sharing it must hold their own mutex. The send window checks and records in one call and can
 * take a record back by its timestamp; the inbound and card limits split check from record, so the
 * caller records only what it really took. Sums that might overflow saturate.
 */
#include "vantrel/mail/delivery/rate_limits.hpp"

#include <algorithm>
#include <limits>

#include "vantrel/proto/delivery/send_window.hpp"

namespace vantrel::mail {
namespace {

// With plain addition a timestamp near UINT64_MAX would wrap to a small sum and look long expired;
// here it stays at the maximum.
constexpr std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

constexpr std::uint32_t to_u32_sat(std::uint64_t v) noexcept {
  return v > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(v);
}

bool expired(std::uint64_t t, std::uint64_t now) noexcept {
  return proto::send_window_expired(t, now);
}

}  // namespace

std::vector<std::uint64_t> send_window_times(SendWindow& window, std::uint64_t now) {
  // Popping from the front relies on `recent` being in time order, which holds while each `now`
  // appended is no earlier than the last.
  while (!window.recent.empty() && expired(window.recent.front(), now)) {
    window.recent.pop_front();
    window.dirty = true;
  }
  std::vector<std::uint64_t> times;
  for (auto& [id, list] : window.others) {
    std::erase_if(list, [now](std::uint64_t t) { return expired(t, now); });
    // A time later than `now`, as from a clock running ahead, counts as `now`, so the result holds
    // no future times.
    for (std::uint64_t t : list) times.push_back(std::min(t, now));
  }
  for (std::uint64_t t : window.recent) times.push_back(std::min(t, now));
  // The lists are merged one after another, so only this sort gives `send_window_next` ascending
  // times.
  std::sort(times.begin(), times.end());
  return times;
}

std::uint64_t send_window_retry_at(const std::vector<std::uint64_t>& times, std::uint32_t limit,
                                   std::uint64_t now) {
  return proto::send_window_next(times, limit, now);
}

// Counts the sends in `recent` and `others` together. With a limit of 3, two live times admit and
// record `now`; three refuse and name the time to retry.
SendAdmit send_window_admit(SendWindow& window, std::uint64_t now) {
  const auto times = send_window_times(window, now);
  if (times.size() < window.limit) {
    window.recent.push_back(now);
    window.dirty = true;
    return send_admit::Admitted{};
  }
  return send_admit::Refused{send_window_retry_at(times, window.limit, now)};
}

void send_window_release(SendWindow& window, std::uint64_t time) {
  for (auto it = window.recent.rbegin(); it != window.recent.rend(); ++it) {
    if (*it == time) {
      // A reverse iterator's base() is one element past the one it refers to, hence the std::next.
      // Searching from the back removes the latest of several equal times, and just one.
      window.recent.erase(std::next(it).base());
      return;
    }
  }
}

std::uint32_t limit_to_100(SendWindow& window, std::uint32_t n) {
  // 0 becomes 1, so a window can't be set to refuse everything.
  window.limit = n == 0 ? 1 : std::min(n, kSendLimitMax);
  return window.limit;
}

void hold_peer(PeerHolds& holds, const std::string& address, std::uint64_t until) {
  auto [it, inserted] = holds.try_emplace(address, until);
  // A hold is extended but not shortened: one until 500 stays at 500 when 300 comes in.
  if (!inserted) it->second = std::max(it->second, until);
}

std::optional<std::uint64_t> peer_hold(PeerHolds& holds, const std::string& address,
                                       std::uint64_t now) {
  const auto it = holds.find(address);
  if (it == holds.end()) return std::nullopt;
  // The hold ends at the very moment `until`; a lookup from then on also erases the entry.
  if (now < it->second) return it->second;
  holds.erase(it);
  return std::nullopt;
}

std::vector<std::pair<std::string, std::uint64_t>> peer_holds(PeerHolds& holds, std::uint64_t now) {
  std::erase_if(holds, [now](const auto& e) { return e.second <= now; });
  std::vector<std::pair<std::string, std::uint64_t>> out(holds.begin(), holds.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Returns nothing when the message may come in, otherwise the seconds to wait. Accepted messages
// are not recorded here.
std::optional<std::uint32_t> inbound_limit_check(InboundLimiter& limiter,
                                                 const std::string& address, std::uint64_t now) {
  auto mode = limiter.limits.default_mode;
  auto limit = limiter.limits.default_limit;
  // An override with mode 2 is skipped as a whole, so the default mode and limit both apply.
  if (const auto o = limiter.limits.overrides.find(address);
      o != limiter.limits.overrides.end() && o->second.first != 2) {
    mode = o->second.first;
    limit = o->second.second;
  }
  if (mode != 1) return std::nullopt;
  const auto h = limiter.history.find(address);
  if (h == limiter.history.end()) {
    if (limit == 0) return static_cast<std::uint32_t>(kReceiveWindowSecs);
    return std::nullopt;
  }
  auto& times = h->second;
  while (!times.empty() && add_sat(times.front(), kReceiveWindowSecs) <= now) times.pop_front();
  const std::size_t n = times.size();
  if (n < limit) return std::nullopt;
  const std::size_t k = std::max<std::size_t>(limit, 1);
  // Picks the time whose expiry brings the count below the limit. With limit 3 and five times, i
  // is 2: once times[0] to times[2] are gone, two remain. Limit 0 is treated as 1 here and waits
  // for the newest time; with no times left, it waits a full window.
  const std::size_t i = n > k ? n - k : 0;
  const std::uint64_t t = i < n ? times[i] : now;
  const std::uint64_t end = add_sat(t, kReceiveWindowSecs);
  const std::uint64_t wait = end > now ? end - now : 0;
  // A refusal asks for at least one second, since 0 would invite an immediate retry.
  return wait == 0 ? 1 : to_u32_sat(wait);
}

void inbound_limit_record(InboundLimiter& limiter, const std::string& address, std::uint64_t now) {
  auto& times = limiter.history[address];
  times.push_back(now);
  while (times.size() > kReceiveHistoryMax) times.pop_front();
}

std::uint32_t received_last_hour(const ReceiveHistory& history, const std::string& address,
                                 std::uint64_t now) {
  const auto h = history.find(address);
  if (h == history.end()) return 0;
  std::uint64_t count = 0;
  for (std::uint64_t t : h->second) {
    // Uses the same boundary as `inbound_limit_check`, but prunes nothing, so the history can stay
    // const.
    if (now < add_sat(t, kReceiveWindowSecs)) ++count;
  }
  return to_u32_sat(count);
}

bool card_change_allowed(const CardLimiter& cards, const std::string& address, std::uint64_t now) {
  const auto it = cards.find(address);
  if (it == cards.end()) return true;
  const CardEntry& e = it->second;
  // The spacing also applies across a day change, while the count starts afresh when `now /
  // 86'400` moves on: 86,399 is day 0 and 86,400 is day 1.
  return now >= add_sat(e.last, kCardSpacingSecs) &&
         (e.day != now / 86'400 || e.count < kCardsPerDay);
}

void card_change_record(CardLimiter& cards, const std::string& address, std::uint64_t now) {
  CardEntry& e = cards[address];
  const std::uint64_t today = now / 86'400;
  // A newly created entry may already hold today's number by default, so a zero count also starts
  // the day.
  if (e.day != today || e.count == 0) {
    e.day = today;
    e.count = 1;
  } else if (e.count < UINT32_MAX) {
    ++e.count;
  }
  e.last = now;
}

}  // namespace vantrel::mail
