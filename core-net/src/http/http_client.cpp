// The HTTP/1.1 exchange on Boost.Beast: the one translation unit of the client that includes
// Beast (it is slow to compile; nothing of it reaches a header).

#include <sys/socket.h>

#include "vantrel/runtime/asio.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/select.hpp"

#include <array>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <mutex>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "http_internal.hpp"
#include "vantrel/net/http.hpp"
#include "vantrel/net/http_stream.hpp"
#include "vantrel/proto/deployment/endpoint_admission.hpp"
#include "vantrel/proto/encoding/wipe.hpp"

namespace vantrel::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

struct Connection {
  asio::execution_context* context = nullptr;  // the I/O context the sockets belong to
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;

  beast::tcp_stream& tcp() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
};

HttpError error(HttpErrorKind kind, std::string detail) {
  return HttpError{kind, std::move(detail)};
}

// An operation the runtime cancelled (the task was aborted or its time-out passed) ends the
// exchange without an answer of its own: the time-out, or the abort, is the outcome.
void throw_if_cancelled(const beast::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw rt::TaskAborted{};
}

HttpError io_error(const beast::error_code& ec, HttpErrorKind otherwise, std::string_view step) {
  if (ec == bhttp::error::body_limit) return error(HttpErrorKind::TooLarge, "answer over the cap");
  return error(otherwise, std::string(step) + ": " + ec.message());
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string origin_key(const proto::Url& url) {
  return std::string(url.scheme()) + "://" + std::string(url.hostname()) + ":" +
         std::to_string(url.port_number().value_or(url.default_port()));
}

// A streamed body is handed over in pieces of at most this many bytes.
constexpr std::size_t kStreamPiece = 16 * 1024;

// Where a streamed answer goes; absent, the answer's body is collected into the answer.
struct StreamSinks {
  const HttpHeadSink* head = nullptr;
  const HttpChunkSink* chunk = nullptr;
};

// An answer the client follows to its Location instead of returning it.
bool followed_as_redirect(const HttpResponse& answer, bool may_follow) {
  return may_follow && is_redirect(answer.status) && answer.header("Location").has_value();
}

// The same operation on whichever stream the connection has (both give the same awaitable).
template <class Op>
auto on_stream(Connection& conn, Op&& op) {
  return conn.tls ? op(*conn.tls) : op(*conn.plain);
}

// The answer's status and header fields; its body is the caller's.
template <class Body>
HttpResponse head_of(const bhttp::response<Body>& res) {
  HttpResponse out;
  out.status = static_cast<std::uint16_t>(res.result_int());
  for (const auto& field : res) {
    out.headers.push_back(HttpHeader{std::string(field.name_string()), std::string(field.value())});
  }
  return out;
}

// Sends the request on `conn` and reads the answer's head into `parser`. A declared length over
// the cap is refused before any of the body is read.
template <class Body>
asio::awaitable<std::expected<void, HttpError>> send_and_read_head(
    Connection& conn, const HttpSettings& settings, const proto::Url& url,
    const std::string& method, const std::vector<HttpHeader>& headers,
    const std::optional<Bytes>& body, const std::optional<std::string>& content_type,
    bhttp::response_parser<Body>& parser) {
  using Result = std::expected<void, HttpError>;
  // The header fields' storage is wiped when the request goes: it holds the credentials.
  bhttp::request<bhttp::vector_body<std::uint8_t>,
                 bhttp::basic_fields<proto::WipingAllocator<char>>>
      req;
  req.version(11);
  if (const auto verb = bhttp::string_to_verb(method); verb != bhttp::verb::unknown) {
    req.method(verb);
  } else {
    req.method_string(method);
  }
  std::string target(url.pathname());
  target += url.search();
  if (target.empty()) target = "/";
  req.target(target);
  req.set(bhttp::field::host, beast::string_view(url.host().data(), url.host().size()));
  req.set(bhttp::field::user_agent, settings.user_agent);
  for (const auto& h : headers) req.insert(h.name, h.value);
  if (body) {
    if (content_type) req.set(bhttp::field::content_type, *content_type);
    req.body() = *body;
  }
  req.keep_alive(true);
  req.prepare_payload();

  parser.body_limit(settings.answer_cap);
  parser.header_limit(64 * 1024);
  parser.skip(req.method() == bhttp::verb::head);  // an answer to HEAD has no body to read

  beast::error_code ec;
  auto sending = on_stream(conn, [&](auto& s) {
    return bhttp::async_write(s, req, asio::redirect_error(asio::use_awaitable, ec));
  });
  co_await std::move(sending);
  throw_if_cancelled(ec);
  if (ec) co_return Result(std::unexpected(io_error(ec, HttpErrorKind::Io, "send")));

  auto head = on_stream(conn, [&](auto& s) {
    return bhttp::async_read_header(s, conn.buffer, parser,
                                    asio::redirect_error(asio::use_awaitable, ec));
  });
  co_await std::move(head);
  throw_if_cancelled(ec);
  if (ec) co_return Result(std::unexpected(io_error(ec, HttpErrorKind::Io, "read answer head")));
  if (const auto declared = parser.content_length(); declared && *declared > settings.answer_cap) {
    co_return Result(
        std::unexpected(error(HttpErrorKind::TooLarge, "declared length over the cap")));
  }
  co_return Result();
}

// A pooled connection may be reused only when the peer has not closed it and nothing is waiting
// on it: a byte there would be read as the start of the next answer.
bool idle_connection_usable(Connection& c) {
  if (c.buffer.size() != 0) return false;
  if (c.tls && SSL_pending(c.tls->native_handle()) > 0) return false;
  auto& socket = c.tcp().socket();
  if (!socket.is_open()) return false;
  char byte = 0;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return false;  // 0: closed by the peer; above 0: unexpected bytes
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

// Every live client, so that an I/O context that shuts down can take back the pooled
// connections bound to it: a connection must not outlive the context of its sockets.
struct ClientRegistry {
  std::mutex mutex;
  std::vector<std::weak_ptr<HttpClient::Impl>> clients;
};
ClientRegistry& registry() {
  static ClientRegistry* r = new ClientRegistry;  // never destroyed: contexts may shut down late
  return *r;
}

// Registered in each I/O context that holds pooled connections; its shutdown runs while the
// context can still close sockets.
class PoolService final : public asio::execution_context::service {
 public:
  using key_type = PoolService;
  static inline asio::execution_context::id id;
  explicit PoolService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  void shutdown() override;
};

}  // namespace

struct HttpClient::Impl {
  HttpSettings settings;
  std::unique_ptr<asio::ssl::context> tls_context;
  std::map<std::string, asio::ip::address, std::less<>> fixed;

  mutable std::mutex mutex;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle;
  HttpPoolStats stats;

  std::unique_ptr<Connection> take_idle(const std::string& key, const asio::io_context& io) {
    std::vector<std::unique_ptr<Connection>> dropped;  // closed outside the lock
    std::unique_ptr<Connection> found;
    {
      std::lock_guard lock(mutex);
      auto it = idle.find(key);
      if (it == idle.end()) return nullptr;
      auto& list = it->second;
      const asio::execution_context* ctx = &io;
      // Newest first; connections of other I/O contexts stay for their own callers.
      for (auto c = list.end(); c != list.begin() && !found;) {
        --c;
        if ((*c)->context != ctx) continue;
        std::unique_ptr<Connection> conn = std::move(*c);
        c = list.erase(c);
        if (idle_connection_usable(*conn)) {
          found = std::move(conn);
          ++stats.connections_reused;
        } else {
          ++stats.connections_discarded;
          dropped.push_back(std::move(conn));
        }
      }
    }
    return found;
  }

  void put_idle(const std::string& key, std::unique_ptr<Connection> c) {
    if (settings.idle_per_origin == 0) return;  // pooling off: the connection closes here
    asio::use_service<PoolService>(*c->context);
    std::unique_ptr<Connection> overflow;
    std::lock_guard lock(mutex);
    auto& list = idle[key];
    if (list.size() >= settings.idle_per_origin) {
      overflow = std::move(list.front());
      list.erase(list.begin());
    }
    list.push_back(std::move(c));
  }

  // Closes the idle connections of an I/O context that is shutting down.
  void drop_context(const asio::execution_context* ctx) {
    std::vector<std::unique_ptr<Connection>> dropped;
    std::lock_guard lock(mutex);
    for (auto& [key, list] : idle) {
      for (auto it = list.begin(); it != list.end();) {
        if ((*it)->context == ctx) {
          dropped.push_back(std::move(*it));
          it = list.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  static std::expected<std::shared_ptr<Impl>, HttpError> make(HttpSettings settings);

  asio::awaitable<std::expected<std::unique_ptr<Connection>, HttpError>> connect(
      asio::io_context& io, const proto::Url& url);

  // A pooled connection to the origin `key` of `url`, or a new one within the connect time-out.
  asio::awaitable<std::expected<std::unique_ptr<Connection>, HttpError>> open(
      asio::io_context& io, const proto::Url& url, const std::string& key);

  // One request and its answer on a pooled or new connection. Without sinks the body is
  // collected into the answer; with them, an answer followed as a redirect (`may_follow`) is
  // returned with its body unread and any other is handed to the sinks.
  asio::awaitable<std::expected<HttpResponse, HttpError>> exchange(
      asio::io_context& io, const proto::Url& url, const std::string& method,
      const std::vector<HttpHeader>& headers, const std::optional<Bytes>& body,
      const std::optional<std::string>& content_type, std::optional<StreamSinks> sinks,
      bool may_follow);

  asio::awaitable<std::expected<HttpResponse, HttpError>> follow(
      asio::io_context& io, proto::Url url, std::string method, std::vector<HttpHeader> headers,
      std::optional<Bytes> body, std::optional<std::string> content_type,
      std::optional<StreamSinks> sinks);

  // The request on the awaiting coroutine's runtime, admitted and within its time-out.
  static asio::awaitable<std::expected<HttpResponse, HttpError>> send(
      std::shared_ptr<Impl> impl, HttpRequest request, std::optional<StreamSinks> sinks);
};

namespace {
void PoolService::shutdown() {
  std::vector<std::shared_ptr<HttpClient::Impl>> live;
  {
    std::lock_guard lock(registry().mutex);
    for (const auto& w : registry().clients) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  for (const auto& c : live) c->drop_context(&context());
}
}  // namespace

asio::awaitable<std::expected<std::unique_ptr<Connection>, HttpError>> HttpClient::Impl::connect(
    asio::io_context& io, const proto::Url& url) {
  using Result = std::expected<std::unique_ptr<Connection>, HttpError>;
  const std::string host(url.host_text());
  const std::uint16_t port = url.port_number().value_or(url.default_port());

  std::vector<tcp::endpoint> endpoints;
  if (auto it = fixed.find(url.hostname()); it != fixed.end()) {
    endpoints.emplace_back(it->second, port);
  } else if (url.host_kind() == proto::UrlHostKind::Ipv4 ||
             url.host_kind() == proto::UrlHostKind::Ipv6) {
    beast::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec)
      co_return Result(std::unexpected(error(HttpErrorKind::InvalidUrl, "address does not parse")));
    endpoints.emplace_back(address, port);
  } else {
    tcp::resolver resolver(io);
    auto abort_guard = co_await rt::cancel_on_abort(resolver);
    beast::error_code ec;
    const std::string service = std::to_string(port);
    auto results = co_await resolver.async_resolve(host, service,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    throw_if_cancelled(ec);
    if (ec)
      co_return Result(std::unexpected(error(HttpErrorKind::Connect, "resolve: " + ec.message())));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  auto conn = std::make_unique<Connection>();
  conn->context = &io;
  beast::error_code ec;
  {
    beast::tcp_stream stream(io);
    {
      auto abort_guard = co_await rt::cancel_on_abort(stream);
      co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
      throw_if_cancelled(ec);
    }
    if (ec) co_return Result(std::unexpected(io_error(ec, HttpErrorKind::Connect, "connect")));
    if (url.scheme() == "https") {
      conn->tls.emplace(std::move(stream), *tls_context);
    } else {
      conn->plain.emplace(std::move(stream));
    }
  }

  if (conn->tls) {
    SSL* ssl = conn->tls->native_handle();
    if (url.host_kind() == proto::UrlHostKind::Domain) {
      if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 ||
          SSL_set1_host(ssl, host.c_str()) != 1) {
        co_return Result(
            std::unexpected(error(HttpErrorKind::Tls, "host name not usable for TLS")));
      }
    } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      co_return Result(std::unexpected(error(HttpErrorKind::Tls, "address not usable for TLS")));
    }
    {
      auto abort_guard = co_await rt::cancel_on_abort(beast::get_lowest_layer(*conn->tls));
      co_await conn->tls->async_handshake(asio::ssl::stream_base::client,
                                          asio::redirect_error(asio::use_awaitable, ec));
      throw_if_cancelled(ec);
    }
    if (ec) co_return Result(std::unexpected(io_error(ec, HttpErrorKind::Tls, "TLS handshake")));
  }
  {
    std::lock_guard lock(mutex);
    ++stats.connections_opened;
  }
  co_return Result(std::move(conn));
}

asio::awaitable<std::expected<std::unique_ptr<Connection>, HttpError>> HttpClient::Impl::open(
    asio::io_context& io, const proto::Url& url, const std::string& key) {
  using Result = std::expected<std::unique_ptr<Connection>, HttpError>;
  if (std::unique_ptr<Connection> pooled = take_idle(key, io)) co_return Result(std::move(pooled));
  auto connecting = connect(io, url);
  if (!settings.connect_timeout) co_return co_await std::move(connecting);
  auto timed_task = rt::with_timeout(std::move(connecting), *settings.connect_timeout);
  auto timed = co_await std::move(timed_task);
  if (!timed)
    co_return Result(std::unexpected(error(HttpErrorKind::TimedOut, "connect timed out")));
  co_return std::move(*timed);
}

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::Impl::exchange(
    asio::io_context& io, const proto::Url& url, const std::string& method,
    const std::vector<HttpHeader>& headers, const std::optional<Bytes>& body,
    const std::optional<std::string>& content_type, std::optional<StreamSinks> sinks,
    bool may_follow) {
  using Result = std::expected<HttpResponse, HttpError>;
  const std::string key = origin_key(url);
  auto opening = open(io, url, key);
  auto opened = co_await std::move(opening);
  if (!opened) co_return Result(std::unexpected(std::move(opened.error())));
  std::unique_ptr<Connection> conn = std::move(*opened);
  // Until the answer is read, aborting the task (or its time-out) cancels the connection's I/O;
  // a connection that did not finish its exchange is never pooled.
  auto abort_guard = co_await rt::cancel_on_abort(conn->tcp());
  beast::error_code ec;

  if (!sinks) {
    bhttp::response_parser<bhttp::vector_body<std::uint8_t>> parser;
    auto heading =
        send_and_read_head(*conn, settings, url, method, headers, body, content_type, parser);
    auto head = co_await std::move(heading);
    if (!head) co_return Result(std::unexpected(std::move(head.error())));
    if (!parser.is_done()) {
      auto rest = on_stream(*conn, [&](auto& s) {
        return bhttp::async_read(s, conn->buffer, parser,
                                 asio::redirect_error(asio::use_awaitable, ec));
      });
      co_await std::move(rest);
      throw_if_cancelled(ec);
      if (ec)
        co_return Result(std::unexpected(io_error(ec, HttpErrorKind::Io, "read answer body")));
    }
    auto& res = parser.get();
    HttpResponse out = head_of(res);
    out.body = std::move(res.body());
    if (out.body.size() > settings.answer_cap) {
      co_return Result(std::unexpected(error(HttpErrorKind::TooLarge, "answer over the cap")));
    }
    abort_guard.reset();
    if (res.keep_alive() && parser.is_done()) put_idle(key, std::move(conn));
    co_return Result(std::move(out));
  }

  bhttp::response_parser<bhttp::buffer_body> parser;
  auto heading =
      send_and_read_head(*conn, settings, url, method, headers, body, content_type, parser);
  auto head = co_await std::move(heading);
  if (!head) co_return Result(std::unexpected(std::move(head.error())));
  HttpResponse out = head_of(parser.get());
  out.url = url.href();
  // A redirect's body, and one the caller turns down, is not read: the connection goes with it.
  if (followed_as_redirect(out, may_follow) || !(*sinks->head)(out))
    co_return Result(std::move(out));
  std::array<std::uint8_t, kStreamPiece> piece;
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    auto some = on_stream(*conn, [&](auto& s) {
      return bhttp::async_read_some(s, conn->buffer, parser,
                                    asio::redirect_error(asio::use_awaitable, ec));
    });
    co_await std::move(some);
    throw_if_cancelled(ec);
    if (ec == bhttp::error::need_buffer) ec = {};  // the piece is full
    if (ec) co_return Result(std::unexpected(io_error(ec, HttpErrorKind::Io, "read answer body")));
    if (const std::size_t n = piece.size() - parser.get().body().size; n != 0)
      (*sinks->chunk)(ByteView(piece.data(), n));
  }
  abort_guard.reset();
  if (parser.get().keep_alive()) put_idle(key, std::move(conn));
  co_return Result(std::move(out));
}

std::expected<std::shared_ptr<HttpClient::Impl>, HttpError> HttpClient::Impl::make(
    HttpSettings settings) {
  auto impl = std::make_shared<Impl>();
  for (const auto& [name, address] : settings.fixed_resolution) {
    beast::error_code ec;
    auto parsed = asio::ip::make_address(address, ec);
    if (ec) return std::unexpected(error(HttpErrorKind::Setup, "fixed address does not parse"));
    impl->fixed.emplace(name, parsed);
  }
  try {
    impl->tls_context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    auto& ctx = *impl->tls_context;
    if (SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION) != 1) {
      return std::unexpected(error(HttpErrorKind::Setup, "TLS 1.2 floor not settable"));
    }
    ctx.set_verify_mode(asio::ssl::verify_peer);
    if (const auto& pem = settings.trust.test_ca_pem()) {
      ctx.add_certificate_authority(asio::buffer(*pem));
    } else {
      ctx.set_default_verify_paths();
    }
  } catch (const std::exception& e) {
    return std::unexpected(error(HttpErrorKind::Setup, std::string("TLS context: ") + e.what()));
  }
  impl->settings = std::move(settings);
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.clients, [](const auto& w) { return w.expired(); });
    r.clients.push_back(impl);
  }
  return impl;
}

std::expected<HttpClient, HttpError> HttpClient::create(HttpSettings settings) {
  auto impl = Impl::make(std::move(settings));
  if (!impl) return std::unexpected(std::move(impl.error()));
  return HttpClient(std::move(*impl));
}

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::Impl::follow(
    asio::io_context& io, proto::Url url, std::string method, std::vector<HttpHeader> headers,
    std::optional<Bytes> body, std::optional<std::string> content_type,
    std::optional<StreamSinks> sinks) {
  using Result = std::expected<HttpResponse, HttpError>;
  const CredentialWipe wipe(headers);
  const bool credentialed = carries_credentials(headers);
  for (unsigned followed = 0;; ++followed) {
    const bool may_follow = followed < settings.redirect_limit;
    auto exchanging = exchange(io, url, method, headers, body, content_type, sinks, may_follow);
    auto answer = co_await std::move(exchanging);
    if (!answer) co_return answer;
    if (followed_as_redirect(*answer, may_follow)) {
      auto next =
          redirect_target(url, *answer->header("Location"), credentialed, settings.deployment);
      if (!next) co_return Result(std::unexpected(std::move(next.error())));
      if (answer->status == 301 || answer->status == 302 || answer->status == 303) {
        method = "GET";
        body.reset();
        content_type.reset();
      }
      url = std::move(*next);
      continue;
    }
    answer->url = url.href();
    co_return answer;
  }
}

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::Impl::send(
    std::shared_ptr<Impl> impl, HttpRequest request, std::optional<StreamSinks> sinks) {
  using Result = std::expected<HttpResponse, HttpError>;
  const CredentialWipe wipe(request.headers);
  const auto runtime = rt::Handle::current();
  if (!runtime)
    co_return Result(std::unexpected(error(HttpErrorKind::Setup, "no runtime on this thread")));

  auto url = proto::Url::parse(request.url);
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) {
    co_return Result(
        std::unexpected(error(HttpErrorKind::InvalidUrl, "URL does not parse as http or https")));
  }
  if (config::endpoint_refused(impl->settings.deployment, url->href())) {
    co_return Result(std::unexpected(
        error(HttpErrorKind::NotPermitted, std::string(config::kEndpointNotPermittedText))));
  }
  const Millis timeout = request.timeout.value_or(impl->settings.request_timeout);
  auto exchange = impl->follow(runtime->io_context(), std::move(*url), std::move(request.method),
                               std::move(request.headers), std::move(request.body),
                               std::move(request.content_type), sinks);
  auto timed_task = rt::with_timeout(std::move(exchange), timeout);
  auto timed = co_await std::move(timed_task);
  if (!timed)
    co_return Result(std::unexpected(error(HttpErrorKind::TimedOut, "request timed out")));
  co_return std::move(*timed);
}

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(
    HttpRequest request) const {
  // The client's state stays alive for the exchange even when every clone is dropped meanwhile.
  return Impl::send(impl_, std::move(request), std::nullopt);
}

const HttpSettings& HttpClient::settings() const noexcept { return impl_->settings; }

HttpPoolStats HttpClient::stats() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stats;
}

void HttpClient::clear_pool() const {
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> dropped;
  std::lock_guard lock(impl_->mutex);
  dropped.swap(impl_->idle);
}

std::expected<HttpStreamClient, HttpError> HttpStreamClient::create(HttpSettings settings) {
  auto impl = HttpClient::Impl::make(std::move(settings));
  if (!impl) return std::unexpected(std::move(impl.error()));
  return HttpStreamClient(std::move(*impl));
}

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpStreamClient::send(
    HttpRequest request, HttpHeadSink on_head, HttpChunkSink on_chunk) const {
  // The sinks live in this frame for the whole exchange.
  auto sending =
      HttpClient::Impl::send(impl_, std::move(request), StreamSinks{&on_head, &on_chunk});
  co_return co_await std::move(sending);
}

const HttpSettings& HttpStreamClient::settings() const noexcept { return impl_->settings; }

HttpPoolStats HttpStreamClient::stats() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stats;
}

}  // namespace vantrel::net
