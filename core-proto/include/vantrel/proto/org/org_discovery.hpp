#pragma once
// How an organisation publishes itself under its domain: the DNS names of its discovery record
// and service location, and the text of the discovery record that carries its 32-byte key.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kDiscoveryRecordMaxLen = 1024;

// A TXT record of this system that is broken (foreign records are not an error).
enum class DiscoveryError : std::uint8_t { InvalidRecord = 0 };

// "_vantrel." domain "." (the TXT record) and "_vantrel._tcp." domain "." (the service location).
std::string discovery_dns_name(std::string_view domain);
std::string discovery_srv_name(std::string_view domain);

// "v=vantrel1; org=" and the key's 52-character base32 text: 68 characters.
std::string org_discovery_record_text(const Digest32& key);

// None for a text that is not a discovery record of this system (its first field is not
// v=vantrel1, in any ASCII case); the key of a well-formed one; InvalidRecord for a broken one
// (over 1,024 bytes, a field without a key, a second v or org, a bad key text, no org field).
std::expected<std::optional<Digest32>, DiscoveryError> parse_org_discovery_record(
    std::string_view text);

// One field: the trimmed text before the first "=" as the key (non-empty, of A-Z, a-z, 0-9 and
// "-") and the trimmed text after it as the value; none when the field has no such key.
std::optional<std::pair<std::string_view, std::string_view>> split_key_value(
    std::string_view field);

}  // namespace vantrel::proto
