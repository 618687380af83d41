#pragma once
// Small text pieces of the protocol layer: the query of the key-transparency change poll and the
// check of a free-text field of the support records. Pure functions of their inputs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vantrel::proto {

// The longest query: 8 + 64 + 7 + 20 (u64 max in decimal).
inline constexpr std::size_t kKtChangesQueryMax = 99;

// "buckets=" and the 32 bytes as 64 lower-case hex digits, then "&since=" and `since` in decimal,
// built in one allocation of the longest result.
std::string kt_changes_query(const std::array<std::uint8_t, 32>& buckets, std::uint64_t since);

// Accepts a text that is not empty after trimming white space, has at most `max_chars` Unicode
// scalar values (untrimmed), is UTF-8 and holds no control character (below U+0020, U+007F to
// U+009F). Otherwise fails with `field`, for the caller to report.
std::expected<void, std::string_view> check_text_field(std::string_view text, std::size_t max_chars,
                                                       std::string_view field) noexcept;

}  // namespace vantrel::proto
