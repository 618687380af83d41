#pragma once
// The rules every HTTP destination shares: how an answer's status becomes a destination error,
// the time limit of each kind of request, and how item paths are percent-encoded into URLs.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "vantrel/api/offsite/destination.hpp"
#include "vantrel/net/http.hpp"

namespace vantrel::api::offsite {

// The largest answer body read; one byte more is malformed.
inline constexpr std::size_t kOffsiteAnswerCap = 262'144;

// A status the caller does not accept as success: 401/403 auth; 408, 429 and 500-599 busy; 413
// too_large; anything else (1xx, 2xx, 3xx, other 4xx, numbers outside 100-599) rejected.
DestinationError status_outcome(std::uint16_t status) noexcept;

// Total limit of a request carrying an item or a piece of one: 60 s plus one second per full
// 262,144 bytes of body.
std::chrono::seconds upload_time_limit(std::size_t body_len) noexcept;
// Lookups, upload-session creation and collection creation.
inline constexpr std::chrono::seconds kLookupTimeLimit{60};
// Token requests.
inline constexpr std::chrono::seconds kTokenTimeLimit{30};

// The user agent of every offsite request.
inline constexpr std::string_view kOffsiteUserAgent = "vantrel-offsite/0.1.0";
inline constexpr std::chrono::seconds kOffsiteConnectTimeout{15};

// Where the offsite client connects beyond the URL: the system trust store and ordinary name
// resolution unless a test names its CA or fixed addresses.
struct OffsiteNet {
  net::TlsTrust trust = net::TlsTrust::system();
  std::map<std::string, std::string, std::less<>> fixed_resolution;
};

// The HTTP client of every destination and token call: the offsite user agent, no redirect
// followed (a 3xx is an answer), connect time-out 15 s, answers read up to kOffsiteAnswerCap
// bytes. Destinations are the user's own choice, so no deployment admission applies.
// Unreachable when the client cannot be built.
std::expected<net::HttpClient, DestinationError> offsite_user_agent_client(
    const OffsiteNet& options = {});

// Sets the request's total time limit: connecting, sending and reading the whole answer.
void with_timeout(net::HttpRequest& request, std::chrono::seconds seconds,
                  std::chrono::nanoseconds nanos = {});

struct OffsiteAnswer {
  std::uint16_t status = 0;
  net::Bytes body;
};

// One exchange. A transport failure of any kind (resolving, connecting, TLS, the time limit, a
// body cut off) is Unreachable; an answer body over kOffsiteAnswerCap bytes is Malformed; a URL
// the client refuses is Rejected. Any status is an answer.
rt::awaitable<std::expected<OffsiteAnswer, DestinationError>> send_and_read(
    const net::HttpClient& client, net::HttpRequest request);
// send_and_read, then a 2xx gives the body and any other status status_outcome(status).
rt::awaitable<std::expected<net::Bytes, DestinationError>> send_and_check(
    const net::HttpClient& client, net::HttpRequest request);

// Overwrites a text that held a secret (a password, a signature, a token) and empties it.
void wipe_text(std::string& text) noexcept;

// Unreserved ASCII (letters, digits, "-._~") stays; every other byte becomes %XX (upper case).
std::string percent_encode(std::span<const std::uint8_t> bytes);
std::string percent_encode(std::string_view text);

// The non-empty "/"-segments of the prefix and then of the path, each as "/" + its encoding;
// empty when neither has a segment, never ending in "/".
std::string encode_url_path(std::string_view prefix, std::string_view path);

// The kinds of secret a destination keeps in the credential store.
enum class CredentialKind : std::uint8_t {
  None = 0,
  S3 = 1,
  Sas = 2,
  WebDav = 3,
  Entra = 4,
  Owner = 5
};

// The credential-store key of one kind of secret of one account: "offsite-" + kind name ("none",
// "s3", "sas", "webdav", "entra", "owner") + "-" + the first 16 lower-case hexadecimal digits of
// the BLAKE3 hash of the account's address text.
std::string destination_kind_name(std::string_view address_text, CredentialKind kind);

}  // namespace vantrel::api::offsite
