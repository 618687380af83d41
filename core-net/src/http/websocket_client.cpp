// The websocket URL and the connection's set-up; the connection itself is in websocket_plain.cpp
// and websocket_tls.cpp, one per stream type.

#include <boost/asio/ssl/context.hpp>
#include <optional>

#include "vantrel/net/http/websocket.hpp"
#include "vantrel/proto/text/url.hpp"
#include "websocket_url.hpp"

namespace vantrel::net::http {

namespace detail {

// The http schemes are taken as aliases: https means the same as wss, and http the same as ws.
std::optional<ParsedUrl> parse_websocket_url(const std::string& text) {
  auto url = proto::Url::parse(text);
  if (!url) return std::nullopt;
  ParsedUrl p;
  const auto scheme = url->scheme();
  if (scheme == "wss" || scheme == "https")
    p.tls = true;
  else if (scheme != "ws" && scheme != "http")
    return std::nullopt;
  // An IPv6 literal such as "[::1]" becomes "::1" here, because the resolver and the certificate
  // check take the bare address. The Host header below keeps the URL's own form.
  std::string_view host = url->hostname();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  p.host = std::string(host);
  p.host_is_ip = url->ip().has_value();
  p.port = std::to_string(url->port_number().value_or(url->default_port()));
  p.host_header = std::string(url->host());
  p.target = std::string(url->pathname());
  // (push_back: g++ 12 at -O3 misreads an assignment of "/" here as an overlapping copy)
  if (p.target.empty()) p.target.push_back('/');
  p.target.append(url->search());
  return p;
}

}  // namespace detail

namespace asio = boost::asio;
namespace ssl = asio::ssl;

// Since parsing refuses a URL without a host, an empty result can only mean that the URL was not
// accepted.
std::string url_host(const std::string& url) {
  auto p = detail::parse_websocket_url(url);
  return p ? p->host : std::string();
}

asio::awaitable<std::expected<std::shared_ptr<WebSocket>, std::string>> connect_websocket(
    asio::any_io_executor executor, std::string url, WebSocketOptions options) {
  auto parsed = detail::parse_websocket_url(url);
  if (!parsed) co_return std::unexpected(std::string("not a ws, wss, http or https URL"));
  if (!parsed->tls) {
    co_return co_await detail::open_plain_websocket(executor, std::move(*parsed),
                                                    std::move(options));
  }
  // Shared because the connection keeps the context for as long as its TLS stream lives.
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  // The first source that is set wins and the others are not consulted: given a PEM, neither the
  // file nor the system's store is loaded, so only that PEM's authorities count.
  if (options.ca_pem)
    ctx->add_certificate_authority(asio::buffer(*options.ca_pem), ec);
  else if (!options.ca_file.empty())
    ctx->load_verify_file(options.ca_file, ec);
  else
    ctx->set_default_verify_paths(ec);
  // Anchors that fail to load end the attempt before any network traffic.
  if (ec) co_return std::unexpected("trust anchors: " + ec.message());
  co_return co_await detail::open_tls_websocket(executor, std::move(ctx), std::move(*parsed),
                                                std::move(options));
}

}  // namespace vantrel::net::http
