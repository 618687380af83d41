/*
 * Builds the DNS names and record text through which a domain announces its organisation key, and
 * parses such text back into the key. The parser cuts the text at semicolons and hands each field
 * to split_key_value. Its result has three outcomes: a key, an empty optional for text that is
 * some other kind of record, and InvalidRecord.
 */
#include "vantrel/proto/org/org_discovery.hpp"

#include <algorithm>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/text/ascii_case.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::proto {
namespace {

constexpr std::string_view kCodeWord = "vantrel1";

bool is_key_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

// The closing dot makes the name absolute, so "example.com" gives "_vantrel.example.com." and a
// resolver adds no search suffix. Pass the domain without its own trailing dot.
std::string discovery_dns_name(std::string_view domain) {
  std::string out = "_vantrel.";
  out += domain;
  out += '.';
  return out;
}

std::string discovery_srv_name(std::string_view domain) {
  std::string out = "_vantrel._tcp.";
  out += domain;
  out += '.';
  return out;
}

std::string org_discovery_record_text(const Digest32& key) {
  std::string out = "v=";
  out += kCodeWord;
  out += "; org=";
  out += base32_lower32(key);
  return out;
}

// Splits at the first '=', so a value may itself contain '='. The views point into the caller's
// text and must not outlive it.
std::optional<std::pair<std::string_view, std::string_view>> split_key_value(
    std::string_view field) {
  const std::size_t eq = field.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view key = trim_white_space(field.substr(0, eq));
  if (key.empty() || !std::all_of(key.begin(), key.end(), is_key_char)) return std::nullopt;
  return std::pair{key, trim_white_space(field.substr(eq + 1))};
}

std::expected<std::optional<Digest32>, DiscoveryError> parse_org_discovery_record(
    std::string_view text) {
  const auto invalid = std::unexpected(DiscoveryError::InvalidRecord);
  if (text.size() > kDiscoveryRecordMaxLen) return invalid;

  std::size_t start = 0;
  auto next_field = [&]() -> std::optional<std::string_view> {
    // Uses > rather than >= so that empty text still yields one empty field, which keeps the
    // unchecked dereference of the first call valid.
    if (start > text.size()) return std::nullopt;
    const std::size_t semi = text.find(';', start);
    const std::size_t end = semi == std::string_view::npos ? text.size() : semi;
    const std::string_view field = text.substr(start, end - start);
    start = end + 1;
    return field;
  };

  const auto first = split_key_value(*next_field());
  // A foreign record such as "v=spf1 -all" ends here as an empty optional, not as an error.
  if (!first || !ascii_iequal(first->first, "v") || !ascii_iequal(first->second, kCodeWord)) {
    return std::optional<Digest32>{};
  }
  std::optional<Digest32> key;
  while (auto field = next_field()) {
    if (trim_white_space(*field).empty()) continue;
    const auto kv = split_key_value(*field);
    if (!kv || ascii_iequal(kv->first, "v")) return invalid;
    // Unknown keys are skipped, but they must still be well-formed pairs; a second "v" or "org" is
    // refused.
    if (!ascii_iequal(kv->first, "org")) continue;
    if (key) return invalid;
    key = decode_base32_key(kv->second);
    if (!key) return invalid;
  }
  if (!key) return invalid;
  return key;
}

}  // namespace vantrel::proto
