#include "vantrel/api/offsite/offsite_http.hpp"

#include <chrono>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include <sodium.h>

#include "vantrel/crypto/primitives/blake3.hpp"

namespace vantrel::api::offsite {

std::expected<net::HttpClient, DestinationError> offsite_user_agent_client(
    const OffsiteNet& options) {
  net::HttpSettings settings;
  settings.user_agent = std::string(kOffsiteUserAgent);
  settings.connect_timeout = std::chrono::duration_cast<net::Millis>(kOffsiteConnectTimeout);
  settings.request_timeout = std::chrono::duration_cast<net::Millis>(kLookupTimeLimit);
  settings.answer_cap = kOffsiteAnswerCap;
  settings.redirect_limit = 0;
  settings.deployment = nullptr;
  settings.trust = options.trust;
  settings.fixed_resolution = options.fixed_resolution;
  auto client = net::HttpClient::create(std::move(settings));
  if (!client) return std::unexpected(DestinationError::Unreachable);
  return std::move(*client);
}

void with_timeout(net::HttpRequest& request, std::chrono::seconds seconds,
                  std::chrono::nanoseconds nanos) {
  // Rounded up, so a limit is never shorter than asked.
  const auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(seconds) + nanos;
  request.timeout = std::chrono::ceil<net::Millis>(total);
}

namespace {
DestinationError transport_outcome(net::HttpErrorKind kind) noexcept {
  switch (kind) {
    case net::HttpErrorKind::TooLarge:
      return DestinationError::Malformed;
    case net::HttpErrorKind::InvalidUrl:
    case net::HttpErrorKind::NotPermitted:
    case net::HttpErrorKind::RedirectRefused:
      return DestinationError::Rejected;
    default:
      return DestinationError::Unreachable;
  }
}
}  // namespace

rt::awaitable<std::expected<OffsiteAnswer, DestinationError>> send_and_read(
    const net::HttpClient& client, net::HttpRequest request) {
  auto sending = client.send(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(transport_outcome(answer.error().kind));
  co_return OffsiteAnswer{answer->status, std::move(answer->body)};
}

rt::awaitable<std::expected<net::Bytes, DestinationError>> send_and_check(
    const net::HttpClient& client, net::HttpRequest request) {
  auto reading = send_and_read(client, std::move(request));
  auto answer = co_await std::move(reading);
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299)
    co_return std::unexpected(status_outcome(answer->status));
  co_return std::move(answer->body);
}

void wipe_text(std::string& text) noexcept {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
}

DestinationError status_outcome(std::uint16_t status) noexcept {
  if (status == 401 || status == 403) return DestinationError::Auth;
  // 507 Insufficient Storage is a full disk or quota, not a server asking to try again soon.
  if (status == 413 || status == 507) return DestinationError::TooLarge;
  if (status == 408 || status == 429 || (status >= 500 && status <= 599))
    return DestinationError::Busy;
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
