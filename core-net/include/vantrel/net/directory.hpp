#pragma once
// The directory client and its one request layer. A client is cheap: it holds the base URL with
// its trailing "/" removed, a shared HTTP client (pooled connections), the shared clock read for
// the timestamp of signed requests, and the key-transparency verifier once one is set. Every
// directory call goes through directory_request, which encodes the body, signs when given a
// signing identity, sends, bounds the answer at 1 MiB and turns every failure into one
// DirectoryError.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/net/http.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/deployment/deployment_install.hpp"
#include "vantrel/proto/device/device.hpp"
#include "vantrel/proto/directory/directory_records.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/runtime/asio.hpp"

namespace vantrel::net {

template <class T>
using Task = boost::asio::awaitable<T>;
// A result in the error kinds of the catalogue, as the account layer reports them.
template <class T>
using KindResult = std::expected<T, proto::ErrorKind>;

inline constexpr std::string_view kDirectoryMediaType = "application/x-vantrel+postcard";
inline constexpr Millis kDirectoryTimeout{30'000};
// The list of requested URLs may reach 10: the first and nine redirect targets.
inline constexpr unsigned kDirectoryRedirects = 9;

// The one error of every directory call: a plain value.
struct DirectoryError {
  enum class Kind : std::uint8_t {
    Server = 0,        // a non-2xx answer whose body is the service's error record
    Transport = 1,     // no answer: refused URL, connect, TLS, redirect refusal, time-out, read
    Status = 2,        // a non-2xx answer without a readable error record
    BadAnswer = 3,     // over 1 MiB, a 2xx body that is not the expected record, or empty
    Verification = 4,  // a client-side check of the answer failed
    Encode = 5,        // the body could not be encoded or the request not signed
    PolicyRestricted = 6,
  };
  Kind kind = Kind::Transport;
  proto::DirectoryErrorBody server;  // Server
  std::uint16_t status = 0;          // Status

  static DirectoryError of(Kind k) { return DirectoryError{k, {}, 0}; }
  static DirectoryError from_server(proto::DirectoryErrorBody body) {
    return DirectoryError{Kind::Server, body, 0};
  }
  static DirectoryError from_status(std::uint16_t status) {
    return DirectoryError{Kind::Status, {}, status};
  }
  friend bool operator==(const DirectoryError&, const DirectoryError&) = default;
};

std::string_view directory_error_name(DirectoryError::Kind kind) noexcept;

proto::ErrorKind directory_error_kind(const DirectoryError& error) noexcept;
// The two errors that mean "not found": Server code 9 and Status 404.
bool directory_not_found(const DirectoryError& error) noexcept;
// A device-enrolment failure code (11, no endpoint to pair on, is server_unreachable).
proto::ErrorKind enroll_error_kind(std::uint8_t code) noexcept;
// A failed local handle check (InvalidUserAddress is the check's error 4).
proto::ErrorKind handle_error_kind(proto::IdError error) noexcept;

// The device a signed request speaks for, borrowed for one call.
struct SigningIdentity {
  const crypto::IdentityKey& identity_key;
  proto::DeviceId device_id{};
};

// Set up by the key-transparency lookups; the client only carries it.
class KtVerifier;

// How a client reaches the service beyond its base URL. The deployment is the one admission is
// asked of (the installed one unless a caller names another or none).
struct DirectoryClientOptions {
  const config::Deployment* deployment = config::installed_deployment();
  TlsTrust trust = TlsTrust::system();
  std::map<std::string, std::string, std::less<>> fixed_resolution;
  Millis timeout = kDirectoryTimeout;
};

class DirectoryClient {
 public:
  const std::string& base() const noexcept { return base_; }
  const HttpClient& http() const noexcept { return http_; }
  const proto::Clock& clock() const noexcept { return *clock_; }
  const std::shared_ptr<const proto::Clock>& shared_clock() const noexcept { return clock_; }
  const std::shared_ptr<KtVerifier>& verifier() const noexcept { return verifier_; }

 private:
  friend std::expected<DirectoryClient, DirectoryError> directory_client_with(
      std::string_view, std::shared_ptr<const proto::Clock>, DirectoryClientOptions);
  friend DirectoryClient directory_client_set_verifier(DirectoryClient,
                                                       std::shared_ptr<KtVerifier>);
  DirectoryClient(std::string base, HttpClient http, std::shared_ptr<const proto::Clock> clock)
      : base_(std::move(base)), http_(std::move(http)), clock_(std::move(clock)) {}

  std::string base_;
  HttpClient http_;
  std::shared_ptr<const proto::Clock> clock_;
  std::shared_ptr<KtVerifier> verifier_;
};

// Transport when the deployment refuses the base URL or the HTTP client cannot be built.
std::expected<DirectoryClient, DirectoryError> directory_client_with(
    std::string_view base_url, std::shared_ptr<const proto::Clock> clock,
    DirectoryClientOptions options = {});
std::expected<DirectoryClient, DirectoryError> directory_client_new(std::string_view base_url);

const KtVerifier* directory_client_verifier(const DirectoryClient& client) noexcept;
DirectoryClient directory_client_set_verifier(DirectoryClient client,
                                              std::shared_ptr<KtVerifier> verifier);

// The raw exchange behind directory_request: `path` is appended to the base as it is; the body
// is sent with the directory media type; a signer adds the Authorization header over exactly this
// method, path and body. A 2xx answer gives its body (absent when empty).
Task<std::expected<std::optional<Bytes>, DirectoryError>> directory_exchange(
    DirectoryClient client, std::string method, std::string path, std::optional<Bytes> body,
    std::optional<SigningIdentity> signer);

struct NoBody {};

// The request layer over records: the body encoded with its format version, the answer decoded
// with the canonical check (BadAnswer when it does not decode). An empty 2xx body is absent.
template <class Answer, class Body = NoBody>
Task<std::expected<std::optional<Answer>, DirectoryError>> directory_request(
    DirectoryClient client, std::string method, std::string path,
    std::optional<Body> body = std::nullopt, std::optional<SigningIdentity> signer = std::nullopt) {
  using Result = std::expected<std::optional<Answer>, DirectoryError>;
  std::optional<Bytes> bytes;
  if constexpr (!std::is_same_v<Body, NoBody>) {
    if (body) {
      auto encoded = proto::encode_versioned(*body);
      if (!encoded)
        co_return Result(std::unexpected(DirectoryError::of(DirectoryError::Kind::Encode)));
      bytes = std::move(*encoded);
    }
  }
  auto raw_task = directory_exchange(std::move(client), std::move(method), std::move(path),
                                     std::move(bytes), signer);
  auto raw = co_await std::move(raw_task);
  if (!raw) co_return Result(std::unexpected(raw.error()));
  if (!*raw) co_return Result(std::optional<Answer>{});
  auto decoded = proto::decode_directory_body<Answer>(**raw);
  if (!decoded)
    co_return Result(std::unexpected(DirectoryError::of(DirectoryError::Kind::BadAnswer)));
  co_return Result(std::optional<Answer>(std::move(*decoded)));
}

}  // namespace vantrel::net
