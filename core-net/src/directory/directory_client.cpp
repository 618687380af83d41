/*
 * Builds directory clients, carries out their HTTP exchanges and narrows failures to ErrorKind.
 * directory_client_with admits the endpoint, sets the transport limits and trims the base URL;
 * directory_exchange appends a path to that base, signs if asked, sends, and sorts the result into
 * a body, no body or a DirectoryError. The mapping functions then translate such errors, so the
 * kind picked during the exchange decides what later callers are told.
 */
#include "vantrel/net/directory.hpp"

#include "vantrel/crypto/directory/signed_request.hpp"
#include "vantrel/proto/deployment/endpoint_admission.hpp"

namespace vantrel::net {

using Kind = DirectoryError::Kind;

std::string_view directory_error_name(Kind kind) noexcept {
  switch (kind) {
    case Kind::Server:
      return "Server";
    case Kind::Transport:
      return "Transport";
    case Kind::Status:
      return "Status";
    case Kind::BadAnswer:
      return "BadAnswer";
    case Kind::Verification:
      return "Verification";
    case Kind::Encode:
      return "Encode";
    case Kind::PolicyRestricted:
      return "PolicyRestricted";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets
  // compiler warnings point out a newly added kind.
  return "Unknown";
}

// Callers cannot tell a malformed answer from a failed verification after this mapping, since both
// become VerificationFailed. Server errors are translated by their record code, plain statuses
// only by whether they are 404.
proto::ErrorKind directory_error_kind(const DirectoryError& error) noexcept {
  using proto::ErrorKind;
  switch (error.kind) {
    case Kind::Transport:
      return ErrorKind::ServerUnreachable;
    case Kind::Server:
      return proto::directory_error_kind(error.server.code);
    case Kind::Status:
      return error.status == 404 ? ErrorKind::NotFound : ErrorKind::ServerRejected;
    case Kind::BadAnswer:
    case Kind::Verification:
      return ErrorKind::VerificationFailed;
    case Kind::Encode:
      return ErrorKind::ServerRejected;
    case Kind::PolicyRestricted:
      return ErrorKind::PolicyRestricted;
  }
  return ErrorKind::Internal;
}

// Absence arrives either as a server record with code 9 or as a bare 404. directory_exchange
// prefers the record, so a 404 whose body decodes to a different code is not treated as absence
// here.
bool directory_not_found(const DirectoryError& error) noexcept {
  return (error.kind == Kind::Server && error.server.code == 9) ||
         (error.kind == Kind::Status && error.status == 404);
}

// These codes are numbered separately from the directory's record codes: 9 means PolicyRestricted
// here but not found in directory_not_found, so the two mappings cannot be merged.
proto::ErrorKind enroll_error_kind(std::uint8_t code) noexcept {
  using proto::ErrorKind;
  switch (code) {
    case 0:
      return ErrorKind::InvalidPairingCode;
    case 3:
      return ErrorKind::TooManyDevices;
    case 9:
      return ErrorKind::PolicyRestricted;
    case 10:
      return ErrorKind::CryptoFailed;
    case 11:
      return ErrorKind::ServerUnreachable;
    default:
      return ErrorKind::PairingFailed;
  }
}

proto::ErrorKind handle_error_kind(proto::IdError error) noexcept {
  switch (error) {
    case proto::IdError::HandleReserved:
      return proto::ErrorKind::HandleUnavailable;
    case proto::IdError::InvalidUserAddress:
      return proto::ErrorKind::InvalidUserId;
    default:
      return proto::ErrorKind::InvalidHandle;
  }
}

std::expected<DirectoryClient, DirectoryError> directory_client_with(
    std::string_view base_url, std::shared_ptr<const proto::Clock> clock,
    DirectoryClientOptions options) {
  // A refused endpoint ends here, before any HTTP client exists, and is reported with the same
  // kind as a failed client creation.
  if (config::endpoint_refused(options.deployment, base_url))
    return std::unexpected(DirectoryError::of(Kind::Transport));
  HttpSettings settings;
  settings.request_timeout = options.timeout;
  settings.answer_cap = proto::kDirectoryBodyMax;
  settings.redirect_limit = kDirectoryRedirects;
  settings.deployment = options.deployment;
  settings.fixed_resolution = std::move(options.fixed_resolution);
  settings.trust = std::move(options.trust);
  auto http = HttpClient::create(std::move(settings));
  if (!http) return std::unexpected(DirectoryError::of(Kind::Transport));
  // Request paths begin with a slash, so trailing ones are removed from the base: "host/api//"
  // becomes "host/api", and adding "/v1/config" gives a single slash at the join.
  std::string_view base = base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return DirectoryClient(std::string(base), std::move(*http), std::move(clock));
}

std::expected<DirectoryClient, DirectoryError> directory_client_new(std::string_view base_url) {
  return directory_client_with(base_url, proto::system_clock_new());
}

const KtVerifier* directory_client_verifier(const DirectoryClient& client) noexcept {
  return client.verifier().get();
}

// Changes its own by-value copy, so the verifier takes effect only where the caller stores the
// returned client.
DirectoryClient directory_client_set_verifier(DirectoryClient client,
                                              std::shared_ptr<KtVerifier> verifier) {
  client.verifier_ = std::move(verifier);
  return client;
}

Task<std::expected<std::optional<Bytes>, DirectoryError>> directory_exchange(
    DirectoryClient client, std::string method, std::string path, std::optional<Bytes> body,
    std::optional<SigningIdentity> signer) {
  using Result = std::expected<std::optional<Bytes>, DirectoryError>;
  HttpRequest request;
  request.url = client.base() + path;
  // The header covers method, path with any query, the client clock's time and the body, or empty
  // bytes when there is none. It has to be made before method and body are moved into the request
  // below.
  if (signer) {
    const Bytes empty;
    auto header = crypto::sign_request_header(signer->identity_key, signer->device_id, method, path,
                                              client.clock().now_unix_secs(), body ? *body : empty);
    if (!header) co_return Result(std::unexpected(DirectoryError::of(Kind::Encode)));
    request.headers.push_back({std::string(proto::kAuthorizationHeader), std::move(*header)});
  }
  request.method = std::move(method);
  if (body) {
    request.content_type = std::string(kDirectoryMediaType);
    request.body = std::move(body);
  }

  auto answer_task = client.http().send(std::move(request));
  auto answer = co_await std::move(answer_task);
  if (!answer) {
    // The size checks come before the status: an oversized answer of any status is BadAnswer.
    const Kind kind =
        answer.error().kind == HttpErrorKind::TooLarge ? Kind::BadAnswer : Kind::Transport;
    co_return Result(std::unexpected(DirectoryError::of(kind)));
  }
  if (answer->status < 200 || answer->status > 299) {
    // A decodable error record wins over the status because it carries a specific code; the bare
    // status is used only when decoding fails.
    if (auto record = proto::decode_directory_error(answer->body)) {
      co_return Result(std::unexpected(DirectoryError::from_server(*record)));
    }
    co_return Result(std::unexpected(DirectoryError::from_status(answer->status)));
  }
  // An empty 2xx body is success without a value, and the caller decides whether that is
  // acceptable.
  if (answer->body.empty()) co_return Result(std::optional<Bytes>{});
  co_return Result(std::optional<Bytes>(std::move(answer->body)));
}

}  // namespace vantrel::net
