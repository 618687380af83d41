#include "vantrel/api/offsite/offsite_http.hpp"

#include <chrono>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include "vantrel/crypto/primitives/blake3.hpp"

namespace vantrel::api::offsite {

DestinationError status_outcome(std::uint16_t status) noexcept {
  if (status == 401 || status == 403) return DestinationError::Auth;
  if (status == 408 || status == 429 || (status >= 500 && status <= 599))
    return DestinationError::Busy;
  if (status == 413) return DestinationError::TooLarge;
  return DestinationError::Rejected;
}

std::chrono::seconds upload_time_limit(std::size_t body_len) noexcept {
  return std::chrono::seconds(60 + static_cast<std::int64_t>(body_len / kOffsiteAnswerCap));
}

std::string percent_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
    bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                b == '-' || b == '.' || b == '_' || b == '~';
    if (keep) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  return percent_encode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

namespace {
void append_segments(std::string& out, std::string_view s) {
  for (std::size_t at = 0; at <= s.size();) {
    std::size_t end = s.find('/', at);
    if (end == std::string_view::npos) end = s.size();
    if (end > at) {
      out.push_back('/');
      out += percent_encode(s.substr(at, end - at));
    }
    at = end + 1;
  }
}
}  // namespace

std::string encode_url_path(std::string_view prefix, std::string_view path) {
  std::string out;
  append_segments(out, prefix);
  append_segments(out, path);
  return out;
}

std::string destination_kind_name(std::string_view address_text, CredentialKind kind) {
  static constexpr std::string_view kNames[] = {"none", "s3", "sas", "webdav", "entra", "owner"};
  static constexpr char kHex[] = "0123456789abcdef";
  auto index = static_cast<std::size_t>(kind);
  std::string_view name = index < std::size(kNames) ? kNames[index] : kNames[0];
  auto digest = crypto::blake3_hash(crypto::ByteView(
      reinterpret_cast<const std::uint8_t*>(address_text.data()), address_text.size()));
  std::string out = "offsite-";
  out += name;
  out.push_back('-');
  for (std::size_t i = 0; i < 8; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace vantrel::api::offsite
