#pragma once
// The loopback HTTP server that catches an identity provider's answer during one sign-in: the
// browser is redirected to "http://127.0.0.1:<port>/sso/oidc?code=...&state=..." (OpenID Connect)
// or posts a form to "/sso/saml" (SAML 2.0). The server is bound to 127.0.0.1 only, serves one
// connection at a time, reads one bounded request per connection, hands a recognised callback
// to the sign-in's checker and answers the browser with a small HTML page.
//
// Every request that is malformed, too large, too slow, for another path, or that does not
// belong to the sign-in (the checker answers "not ours": a state that is not the pending one) is
// answered 404 and the loop waits on, so another program on the machine cannot end or steer the
// sign-in; only an answer carrying the pending state ends it, accepted or refused. The request
// buffer, which can hold an authorization code or a SAML response, is overwritten with zeros
// when its connection ends, and so are the decoded form texts the callback was copied from.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/proto/text/form_urlencoded.hpp"
#include "vantrel/runtime/asio.hpp"
#include "vantrel/runtime/select.hpp"

namespace vantrel::api {

inline constexpr std::string_view kSsoOidcPath = "/sso/oidc";
inline constexpr std::string_view kSsoSamlPath = "/sso/saml";
inline constexpr std::size_t kSsoRequestMax = 262'144;
inline constexpr std::size_t kSsoHeaderBlockMax = 16'384;
inline constexpr std::size_t kSsoReadMax = 8'192;
inline constexpr std::chrono::seconds kSsoReadTimeout{10};
inline constexpr std::chrono::seconds kSsoSignInTimeout{300};

// A text that may hold a code, a state or an assertion: overwritten with zeros when it is
// released, replaced or moved from.
class SsoText {
 public:
  SsoText() = default;
  explicit SsoText(std::string_view text) : text_(text) {}
  SsoText(const SsoText& other) : text_(other.text_) {}
  SsoText(SsoText&& other) : text_(other.text_) { other.clear(); }
  SsoText& operator=(const SsoText& other);
  SsoText& operator=(SsoText&& other);
  ~SsoText() { clear(); }

  void clear() noexcept;
  std::string_view view() const noexcept { return text_; }
  std::size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }
  friend bool operator==(const SsoText& a, const SsoText& b) noexcept { return a.text_ == b.text_; }

 private:
  std::string text_;
};

namespace sso_callback {
struct OidcCode {
  SsoText code;
  SsoText state;
  friend bool operator==(const OidcCode&, const OidcCode&) = default;
};
struct OidcError {
  std::optional<SsoText> state;
  friend bool operator==(const OidcError&, const OidcError&) = default;
};
struct SamlPost {
  SsoText response;  // the SAMLResponse parameter as received
  std::optional<SsoText> relay_state;
  friend bool operator==(const SamlPost&, const SamlPost&) = default;
};
}  // namespace sso_callback

using SsoCallback =
    std::variant<sso_callback::OidcCode, sso_callback::OidcError, sso_callback::SamlPost>;

enum class SsoParseStatus : std::uint8_t {
  Callback,
  Incomplete,        // more bytes are needed
  NotFound,          // a complete request for another method or path
  Malformed,         // error 0
  TooLarge,          // error 1
  TransferEncoding,  // error 2: a "transfer-encoding" header (not supported)
};

struct SsoParse {
  SsoParseStatus status = SsoParseStatus::Incomplete;
  std::optional<SsoCallback> callback;  // with Callback
};

// Parses the bytes received so far on one connection (called again on the whole buffer after
// every read). Pure.
SsoParse sso_http_parse(proto::ByteView received);

// The value of `name` when it occurs exactly once, none when it does not occur, Malformed when it
// occurs more than once.
std::expected<std::optional<SsoText>, SsoParseStatus> sso_unique_param(
    const std::vector<proto::FormPair>& pairs, std::string_view name);

// The whole HTTP answer: status line ("OK" for 200, "Not Found" otherwise), the fixed headers,
// and a page whose title and paragraph are the HTML-escaped message.
std::string sso_http_answer(std::uint16_t status, std::string_view message);

// ---- serving

// A TCP listener bound to 127.0.0.1 for one sign-in; closed when the last copy is dropped.
class SsoListener {
 public:
  // Binds 127.0.0.1 and `port` (0: a port the system picks). A port in use, or any other
  // failure, is sso_failed.
  static std::expected<SsoListener, proto::ErrorKind> bind(rt::asio::io_context& io,
                                                           std::uint16_t port);
  std::uint16_t port() const noexcept { return port_; }
  void close() noexcept;

  struct State;
  std::shared_ptr<State> state() const noexcept { return state_; }

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

// What the sign-in makes of a callback: the sign-in's outcome (accepted), its end with an error
// kind (refused), or none when the callback does not belong to this sign-in (answered 404; the
// loop goes on). The outcome type is the caller's: `Outcome` of the checker.
template <class Outcome>
using SsoVerdict = std::optional<std::expected<Outcome, proto::ErrorKind>>;

struct SsoServeLimits {
  std::chrono::steady_clock::duration read_timeout = kSsoReadTimeout;
};

namespace detail {
struct SsoConnection;
// The next request that parses as a callback. Every other request is answered 404 and its
// connection closed; `listener_failed` when accepting failed (the loop's end).
struct SsoRequest {
  std::shared_ptr<SsoConnection> conn;
  std::optional<SsoCallback> callback;
  bool listener_failed = false;
};
rt::awaitable<SsoRequest> sso_next_request(std::shared_ptr<SsoListener::State> listener,
                                           SsoServeLimits limits);
// Writes the answer, shuts the connection down and wipes its request buffer.
rt::awaitable<void> sso_answer(std::shared_ptr<SsoConnection> conn, std::string answer);
}  // namespace detail

// Serves connections one after another until the checker accepts or refuses a callback. An
// accepted callback is answered 200 with `success_message`; a refused or foreign one 404. An
// accept failure ends the loop with sso_failed.
template <class Outcome>
rt::awaitable<std::expected<Outcome, proto::ErrorKind>> sso_listen_loop(
    SsoListener listener, std::function<SsoVerdict<Outcome>(SsoCallback&)> checker,
    std::string success_message, SsoServeLimits limits = {}) {
  for (;;) {
    detail::SsoRequest request = co_await detail::sso_next_request(listener.state(), limits);
    if (request.listener_failed) co_return std::unexpected(proto::ErrorKind::SsoFailed);
    SsoVerdict<Outcome> verdict = checker(*request.callback);
    request.callback.reset();
    // Built before the await: g++ 12 mishandles temporaries of a conditional inside co_await.
    std::string answer = verdict && verdict->has_value() ? sso_http_answer(200, success_message)
                                                         : sso_http_answer(404, {});
    co_await detail::sso_answer(std::move(request.conn), std::move(answer));
    if (verdict) co_return std::move(*verdict);
  }
}

// The loop under an overall time-out (the sign-in's 300 seconds): its end first is sso_failed.
// The listener is closed when the flow returns, whatever the result.
template <class Outcome>
rt::awaitable<std::expected<Outcome, proto::ErrorKind>> sso_loopback_flow(
    SsoListener listener, std::function<SsoVerdict<Outcome>(SsoCallback&)> checker,
    std::chrono::steady_clock::duration timeout, std::string success_message,
    SsoServeLimits limits = {}) {
  auto result = co_await rt::with_timeout(
      sso_listen_loop<Outcome>(listener, std::move(checker), std::move(success_message), limits),
      timeout);
  listener.close();
  if (!result) co_return std::unexpected(proto::ErrorKind::SsoFailed);
  co_return std::move(*result);
}

}  // namespace vantrel::api
