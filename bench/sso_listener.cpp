// The loopback listener's request parsing: a 180 KiB SAML form post read from a socket in
// 8,192-byte reads, parsed after every read as the listener does (sso_http_parse), beside the
// floor of the same reads into a buffer followed by one form decode of the body.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vantrel/api/sso/loopback.hpp"
#include "vantrel/proto/text/form_urlencoded.hpp"

namespace {

using namespace vantrel;

std::string saml_post_request() {
  std::string response;
  while (response.size() < 180 * 1024)
    response +=
        "PHNhbWxwOlJlc3BvbnNlIHhtbG5zOnNhbWxwPSJ1cm46b2FzaXM6bmFtZXM6dGM6U0FNTDoyLjA6cHJvdG9j%2B";
  const std::string body = "SAMLResponse=" + response + "&RelayState=Zm9vYmFyYmF6cXV1eDEyMw";
  return "POST /sso/saml HTTP/1.1\r\nHost: 127.0.0.1:53682\r\nUser-Agent: bench\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Writes the request into one end of a socket pair while reading the other end in 8,192-byte
// reads, calling `on_read` with the buffer after every read; returns the bytes read.
template <class OnRead>
std::size_t transfer(int writer, int reader, const std::string& request,
                     std::vector<std::uint8_t>& buffer, OnRead on_read) {
  buffer.clear();
  std::size_t sent = 0;
  std::uint8_t chunk[8192];
  while (buffer.size() < request.size()) {
    if (sent < request.size()) {
      const auto n = ::send(writer, request.data() + sent, request.size() - sent, MSG_DONTWAIT);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    const auto got = ::recv(reader, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got <= 0) continue;
    buffer.insert(buffer.end(), chunk, chunk + got);
    on_read(buffer);
  }
  return buffer.size();
}

struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds); }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

void BM_SsoParseSamlPost(benchmark::State& state) {
  const std::string request = saml_post_request();
  SocketPair pair;
  std::vector<std::uint8_t> buffer;
  buffer.reserve(api::kSsoRequestMax + api::kSsoReadMax);
  for (auto _ : state) {
    api::SsoParse parsed;
    transfer(pair.fds[0], pair.fds[1], request, buffer,
             [&](const std::vector<std::uint8_t>& b) { parsed = api::sso_http_parse(b); });
    if (parsed.status != api::SsoParseStatus::Callback) state.SkipWithError("not a callback");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.size()));
}
BENCHMARK(BM_SsoParseSamlPost);

void BM_BareReadAndFormDecode(benchmark::State& state) {
  const std::string request = saml_post_request();
  SocketPair pair;
  std::vector<std::uint8_t> buffer;
  buffer.reserve(api::kSsoRequestMax + api::kSsoReadMax);
  for (auto _ : state) {
    transfer(pair.fds[0], pair.fds[1], request, buffer, [](const std::vector<std::uint8_t>&) {});
    const std::string_view all(reinterpret_cast<const char*>(buffer.data()), buffer.size());
    auto pairs = proto::form_decode(all.substr(all.find("\r\n\r\n") + 4));
    benchmark::DoNotOptimize(pairs);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.size()));
}
BENCHMARK(BM_BareReadAndFormDecode);

}  // namespace

BENCHMARK_MAIN();
