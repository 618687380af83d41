#pragma once
// The contacts' presence as the engine shows it: one table of evidence per contact (announcements
// of the presence service, live connections, activity without an announcement) and the rules that
// turn it, with the passing of time, into online, offline or unknown. Pure: no lock, no I/O; the
// engine keeps the table behind its status lock and calls these with that lock held.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/mail/delivery/engine_events.hpp"

namespace vantrel::mail {

enum class PresenceState : std::uint8_t { Online = 0, Offline = 1, Unknown = 2 };

struct ContactStatus {
  PresenceState state = PresenceState::Unknown;
  std::optional<std::uint64_t> last_seen;
  friend bool operator==(const ContactStatus&, const ContactStatus&) = default;
};

// The evidence about one contact; all times are engine seconds.
struct StatusEntry {
  std::optional<std::uint64_t> announced_at;  // last announcement (a kind of 3 or more)
  std::optional<std::uint64_t> until;         // an unconfirmed announcement lapses by then
  std::optional<std::uint64_t> connected_at;  // last activity while not announced
  std::optional<std::uint64_t> last_seen;
  bool connected = false;  // a live connection confirmed the current announcement
  bool ambiguous = false;  // active without an announcement for long enough: unknown
  friend bool operator==(const StatusEntry&, const StatusEntry&) = default;
};

struct StatusTable {
  std::optional<std::uint64_t> online_since;  // this device's presence connection came up
  std::map<std::string, StatusEntry> entries;
  std::map<std::string, ContactStatus> reported;  // what the interface last saw
  bool enabled = false;                           // the user shows their own status
};

// One contact as a status computation sees it.
struct StatusInput {
  std::string address;
  bool connected = false;  // a live connection to one of its devices exists
  bool on_hold = false;
  bool watched = false;  // its user digest is on the presence watch list
  friend bool operator==(const StatusInput&, const StatusInput&) = default;
};

// Whether, and when, the status must be recomputed without new evidence.
struct StatusWake {
  bool wake = false;
  std::uint64_t at = 0;
  friend bool operator==(const StatusWake&, const StatusWake&) = default;
};

struct StatusChanges {
  std::vector<StatusChange> changes;
  StatusWake wake;
};

// A contact announces itself for 600 s; activity without an announcement turns unknown after
// 15 s; no contact is offline in the first 5 s after this device came online.
inline constexpr std::uint64_t kAnnounceGraceSecs = 600;
inline constexpr std::uint64_t kActivitySecs = 15;
inline constexpr std::uint64_t kQuietSecs = 5;

bool status_table_enabled(const StatusTable& table) noexcept;
// Turning tracking off forgets every entry (what was reported and `online_since` stay).
void set_status_tracking(StatusTable& table, bool enabled);
void status_mark_announced(StatusTable& table, const std::string& address, std::uint64_t now);
void status_mark_seen(StatusTable& table, const std::string& address, std::uint64_t now);
// A connection from one of the contact's devices was registered.
void status_mark_connected(StatusTable& table, const std::string& address, std::uint64_t now);
// This device's presence connection came up at `now`, or went down.
void status_mark_online(StatusTable& table, std::uint64_t now);
void status_mark_offline(StatusTable& table);
// The status worker could not reach an announced contact: its announcement lapses by now (now
// + 20 with the extra time), an earlier deadline kept; only while announced and unconfirmed.
void status_shorten_grace(StatusTable& table, const std::string& address, std::uint64_t now,
                          bool extra_time);

StatusWake status_tick(StatusTable& table, std::span<const StatusInput> inputs, std::uint64_t now);
ContactStatus status_of(const StatusTable& table, const StatusInput& input, std::uint64_t now);
// The status task's step: the contacts whose status differs from what was reported (which takes
// the new value), in input order; addresses not among the inputs are forgotten silently.
StatusChanges status_changes(StatusTable& table, std::span<const StatusInput> inputs,
                             std::uint64_t now);
// Every input's status, in input order, for the interface's request of all contacts.
std::vector<std::pair<ContactStatus, std::string>> status_compute(
    StatusTable& table, std::span<const StatusInput> inputs, std::uint64_t now);

}  // namespace vantrel::mail
