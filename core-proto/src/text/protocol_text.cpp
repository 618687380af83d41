/*
 * Builds the query for a bucket bitmap and a starting number, and checks text fields.
 */
#include "vantrel/proto/text/protocol_text.hpp"

#include <charconv>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/wire.hpp"

namespace vantrel::proto {

// The buckets always take 64 hex digits and the number has no padding, so the longest result is 8
// + 64 + 7 + 20 = 99 characters.
std::string kt_changes_query(const std::array<std::uint8_t, 32>& buckets, std::uint64_t since) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::string_view kBuckets = "buckets=";
  static constexpr std::string_view kSince = "&since=";
  std::string out;
  out.reserve(kKtChangesQueryMax);
  out.append(kBuckets);
  for (std::uint8_t b : buckets) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  out.append(kSince);
  char digits[20];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, since);
  (void)ec;  // 20 digits hold every u64
  out.append(digits, end);
  return out;
}

// The error is the `field` view itself, so its characters must outlive the result. Trimming serves
// the blank test only; the length check sees the untrimmed text.
std::expected<void, std::string_view> check_text_field(std::string_view text, std::size_t max_chars,
                                                       std::string_view field) noexcept {
  if (trim_white_space(text).empty()) return std::unexpected(field);
  if (!plain_text_within(text, max_chars, false)) return std::unexpected(field);
  return {};
}

}  // namespace vantrel::proto
