// The readers of answers that come over a socket: the HTTP client's response reader (status
// line, headers, chunked or sized bodies, the answer cap), the websocket client's frame reader
// behind a completed handshake, and the presence link's message reader. A server on 127.0.0.1
// (one listening socket for the whole run) takes each input's connection, reads the request up
// to its blank line and writes the input as the answer, then ends its sending half.
//
// The first byte picks the reader:
// - 0 mod 3: HTTP, the rest is the whole response;
// - 1 mod 3: websocket, the rest are the frames after the server's 101 answer;
// - 2 mod 3: presence, the same frames read through the presence link.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "vantrel/net/http.hpp"
#include "vantrel/net/http/websocket.hpp"
#include "vantrel/net/presence/presence_ws.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace {

using namespace vantrel;

struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
};

const Listener& listener() {
  static const Listener l = [] {
    Listener out;
    out.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (out.fd < 0) std::abort();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(out.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    if (::listen(out.fd, 16) != 0) std::abort();
    socklen_t len = sizeof a;
    if (::getsockname(out.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) std::abort();
    out.port = ntohs(a.sin_port);
    return out;
  }();
  return l;
}

// OpenSSL is set up before the runtime's worker starts, so its exit clean-up frees the worker's
// state too.
rt::Runtime& runtime() {
  static rt::Runtime r = [] {
    OPENSSL_init_ssl(0, nullptr);
    return rt::Runtime(rt::workers(1));
  }();
  return r;
}

// The Sec-WebSocket-Accept value of a handshake key.
std::string accept_of(const std::string& key) {
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
  std::array<unsigned char, 32> text{};
  const int n = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(n));
}

std::string header_value(const std::string& request, const std::string& name) {
  const auto at = request.find(name + ": ");
  if (at == std::string::npos) return {};
  const auto from = at + name.size() + 2;
  return request.substr(from, request.find("\r\n", from) - from);
}

// Serves one connection: reads the request head, writes the answer (for a websocket, the 101
// answer first), ends the sending half and drains until the client closes.
void serve_one(std::vector<std::uint8_t> answer, bool websocket) {
  pollfd waiting{listener().fd, POLLIN, 0};
  if (::poll(&waiting, 1, 3000) != 1) return;
  const int c = ::accept4(listener().fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return;
  timeval limit{2, 0};
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // Acknowledged at once: a request written in two pieces would otherwise wait out the delayed
  // acknowledgement of the first (40 ms an input).
  const int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string request;
  std::array<char, 4096> buf{};
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    ::setsockopt(c, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    request.append(buf.data(), static_cast<std::size_t>(n));
  }
  std::string head;
  if (websocket) {
    head =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept_of(header_value(request, "Sec-WebSocket-Key")) + "\r\n\r\n";
  }
  answer.insert(answer.begin(), head.begin(), head.end());
  std::size_t sent = 0;
  while (sent < answer.size()) {
    const ssize_t n = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(c, SHUT_WR);
  while (::recv(c, buf.data(), buf.size(), 0) > 0) {
  }
  ::close(c);
}

std::string url(const char* scheme) {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(listener().port) + "/v1/fuzz";
}

// One client for the run (making one loads the trust store); no connection is kept between
// inputs.
const net::HttpClient& http_client() {
  static const net::HttpClient client = [] {
    net::HttpSettings settings;
    settings.connect_timeout = net::Millis{2000};
    settings.request_timeout = net::Millis{2000};
    settings.answer_cap = 64 * 1024;
    settings.redirect_limit = 0;
    auto made = net::HttpClient::create(std::move(settings));
    if (!made) std::abort();
    return std::move(*made);
  }();
  return client;
}

rt::awaitable<void> read_http() {
  const net::HttpClient& client = http_client();
  net::HttpRequest request;
  request.url = url("http");
  auto answer = co_await client.send(std::move(request));
  if (answer && answer->body.size() > 64 * 1024) std::abort();
  client.clear_pool();
}

rt::awaitable<void> read_websocket() {
  net::http::WebSocketOptions options;
  options.max_message = 64 * 1024;
  auto ws = co_await net::http::connect_websocket(
      rt::Handle::current()->io_context().get_executor(), url("ws"), options);
  if (!ws) co_return;
  for (int i = 0; i < 64; ++i) {
    auto m = co_await (*ws)->receive();
    if (!m) break;
    if (m->size() > options.max_message) std::abort();
  }
  (*ws)->close();
}

rt::awaitable<void> read_presence() {
  auto link = co_await net::presence_ws_connect(url("ws"), nullptr, net::TlsTrust::system());
  if (!link) co_return;
  for (int i = 0; i < 64; ++i) {
    auto m = co_await link->incoming.recv();
    if (!m) break;
  }
  // The link goes here: its task sends a close and ends with the socket.
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 256 * 1024) return 0;
  const int reader = data[0] % 3;
  std::thread server(serve_one, std::vector<std::uint8_t>(data + 1, data + size), reader != 0);
  switch (reader) {
    case 0:
      rt::block_on(runtime().handle(), read_http());
      break;
    case 1:
      rt::block_on(runtime().handle(), read_websocket());
      break;
    default:
      rt::block_on(runtime().handle(), read_presence());
      break;
  }
  server.join();
  return 0;
}
