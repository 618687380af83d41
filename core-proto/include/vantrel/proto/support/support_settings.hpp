#pragma once
// The support desk's settings on this device: the name its team entries are signed with, a list
// of named values the desk keeps (read and checked, not used by the ticket views), and the
// service-level targets in minutes per severity. Until a row is stored the defaults apply.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

inline constexpr std::string_view kSupportSettingsTable = "app_support";
inline constexpr std::uint8_t kSupportSettingsRowByte = 0xC1;
inline constexpr std::size_t kSupportAuthorMaxLen = 64;
inline constexpr std::size_t kSupportEntriesMax = 100;
// Every target lies in 1 minute to 90 days.
inline constexpr std::uint32_t kSupportTargetMin = 1;
inline constexpr std::uint32_t kSupportTargetMax = 129'600;

struct SupportEntry {
  std::string text;  // not blank, no control character
  std::uint8_t value = 0;
  VANTREL_FIELDS(text, value)
  friend bool operator==(const SupportEntry&, const SupportEntry&) = default;
};

// The first-response and resolution targets of one severity, in minutes.
struct SupportTargets {
  std::uint32_t first_response = 0;
  std::uint32_t resolution = 0;
  VANTREL_FIELDS(first_response, resolution)
  friend bool operator==(const SupportTargets&, const SupportTargets&) = default;
};

enum class SupportSeverity : std::uint8_t { Low = 0, Normal = 1, High = 2, Urgent = 3 };

struct SupportSettings {
  BoundedString<kSupportAuthorMaxLen> author;  // no control character
  BoundedList<SupportEntry, kSupportEntriesMax> entries;
  // Low, normal, high, urgent.
  std::array<SupportTargets, 4> targets{{{1440, 10080}, {480, 4320}, {240, 1440}, {60, 480}}};
  VANTREL_FIELDS(author, entries, targets)
  friend bool operator==(const SupportSettings&, const SupportSettings&) = default;

  const SupportTargets& targets_for(SupportSeverity s) const noexcept {
    return targets[static_cast<std::size_t>(s)];
  }
};

std::expected<Bytes, ProtoError> encode_support_settings(const SupportSettings& settings);
// The versioned record with its bounds (author 64 bytes, 100 entries); the checks are apart.
std::expected<SupportSettings, ProtoError> decode_support_settings(ByteView row);
// Every target within 1 to 129,600; no control character in the author or an entry; no blank
// entry. A failure is invalid_draft.
std::expected<void, ErrorKind> check_support_settings(const SupportSettings& settings);
// The settings a stored row (or none) gives: none is the defaults, a row that does not decode
// storage_failed, one that fails the checks invalid_draft.
std::expected<SupportSettings, ErrorKind> read_support_settings(std::optional<ByteView> row);

}  // namespace vantrel::proto
