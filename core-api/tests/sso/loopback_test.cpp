// The sign-in's loopback listener: the request parser on raw bytes, the answer page, and the
// served loop over real sockets on 127.0.0.1 with the sign-in's checker.

#include "vantrel/api/sso/loopback.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vantrel/api/sso/callback_check.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;
using Status = SsoParseStatus;

// Hands the parser the bytes as if a connection had delivered just these so far. No socket is
// involved, so a request cut short shows up as Incomplete and not as an end of stream.
SsoParse parse_text(std::string_view text) { return sso_http_parse(proto::as_bytes(text)); }

// Builds a POST whose Content-Length counts the body as sent, before percent-decoding:
// "SAMLResponse=PHI%2B&RelayState=r1" declares 33 bytes. The blank line follows extra_headers
// directly, so each extra header must bring its own "\r\n".
std::string saml_post(std::string_view body, std::string_view extra_headers = {},
                      std::string_view type = "application/x-www-form-urlencoded") {
  return "POST /sso/saml HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra_headers) + "\r\n" + std::string(body);
}

// The target goes in unescaped, so a case can put percent escapes, repeated parameters or a path
// in another case on the wire exactly as written.
std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Pins which status wins for each shape of request. An unknown method or path is NotFound, and
// both are compared with case; a broken request line, header or parameter set is Malformed; a
// request that is merely unfinished is Incomplete, so that the caller can keep reading.
TEST(SsoListenerParse, RequestsTable) {
  struct Case {
    const char* name;
    std::string request;
    Status status;
  };
  // The padding runs to one byte past 16 KiB and the blank line that ends a header block never
  // comes. Size alone therefore has to turn what would be Incomplete into TooLarge.
  std::string big_header = "GET /sso/oidc HTTP/1.1\r\nX: ";
  big_header.resize(16'385, 'a');
  // Two rows depend on counted bytes. In "saml body still coming" the headers take 113 bytes, so
  // the cut at 120 leaves 7 of the 16 declared body bytes. In "saml length twice" both headers say
  // 14, the true size, and the repetition alone makes it Malformed.
  const std::vector<Case> cases = {
      {"code and state", get("/sso/oidc?code=c1&state=s1"), Status::Callback},
      {"error and state", get("/sso/oidc?state=s1&error=access_denied"), Status::Callback},
      {"code without state", get("/sso/oidc?code=c1"), Status::Malformed},
      {"no query", get("/sso/oidc"), Status::Malformed},
      {"code twice", get("/sso/oidc?code=a&code=b&state=s"), Status::Malformed},
      {"state twice with an error", get("/sso/oidc?state=a&state=b&error=x"), Status::Malformed},
      {"lower-case method", "get /sso/oidc?code=a&state=b HTTP/1.1\r\n\r\n", Status::NotFound},
      {"path in other case", get("/sso/OIDC?code=a&state=b"), Status::NotFound},
      {"favicon", get("/favicon.ico"), Status::NotFound},
      {"POST to the oidc path", "POST /sso/oidc HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       Status::NotFound},
      {"two spaces in the request line", "GET  /sso/oidc HTTP/1.1\r\n\r\n", Status::Malformed},
      {"two parts", "GET /sso/oidc\r\n\r\n", Status::Malformed},
      {"short version", "GET /sso/oidc HTTP/1\r\n\r\n", Status::Malformed},
      {"version 2", "GET /sso/oidc HTTP/2.0\r\n\r\n", Status::Malformed},
      {"header without colon", "GET /x HTTP/1.1\r\nHost\r\n\r\n", Status::Malformed},
      {"header block not UTF-8", "GET /x\xff HTTP/1.1\r\n\r\n", Status::Malformed},
      {"incomplete head", "GET /sso/oidc?code=a&state=b HTTP/1.1\r\n", Status::Incomplete},
      {"three bytes", "GET", Status::Incomplete},
      {"header block of 16,385 bytes", big_header, Status::TooLarge},
      {"saml form", saml_post("SAMLResponse=PHI%2B&RelayState=r1"), Status::Callback},
      {"saml form without RelayState", saml_post("SAMLResponse=PHI"), Status::Callback},
      {"saml form type in mixed case with a charset",
       saml_post("SAMLResponse=x&RelayState=r", {},
                 "Application/X-WWW-Form-URLEncoded ; charset=UTF-8"),
       Status::Callback},
      {"saml without a response", saml_post("RelayState=r1"), Status::Malformed},
      {"saml response twice", saml_post("SAMLResponse=a&SAMLResponse=b"), Status::Malformed},
      {"saml not a form", saml_post("SAMLResponse=a", {}, "text/plain"), Status::Malformed},
      {"saml body not UTF-8", saml_post("SAMLResponse=\xc3"), Status::Malformed},
      {"saml transfer-encoding", saml_post("SAMLResponse=a", "Transfer-Encoding: identity\r\n"),
       Status::TransferEncoding},
      {"saml without length",
       "POST /sso/saml HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\nx=1",
       Status::Malformed},
      {"saml length twice", saml_post("SAMLResponse=a", "Content-Length: 14\r\n"),
       Status::Malformed},
      {"saml length with a plus",
       "POST /sso/saml HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: +14\r\n\r\nSAMLResponse=a",
       Status::Callback},
      {"saml length a lone plus", saml_post("", "Content-Length: +\r\n"), Status::Malformed},
      {"saml length negative", "POST /sso/saml HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
       Status::Malformed},
      {"saml length over 2^64",
       "POST /sso/saml HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
       Status::Malformed},
      {"saml length over the bound", "POST /sso/saml HTTP/1.1\r\nContent-Length: 262145\r\n\r\n",
       Status::TooLarge},
      {"saml body still coming", saml_post("SAMLResponse=abc").substr(0, 120), Status::Incomplete},
  };
  // EXPECT and the case name let the whole table run, so one wrong row does not hide the rows
  // after it.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_text(c.request).status, c.status) << c.name;
  }
}

// The callback holds decoded values: "%2B" becomes a plus while a bare plus becomes a space, so
// "a%2Bb+c" reads as "a+b c". Unknown parameters such as extra do not disturb the result.
TEST(SsoListenerParse, CallbackValues) {
  auto oidc = parse_text(get("/sso/oidc?code=a%2Bb+c&state=s%3D1&extra=1"));
  ASSERT_EQ(oidc.status, Status::Callback);
  const auto& code = std::get<sso_callback::OidcCode>(*oidc.callback);
  EXPECT_EQ(code.code.view(), "a+b c");
  EXPECT_EQ(code.state.view(), "s=1");

  // An error without a state is still a Callback for the parser, with the state left unset.
  // Refusing it is up to the sign-in's checker, as the served loop's "error without state" case
  // shows.
  auto error = parse_text(get("/sso/oidc?error=denied"));
  ASSERT_EQ(error.status, Status::Callback);
  EXPECT_FALSE(std::get<sso_callback::OidcError>(*error.callback).state);

  // Bytes after the declared body are ignored.
  auto saml = parse_text(saml_post("SAMLResponse=PHI%2B&RelayState=r1") + "&RelayState=x");
  ASSERT_EQ(saml.status, Status::Callback);
  const auto& post = std::get<sso_callback::SamlPost>(*saml.callback);
  EXPECT_EQ(post.response.view(), "PHI+");
  ASSERT_TRUE(post.relay_state);
  EXPECT_EQ(post.relay_state->view(), "r1");

  // 262,145 bytes are refused before anything else is read.
  EXPECT_EQ(parse_text(std::string(262'145, 'G')).status, Status::TooLarge);
}

// The answer is compared byte for byte. The text appears in both title and paragraph and must be
// escaped in each, and Content-Length has to count the escaped body, not the text that was passed
// in.
TEST(SsoListenerParse, AnswerPage) {
  const std::string body =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>a&lt;b &amp; &quot;c&quot; "
      "&#39;d&#39; &gt;</title></head><body><p>a&lt;b &amp; &quot;c&quot; &#39;d&#39; "
      "&gt;</p></body></html>";
  EXPECT_EQ(sso_http_answer(200, "a<b & \"c\" 'd' >"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(body.size()) +
                "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
                "Content-Security-Policy: default-src 'none'\r\nConnection: close\r\n\r\n" +
                body);
  EXPECT_TRUE(sso_http_answer(404, {}).starts_with("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_TRUE(sso_http_answer(400, {}).starts_with("HTTP/1.1 400 Not Found\r\n"));
}

// A browser of raw bytes: one connection, the request in the given pieces, the answer read to
// the end (the listener closes every connection).
struct RawAnswer {
  // Text up to the first line break. It stays empty when the connection was refused or nothing
  // came back, which the tests use as the sign that the listener is closed.
  std::string status_line;
  std::string whole;
};

// Blocking client that runs on the test's own thread while the listener is served by the runtime's
// workers. A pause spreads the pieces over time; close_write false keeps the sending side open, so
// the listener sees a silent client and not an end of stream.
RawAnswer raw_exchange(std::uint16_t port, const std::vector<std::string>& pieces,
                       std::chrono::milliseconds pause = {}, bool close_write = true) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bounds each receive to 30 seconds, so a listener that never answers fails the test instead of
  // hanging it.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Without this, the system may hold back small writes and join them, and the listener would not
  // see the request arrive in separate pieces.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  RawAnswer answer;
  // A refused connection is an expected result and not a test failure here: the caller gets an
  // empty answer and decides what it means.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return answer;
  }
  // The listener may answer and close before the last piece is sent. MSG_NOSIGNAL turns the write
  // to a closed connection into an error return, where SIGPIPE would end the test program.
  for (const auto& piece : pieces) {
    ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    if (pause.count()) std::this_thread::sleep_for(pause);
  }
  // Only the sending half is closed. The listener reads an end of stream, yet its answer can still
  // come back on the same connection.
  if (close_write) ::shutdown(fd, SHUT_WR);
  char buf[4096];
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    // End of stream, an error and the receive timeout all end the loop; bytes that came before are
    // kept in the answer.
    if (n <= 0) break;
    answer.whole.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  answer.status_line = answer.whole.substr(0, answer.whole.find("\r\n"));
  return answer;
}

// Fixture for the served loop. Results are nested: joining the task gives an outer result for the
// task itself, and inside it the sign-in's outcome or ErrorKind, so the tests check both layers
// before reading a value.
class SsoListenerLoop : public ::testing::Test {
 protected:
  using Result = std::expected<SsoOutcome, ErrorKind>;

  SsoListener bind_listener() {
    // Port 0 lets the system pick a free port, so tests do not collide; the chosen one is read
    // back with port().
    auto listener = SsoListener::bind(runtime_.handle().io_context(), 0);
    EXPECT_TRUE(listener.has_value());
    return *listener;
  }

  // The state is a fixed text so that cases can miss it by one character. The redirect URI names
  // port 1, not the listener's port, and the test expects it back unchanged in the outcome.
  static PendingOidc pending_oidc() {
    return PendingOidc{SsoText("state-123"), SsoText("nonce"), SsoText("verifier"),
                       "http://127.0.0.1:1/sso/oidc"};
  }

  // Starts the flow on the runtime and returns at once, leaving the test thread free to play the
  // browser. The timeout bounds the whole sign-in, while limits holds the bounds for a single
  // connection, such as read_timeout.
  rt::TaskHandle<Result> serve(
      SsoListener listener, SsoPending pending,
      std::chrono::steady_clock::duration timeout = std::chrono::seconds(60),
      SsoServeLimits limits = {}) {
    return runtime_.spawn(
        "sso-listener",
        sso_loopback_flow<SsoOutcome>(std::move(listener), sso_checker(std::move(pending)), timeout,
                                      "Signed in. You can close this tab.", limits));
  }

  rt::Runtime runtime_{rt::workers(2)};
};

// One sign-in lives through the whole test. Requests that do not belong to it get a 404 and must
// leave the task running, and only then does the right callback complete it.
TEST_F(SsoListenerLoop, ForeignRequestsAreAnswered404AndTheSignInGoesOn) {
  auto listener = bind_listener();
  const auto port = listener.port();
  SsoServeLimits limits;
  // Short enough that the stalled request below is answered quickly, yet well above the 20
  // milliseconds between the pieces of the final request.
  limits.read_timeout = std::chrono::milliseconds(300);
  auto task = serve(listener, pending_oidc(), std::chrono::seconds(60), limits);

  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  // The states "state-124" and "state-12" differ from "state-123" by a last character changed or
  // missing, so a comparison of prefixes or lengths alone would let one of them through.
  const std::vector<Case> ignored = {
      {"favicon", {get("/favicon.ico")}},
      {"lower-case method", {"get /sso/oidc?code=a&state=state-123 HTTP/1.1\r\n\r\n"}},
      {"code without state", {get("/sso/oidc?code=a")}},
      {"code twice", {get("/sso/oidc?code=a&code=b&state=state-123")}},
      {"forged state", {get("/sso/oidc?code=evil&state=state-124")}},
      {"prefix of the state", {get("/sso/oidc?code=evil&state=state-12")}},
      {"error without state", {get("/sso/oidc?error=access_denied")}},
      {"SAML post at an OpenID Connect sign-in",
       {saml_post("SAMLResponse=a&RelayState=state-123")}},
      {"transfer-encoding", {saml_post("SAMLResponse=a", "Transfer-Encoding: chunked\r\n")}},
      {"header block over its bound", {"GET /sso/oidc HTTP/1.1\r\nX: " + std::string(17'000, 'a')}},
      {"end of stream within the request", {"GET /sso/oidc?code=a&state=state-123 HTTP/1.1\r\n"}},
      {"connection closed at once", {}},
  };
  // The cases share one listener and run one after another, so each also shows that the request
  // before it did not stop the loop.
  for (const auto& c : ignored) {
    const auto answer = raw_exchange(port, c.pieces);
    EXPECT_EQ(answer.status_line, "HTTP/1.1 404 Not Found") << c.name;
    EXPECT_FALSE(task.is_finished()) << c.name;
  }
  // A request that stops coming: answered once its read deadline passed.
  const auto slow = raw_exchange(port, {"GET /sso/oidc?code=a&state=state-123 HTTP/1.1\r\n"}, {},
                                 /*close_write=*/false);
  EXPECT_EQ(slow.status_line, "HTTP/1.1 404 Not Found");
  EXPECT_FALSE(task.is_finished());

  // The right answer in small pieces: each piece restarts the read deadline.
  const std::string request = get("/sso/oidc?code=the-code&state=state-123");
  std::vector<std::string> pieces;
  // The request has 73 bytes, which makes ten pieces of seven and a last one of three. The cuts
  // fall inside the request line, the state and the headers, so the listener has to join them
  // before parsing.
  for (std::size_t i = 0; i < request.size(); i += 7) pieces.push_back(request.substr(i, 7));
  const auto answer = raw_exchange(port, pieces, std::chrono::milliseconds(20));
  EXPECT_EQ(answer.status_line, "HTTP/1.1 200 OK");
  EXPECT_NE(answer.whole.find("<p>Signed in. You can close this tab.</p>"), std::string::npos);

  // Waits for the flow to end before the port is tried again; the test still holds its own copy of
  // the listener then, so the refused connection does not depend on that copy going away.
  auto result = task.join_blocking();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  const auto& outcome = std::get<sso_outcome::Oidc>(**result);
  EXPECT_EQ(outcome.code.view(), "the-code");
  EXPECT_EQ(outcome.verifier.view(), "verifier");
  EXPECT_EQ(outcome.redirect_uri, "http://127.0.0.1:1/sso/oidc");
  // The listener is closed once the sign-in ended.
  EXPECT_EQ(raw_exchange(port, {get("/favicon.ico")}).status_line, "");
}

// Once the state or relay state matches, the callback is final, whether it is good or bad. A
// provider error shows the browser the same 404 as a foreign request, so the difference can only
// be seen in the task's result.
TEST_F(SsoListenerLoop, AnswersThatEndTheSignIn) {
  struct Case {
    const char* name;
    SsoPending pending;
    std::string request;
    const char* status_line;
    std::optional<ErrorKind> error;
  };
  std::vector<Case> cases;
  cases.push_back({"provider error with the state", pending_oidc(),
                   get("/sso/oidc?state=state-123&error=access_denied"), "HTTP/1.1 404 Not Found",
                   ErrorKind::SsoFailed});
  // The state matches, so a code of 2,049 characters ends the sign-in with SsoFailed and is not
  // skipped as foreign.
  cases.push_back({"code over its bound", pending_oidc(),
                   get("/sso/oidc?state=state-123&code=" + std::string(2'049, 'c')),
                   "HTTP/1.1 404 Not Found", ErrorKind::SsoFailed});
  cases.push_back({"SAML post with the relay state", PendingSaml{SsoText("relay-1"), "_ab"},
                   saml_post("SAMLResponse=PHI%2B&RelayState=relay-1"), "HTTP/1.1 200 OK",
                   std::nullopt});
  // Each case needs a fresh listener and task, because the first final answer closes the listener.
  // The reference is not const since pending is moved out of the case.
  for (auto& c : cases) {
    auto listener = bind_listener();
    auto task = serve(listener, std::move(c.pending));
    EXPECT_EQ(raw_exchange(listener.port(), {c.request}).status_line, c.status_line) << c.name;
    auto result = task.join_blocking();
    ASSERT_TRUE(result.has_value()) << c.name;
    if (c.error) {
      ASSERT_FALSE(result->has_value()) << c.name;
      EXPECT_EQ(result->error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(result->has_value()) << c.name;
      const auto& saml = std::get<sso_outcome::Saml>(**result);
      EXPECT_EQ(saml.response.view(), "PHI+");
      EXPECT_EQ(saml.request_id, "_ab");
    }
  }
}

// No client connects, so only the overall timeout of 400 milliseconds can end the flow. It must
// come back as an ordinary SsoFailed and leave the port closed.
TEST_F(SsoListenerLoop, NoAnswerInTimeIsSsoFailed) {
  auto listener = bind_listener();
  const auto port = listener.port();
  auto task = serve(listener, pending_oidc(), std::chrono::milliseconds(400));
  auto result = task.join_blocking();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), ErrorKind::SsoFailed);
  EXPECT_EQ(raw_exchange(port, {get("/favicon.ico")}).status_line, "");
}

// No flow is served here: binding alone has to take the port and fix the address.
TEST_F(SsoListenerLoop, BindsTheLoopbackAddressOnlyAndOnePortOnce) {
  auto listener = bind_listener();
  auto state = listener.state();
  // The port is taken: a second sign-in on it cannot start.
  auto second = SsoListener::bind(runtime_.handle().io_context(), listener.port());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), ErrorKind::SsoFailed);
  // Nothing answers on the machine's other addresses: the listener is 127.0.0.1's alone.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(listener.port());
  ::inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

}  // namespace
}  // namespace vantrel::api
