/*
 * Keeps per-address evidence about contacts and turns it into the presence shown for them. The
 * mark functions record announcements and connections; a tick then moves each entry on to the
 * current time, and the status is judged from the entry, the table's online time and the contact's
 * input. Entries don't expire by themselves, so a status is current only after a tick at the same
 * time. Ticks also return the earliest moment at which time alone could change something, which
 * lets the caller sleep until then. Nothing here locks, so callers must serialise access to a
 * table.
 */
#include "vantrel/mail/delivery/status.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

namespace vantrel::mail {
namespace {

// Saturating addition: when a + b would pass the 64-bit maximum the maximum is returned, so a
// deadline near the limit never wraps round to a small time in the past.
std::uint64_t plus(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// `at` means something only once `wake` is set, so the first time is taken as it is and later ones
// can only move it earlier: 50, then 80, then 40 leaves 40.
void lower_wake(StatusWake& w, std::uint64_t t) noexcept {
  w.at = w.wake ? std::min(w.at, t) : t;
  w.wake = true;
}

}  // namespace

bool status_table_enabled(const StatusTable& table) noexcept { return table.enabled; }

void set_status_tracking(StatusTable& table, bool enabled) {
  table.enabled = enabled;
  // Evidence is dropped but `reported` stays, so the next status_changes can still report the step
  // from a shown status back to the default one.
  if (!enabled) table.entries.clear();
}

void status_mark_announced(StatusTable& table, const std::string& address, std::uint64_t now) {
  if (!table.enabled) return;
  StatusEntry& e = table.entries[address];
  e.announced_at = now;
  // A new announcement starts a full grace period: an earlier shortening, connection or ambiguity
  // no longer counts. `last_seen` is kept.
  e.until.reset();
  e.connected = false;
  e.ambiguous = false;
}

void status_mark_seen(StatusTable& table, const std::string& address, std::uint64_t now) {
  if (!table.enabled) return;
  StatusEntry& e = table.entries[address];
  // An announcement is the stronger evidence, so a sighting is recorded only without one.
  if (!e.announced_at) e.connected_at = now;
}

void status_mark_connected(StatusTable& table, const std::string& address, std::uint64_t now) {
  if (!table.enabled) return;
  StatusEntry& e = table.entries[address];
  if (e.announced_at) {
    e.connected = true;
    // Once connected, the grace period no longer decides, so its shortened end is dropped.
    e.until.reset();
    e.last_seen = now;
  } else {
    e.connected_at = now;
  }
}

void status_mark_online(StatusTable& table, std::uint64_t now) { table.online_since = now; }

void status_mark_offline(StatusTable& table) { table.online_since.reset(); }

void status_shorten_grace(StatusTable& table, const std::string& address, std::uint64_t now,
                          bool extra_time) {
  const auto it = table.entries.find(address);
  if (it == table.entries.end()) return;
  StatusEntry& e = it->second;
  // Only an announcement not yet borne out by a connection has a grace period to shorten.
  if (!e.announced_at || e.connected) return;
  const std::uint64_t until = extra_time ? plus(now, 20) : now;
  // The end can only move earlier. With 100 stored, a call at 90 with extra time offers 110 and
  // 100 stays; a call at 95 without it gives 95.
  e.until = e.until ? std::min(*e.until, until) : until;
}

namespace {

// The wake-up the quiet period after coming online asks for.
StatusWake quiet_wake(const StatusTable& table, std::uint64_t now) {
  StatusWake w;
  if (table.online_since && now < plus(*table.online_since, kQuietSecs)) {
    lower_wake(w, plus(*table.online_since, kQuietSecs));
  }
  return w;
}

// One contact's evidence advanced to `now`.
void tick_entry(StatusEntry& e, const StatusInput& input, std::optional<std::uint64_t> since,
                std::uint64_t now, StatusWake& w) {
  if (e.announced_at) {
    if (input.connected) {
      e.connected = true;
      e.until.reset();
      e.last_seen = now;
      return;
    }
    std::uint64_t grace_end = plus(*e.announced_at, kAnnounceGraceSecs);
    // The shortened end counts only when it comes before the normal one, so it can't prolong the
    // grace period.
    if (e.until && *e.until < grace_end) grace_end = *e.until;
    // Grace covers only an announcement that has had no connection yet. Once `connected` was set,
    // the first tick that finds the connection gone lets the announcement lapse at once.
    if (!e.connected && now < grace_end) {
      e.last_seen = now;
      lower_wake(w, grace_end);
      return;
    }
    // The announcement lapses; the contact was last seen when it last counted as present.
    const std::uint64_t announced = *e.announced_at;
    e.announced_at.reset();
    e.until.reset();
    // Clearing this too keeps an older connection from making the contact ambiguous in the same
    // tick.
    e.connected_at.reset();
    e.connected = false;
    e.last_seen = e.last_seen ? std::max(*e.last_seen, announced) : announced;
  }
  // Without an announcement, a connection that outlasts both waits below makes the contact
  // ambiguous, which withholds the Offline verdict. The flag stays until a new announcement or the
  // loss of the entry.
  if (!e.ambiguous && e.connected_at && since &&
      (input.connected || now < plus(*e.connected_at, kAnnounceGraceSecs))) {
    const std::uint64_t t =
        std::max(plus(*e.connected_at, kActivitySecs), plus(*since, kQuietSecs));
    if (now < t) {
      lower_wake(w, t);
    } else {
      e.ambiguous = true;
    }
  }
}

ContactStatus status_of_entry(const StatusTable& table, const StatusInput& input,
                              const StatusEntry* e, std::uint64_t now) {
  // The order of the checks matters: hold and missing watch hide even an announced contact, and an
  // announcement outranks the quiet period.
  if (!table.enabled || input.on_hold || !input.watched) return {};
  if (e && e->announced_at) return {PresenceState::Online, std::nullopt};
  if (e && e->ambiguous) return {};
  // Silence counts as Offline only after the quiet period has passed; until then, or while not
  // online, the default status is returned.
  if (table.online_since && now >= plus(*table.online_since, kQuietSecs)) {
    return {PresenceState::Offline, e ? e->last_seen : std::nullopt};
  }
  return {};
}

StatusEntry* entry_of(StatusTable& table, const std::string& address) {
  const auto it = table.entries.find(address);
  return it == table.entries.end() ? nullptr : &it->second;
}

}  // namespace

StatusWake status_tick(StatusTable& table, std::span<const StatusInput> inputs, std::uint64_t now) {
  if (!table.enabled) return {};
  StatusWake w = quiet_wake(table, now);
  for (const StatusInput& input : inputs) {
    if (StatusEntry* e = entry_of(table, input.address)) {
      tick_entry(*e, input, table.online_since, now, w);
    }
  }
  return w;
}

// Reads the entry as it stands, so a lapsed announcement still gives Online unless status_tick ran
// first.
ContactStatus status_of(const StatusTable& table, const StatusInput& input, std::uint64_t now) {
  const auto it = table.entries.find(input.address);
  return status_of_entry(table, input, it == table.entries.end() ? nullptr : &it->second, now);
}

StatusChanges status_changes(StatusTable& table, std::span<const StatusInput> inputs,
                             std::uint64_t now) {
  // The tick of each contact changes only that contact's entry, so each is ticked and judged in
  // one visit (the same outcome as the whole tick first).
  StatusChanges out;
  if (table.enabled) out.wake = quiet_wake(table, now);
  std::vector<std::string_view> present;
  present.reserve(inputs.size());
  for (const StatusInput& input : inputs) {
    present.push_back(input.address);
    StatusEntry* e = table.enabled ? entry_of(table, input.address) : nullptr;
    if (e) tick_entry(*e, input, table.online_since, now, out.wake);
    const ContactStatus s = status_of_entry(table, input, e, now);
    const auto [it, inserted] = table.reported.try_emplace(input.address);
    if (!inserted && it->second == s) continue;
    // A first status equal to the default is no news, so its row is removed again: a missing row
    // stands for the default.
    if (inserted && s == ContactStatus{}) {
      table.reported.erase(it);
      continue;
    }
    it->second = s;
    out.changes.push_back({s.last_seen, input.address, static_cast<std::uint8_t>(s.state)});
  }
  std::sort(present.begin(), present.end());
  // Both maps are ordered by address: one walk beside the sorted inputs drops the others.
  const auto keep_present = [&](auto& map) {
    auto p = present.begin();
    for (auto it = map.begin(); it != map.end();) {
      const std::string_view a = it->first;
      while (p != present.end() && *p < a) ++p;
      if (p != present.end() && *p == a) {
        ++it;
      } else {
        it = map.erase(it);
      }
    }
  };
  keep_present(table.reported);
  keep_present(table.entries);
  return out;
}

// Leaves `reported` alone, so a snapshot taken here doesn't swallow a change that status_changes
// has yet to report.
std::vector<std::pair<ContactStatus, std::string>> status_compute(
    StatusTable& table, std::span<const StatusInput> inputs, std::uint64_t now) {
  status_tick(table, inputs, now);
  std::vector<std::pair<ContactStatus, std::string>> out;
  out.reserve(inputs.size());
  for (const StatusInput& input : inputs)
    out.emplace_back(status_of(table, input, now), input.address);
  return out;
}

}  // namespace vantrel::mail
