#pragma once
// The program's recent outcome events, kept in memory for support diagnostics: one process-wide
// ring of at most 200 entries ("<unix seconds> <event>" and " code=<code>" when the event carries
// one), oldest first, behind one lock held only to trim, append or copy. Only names and codes are
// kept, never other field values; a name or code that is not 1 to 64 of a-z, 0-9, "_" and ".", or
// that the diagnostics' redaction would mask (a token-like run), is not recorded at all.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/runtime/log.hpp"

namespace vantrel::api::support {

inline constexpr std::size_t kRecentEventsMax = 200;
inline constexpr std::size_t kRecentNameMax = 64;

// 1 to 64 characters, each a-z, 0-9, "_" or ".".
bool recent_name_admissible(std::string_view name) noexcept;

// Appends the entry, dropping the oldest beyond 200; an inadmissible name or code records
// nothing. Never fails.
void recent_events_record(std::uint64_t seconds, std::string_view name,
                          std::optional<std::string_view> code);
// A copy of every entry, oldest first.
std::vector<std::string> recent_events_snapshot();
// Empties the ring (tests).
void recent_events_clear();

// The log layer that feeds the ring: events of level info, warning and error; the event's name
// and its "code" field when that field is a text; the time from the system clock.
std::shared_ptr<rt::log::Layer> recent_events_layer();

}  // namespace vantrel::api::support
