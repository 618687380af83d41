#pragma once
// The support team's own steps on a ticket (assign, note, merge, tags), which never travel as
// mail: one list per ticket and per device, stored locally under the ticket id and synced to the
// account's other devices.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/encoding/bounded.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kTeamEntriesMax = 200;
// The longest encoded list: the largest value the sync log carries.
inline constexpr std::size_t kTeamEntryListMaxLen = 524288;
inline constexpr std::string_view kTeamEntriesTable = "app_support";  // row id: the ticket id

struct TeamEntry {
  Id16 id{};             // random, drawn when the entry is made
  std::uint64_t at = 0;  // Unix seconds
  BoundedString<64> author;
  BoundedString<4096> record;  // the ticket part as compact JSON
  BoundedString<80000> text;
  VANTREL_FIELDS(id, at, author, record, text)
  friend bool operator==(const TeamEntry&, const TeamEntry&) = default;
};

// The stored and synced value: the version 0, then the entries, oldest first. More than 200
// entries or an encoding over 524,288 bytes is content_too_large and nothing is written; a text
// that is not UTF-8 is internal.
std::expected<Bytes, ErrorKind> encode_team_entry_list(std::span<const TeamEntry> entries);

// The versioned canonical read of a list.
std::expected<std::vector<TeamEntry>, ProtoError> decode_team_entry_list(ByteView in);

}  // namespace vantrel::proto
