// The one file of core-net that includes Beast.

#include "vantrel/net/http/websocket.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <optional>

namespace vantrel::net::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Stream = beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct ParsedUrl {
  std::string host, port, path;
};

std::optional<ParsedUrl> parse(const std::string& url) {
  std::size_t at = 0;
  for (const char* scheme : {"wss://", "https://"})
    if (url.rfind(scheme, 0) == 0) at = std::string(scheme).size();
  if (at == 0) return std::nullopt;
  const auto slash = url.find('/', at);
  std::string authority =
      url.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
  ParsedUrl p;
  p.path = slash == std::string::npos ? "/" : url.substr(slash);
  const auto colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']') == std::string::npos) {
    p.host = authority.substr(0, colon);
    p.port = authority.substr(colon + 1);
  } else {
    p.host = authority;
    p.port = "443";
  }
  if (p.host.empty() || p.port.empty()) return std::nullopt;
  return p;
}

class BeastWebSocket final : public WebSocket, public std::enable_shared_from_this<BeastWebSocket> {
 public:
  BeastWebSocket(asio::any_io_executor ex, std::shared_ptr<ssl::context> ctx)
      : strand_(asio::make_strand(ex)), ctx_(std::move(ctx)), ws_(strand_, *ctx_) {}

  asio::awaitable<std::expected<void, std::string>> open(ParsedUrl url, std::size_t max_message) {
    // Everything runs on the socket's strand: one read and one write may be pending at once.
    co_return co_await asio::co_spawn(
        strand_, open_on_strand(shared_from_this(), std::move(url), max_message),
        asio::use_awaitable);
  }
  asio::awaitable<std::expected<void, std::string>> send(
      std::vector<std::uint8_t> message) override {
    co_return co_await asio::co_spawn(
        strand_, send_on_strand(shared_from_this(), std::move(message)), asio::use_awaitable);
  }
  asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> receive() override {
    co_return co_await asio::co_spawn(strand_, receive_on_strand(shared_from_this()),
                                      asio::use_awaitable);
  }
  void close() override {
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

 private:
  static asio::awaitable<std::expected<void, std::string>> open_on_strand(
      std::shared_ptr<BeastWebSocket> self, ParsedUrl url, std::size_t max_message) {
    try {
      tcp::resolver resolver(self->strand_);
      auto results = co_await resolver.async_resolve(url.host, url.port, asio::use_awaitable);
      auto& tcp_layer = beast::get_lowest_layer(self->ws_);
      tcp_layer.expires_after(std::chrono::seconds(15));
      co_await tcp_layer.async_connect(results, asio::use_awaitable);
      auto& tls = self->ws_.next_layer();
      if (!SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()))
        co_return std::unexpected(std::string("server name"));
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(url.host));
      co_await tls.async_handshake(ssl::stream_base::client, asio::use_awaitable);
      tcp_layer.expires_never();
      self->ws_.set_option(
          beast::websocket::stream_base::timeout::suggested(beast::role_type::client));
      self->ws_.read_message_max(max_message);
      self->ws_.binary(true);
      co_await self->ws_.async_handshake(url.host + ":" + url.port, url.path, asio::use_awaitable);
      co_return std::expected<void, std::string>{};
    } catch (const std::exception& e) {
      co_return std::unexpected(std::string(e.what()));
    }
  }
  static asio::awaitable<std::expected<void, std::string>> send_on_strand(
      std::shared_ptr<BeastWebSocket> self, std::vector<std::uint8_t> message) {
    // Writes queue behind each other: Beast allows one pending write.
    self->queue_.push_back(std::move(message));
    if (self->writing_) co_return std::expected<void, std::string>{};
    self->writing_ = true;
    try {
      while (!self->queue_.empty()) {
        auto m = std::move(self->queue_.front());
        self->queue_.pop_front();
        co_await self->ws_.async_write(asio::buffer(m), asio::use_awaitable);
      }
    } catch (const std::exception& e) {
      self->writing_ = false;
      self->queue_.clear();
      co_return std::unexpected(std::string(e.what()));
    }
    self->writing_ = false;
    co_return std::expected<void, std::string>{};
  }
  static asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> receive_on_strand(
      std::shared_ptr<BeastWebSocket> self) {
    try {
      beast::flat_buffer buf;
      co_await self->ws_.async_read(buf, asio::use_awaitable);
      if (!self->ws_.got_binary()) co_return std::unexpected(std::string("text message"));
      const auto* p = static_cast<const std::uint8_t*>(buf.data().data());
      co_return std::vector<std::uint8_t>(p, p + buf.size());
    } catch (const std::exception& e) {
      co_return std::unexpected(std::string(e.what()));
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<ssl::context> ctx_;
  Stream ws_;
  std::deque<std::vector<std::uint8_t>> queue_;
  bool writing_ = false;
};

}  // namespace

std::string url_host(const std::string& url) {
  auto p = parse(url);
  return p ? p->host : std::string();
}

asio::awaitable<std::expected<std::shared_ptr<WebSocket>, std::string>> connect_websocket(
    asio::any_io_executor executor, std::string url, WebSocketOptions options) {
  auto parsed = parse(url);
  if (!parsed) co_return std::unexpected(std::string("not a wss or https URL"));
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  if (options.ca_file.empty())
    ctx->set_default_verify_paths(ec);
  else
    ctx->load_verify_file(options.ca_file, ec);
  if (ec) co_return std::unexpected("trust anchors: " + ec.message());
  auto ws = std::make_shared<BeastWebSocket>(executor, ctx);
  auto r = co_await ws->open(*parsed, options.max_message);
  if (!r) co_return std::unexpected(r.error());
  co_return std::shared_ptr<WebSocket>(ws);
}

}  // namespace vantrel::net::http
