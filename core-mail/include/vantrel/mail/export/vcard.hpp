#pragma once
// Contact cards as vCard 3.0 files: read leniently into entries, written with the contact's
// service address as X-VANTREL-ID and as an IMPP "vantrel:" address.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/mail/export/content_lines.hpp"
#include "vantrel/proto/encoding/wire.hpp"

namespace vantrel::mail {

inline constexpr std::size_t kVCardsMax = 5000;
inline constexpr std::size_t kVCardEmailsMax = 16;
inline constexpr std::size_t kVCardTextMax = 4000;

// One card of a file (the signed contact card of the protocol is another record).
struct VCardEntry {
  std::string name;  // FN
  std::string nickname;
  std::string note;
  std::vector<std::string> emails;
  std::optional<std::string> id;      // the contact's user address on the service
  std::optional<proto::Bytes> photo;  // written when recognised, never read
  friend bool operator==(const VCardEntry&, const VCardEntry&) = default;
};

// The errors of the content-line layer, plus TooLarge for a 5,001st card and Malformed for a
// card opened inside another, closed without one open, or left open.
using CardReadError = ContentError;

std::expected<std::vector<VCardEntry>, CardReadError> parse_vcards(std::string_view text);
std::string write_vcards(const std::vector<VCardEntry>& cards);

}  // namespace vantrel::mail
