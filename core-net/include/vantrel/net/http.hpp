#pragma once
// The one HTTP/1.1 client of the service clients. A client is cheap to clone: clones share the
// settings, the TLS context and a pool of keep-alive connections per origin. Every hop of a
// request (the first URL and each redirect) is admitted against the deployment before anything
// is connected; answers are bounded by a byte cap that a declared length is checked against
// before the body is read and that the body is counted against as it arrives.
//
// A request is one attempt: nothing is retried and nothing is sent twice. A pooled connection is
// checked before reuse (closed by the peer, or unexpected bytes waiting, and it is dropped); an
// exchange that does not finish (an error, a time-out, an abandoned task) drops its connection.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/proto/deployment/deployment.hpp"
#include "vantrel/proto/deployment/deployment_install.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/proto/text/url.hpp"
#include "vantrel/runtime/asio.hpp"

namespace vantrel::net {

using proto::Bytes;
using proto::ByteView;
using Millis = std::chrono::milliseconds;

inline constexpr std::string_view kUserAgent = "vantrel-client";

enum class HttpErrorKind : std::uint8_t {
  InvalidUrl = 0,    // a URL or redirect target that does not parse, or not http/https
  NotPermitted = 1,  // the deployment refuses the URL of a hop (config::kEndpointNotPermittedText)
  RedirectRefused = 2,  // https to http, or a cross-origin hop of a request carrying credentials
  Connect = 3,          // resolving or connecting failed
  Tls = 4,              // the TLS handshake or the certificate check failed
  TimedOut = 5,         // the connect or the whole-request time-out passed
  Io = 6,               // sending the request or reading the answer failed
  TooLarge = 7,         // the answer declares or carries more than the cap
  Setup = 8,            // the client could not be built (TLS context, trust roots)
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Io;
  std::string detail;  // for logs and tests; never carries header values or bodies
  friend bool operator==(const HttpError&, const HttpError&) = default;
};

std::string_view http_error_name(HttpErrorKind kind) noexcept;

// Where certificates are checked against: the system's trust store, or, only through the explicit
// test call, one PEM root of a test CA instead.
class TlsTrust {
 public:
  static TlsTrust system() { return TlsTrust{}; }
  static TlsTrust with_test_ca(std::string pem) {
    TlsTrust t;
    t.test_ca_pem_ = std::move(pem);
    return t;
  }
  const std::optional<std::string>& test_ca_pem() const noexcept { return test_ca_pem_; }

 private:
  std::optional<std::string> test_ca_pem_;
};

struct HttpSettings {
  std::string user_agent{kUserAgent};
  std::optional<Millis> connect_timeout;  // resolving, connecting and the TLS handshake
  Millis request_timeout{30'000};         // the whole exchange, redirects included
  std::size_t answer_cap = 1u << 20;      // an answer of exactly this many bytes is read
  unsigned redirect_limit = 10;           // redirects followed; the next one is returned as is
  // The deployment whose admission every hop must pass (none: every URL is admitted).
  const config::Deployment* deployment = nullptr;
  // Host names connected to at a fixed address instead of being resolved (the name still goes
  // into SNI, the certificate check and the Host header).
  std::map<std::string, std::string, std::less<>> fixed_resolution;
  TlsTrust trust = TlsTrust::system();
  std::size_t idle_per_origin = 8;  // pooled idle connections kept per origin
};

// How a service client reaches its service beyond its base URL: the deployment every hop is
// admitted against (the installed one unless a caller names another or none), trust and fixed
// resolution (tests name their CA and host names).
struct ServiceClientOptions {
  const config::Deployment* deployment = config::installed_deployment();
  TlsTrust trust = TlsTrust::system();
  std::map<std::string, std::string, std::less<>> fixed_resolution;
};

// The HTTP client of a service client: these limits and the options' admission, trust and fixed
// resolution.
struct ServiceLimits {
  std::optional<Millis> connect_timeout;
  Millis request_timeout{30'000};
  std::size_t answer_cap = 1u << 20;
  unsigned redirect_limit = 10;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<Bytes> body;  // absent: no body and no Content-Type
  std::optional<std::string> content_type;
  std::optional<Millis> timeout;  // overrides the client's whole-request time-out
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;
  Bytes body;
  std::string url;  // the URL that answered (after redirects)
  // The first header of that name (case-insensitive), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Counters of one client and its clones, for tests and benchmarks.
struct HttpPoolStats {
  std::uint64_t connections_opened = 0;
  std::uint64_t connections_reused = 0;
  std::uint64_t connections_discarded = 0;  // pooled ones found closed or dirty before reuse
};

class HttpClient {
 public:
  static std::expected<HttpClient, HttpError> create(HttpSettings settings);

  // Runs on the executor of the awaiting coroutine. Non-2xx answers are answers, not errors.
  boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request) const;

  const HttpSettings& settings() const noexcept;
  HttpPoolStats stats() const;
  // Closes every idle pooled connection.
  void clear_pool() const;

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

std::expected<HttpClient, HttpError> service_http_client(ServiceClientOptions options,
                                                         ServiceLimits limits);

// The redirect decision, shared by the client and its tests. `from` is the URL that answered,
// `location` the header's text; `credentialed` is true when the request carries Authorization
// or a "vantrel-" header. On success the target URL.
std::expected<proto::Url, HttpError> redirect_target(const proto::Url& from,
                                                     std::string_view location, bool credentialed,
                                                     const config::Deployment* deployment);

// Scheme, host and effective port.
bool same_origin(const proto::Url& a, const proto::Url& b) noexcept;

}  // namespace vantrel::net
