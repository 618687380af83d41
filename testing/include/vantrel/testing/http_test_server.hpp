#pragma once
// A real HTTP/1.1 server for tests on 127.0.0.1 and a free port, plain or TLS. A handler answers
// each request; an answer is either a formed HTTP answer or raw bytes (false lengths, chunks,
// bodies cut off), written at once or dripped in pieces, after which the connection stays open, is
// closed or stalls until the client gives up. Every request is logged.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::testing {

using ByteString = std::vector<std::uint8_t>;

struct TestRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  ByteString body;
  std::uint64_t connection = 0;  // which accepted connection carried it (from 1)
  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct TestReply {
  enum class After : std::uint8_t { KeepAlive, Close, Stall };
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  ByteString body;
  std::optional<ByteString> raw;  // written instead of a formed answer
  After after = After::KeepAlive;
  std::chrono::milliseconds drip{0};  // above 0: `piece` bytes per pause
  std::size_t piece = 1;

  static TestReply with_body(unsigned status, ByteString body);
  static TestReply redirect(unsigned status, std::string location);
  static TestReply raw_bytes(std::string_view text, After after);
};

struct TestTls {
  std::string cert_pem;
  std::string key_pem;
};

class HttpTestServer {
 public:
  using Handler = std::function<TestReply(const TestRequest&)>;

  explicit HttpTestServer(Handler handler, std::optional<TestTls> tls = std::nullopt);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const noexcept;
  // "http://127.0.0.1:<port>" or "https://..." with `host` in place of the address.
  std::string base_url(std::string_view host = "127.0.0.1") const;
  std::vector<TestRequest> requests() const;
  std::size_t request_count() const;
  std::uint64_t connections() const;
  // Connections the server has finished with (closed by either side).
  std::uint64_t closed_connections() const;
  void clear_log();
  // Ends every connection and the accept loop; called by the destructor.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::testing
