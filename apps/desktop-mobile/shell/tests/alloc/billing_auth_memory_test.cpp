// The billing client's Authorization text ("Bearer " or "Seat " and the secret in base64) leaves
// no copy in released memory: every call runs under an all-threads probe that scans each block
// released while it lives, whenever it was made, for the secret's base64 text. The service is
// Python's own HTTP server in a process of its own (started and stopped by its PID), so that
// the only copies in this process are the client's. It answers 404 to a GET and 501 to a POST:
// the request went out with its header and the answer was read, which is all this test needs.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/net/billing_client.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/alloc_probe.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/python.hpp"

namespace vantrel::shell::testing {
namespace {

using vantrel::testing::AllocProbe;

std::span<const std::uint8_t> auth_needle_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// "Serving HTTP on 127.0.0.1 port 43125 (http://127.0.0.1:43125/) ..." gives the base URL.
std::optional<std::string> served_base(vantrel::testing::ChildProcess& server) {
  const auto line = server.read_line(std::chrono::seconds(20));
  if (!line) return std::nullopt;
  const std::string_view marker = "(http://127.0.0.1:";
  const auto at = line->find(marker);
  if (at == std::string::npos) return std::nullopt;
  const auto end = line->find('/', at + marker.size());
  if (end == std::string::npos) return std::nullopt;
  return line->substr(at + 1, end - at - 1);
}

TEST(BillingAuthMemory, TheAuthorizationTextIsWipedWhenTheRequestGoes) {
  VANTREL_PYTHON_WITH(python, "http.server");
  vantrel::testing::ChildProcess server;
  ASSERT_TRUE(server.start({python, "-u", "-m", "http.server", "--bind", "127.0.0.1", "0"}));
  ASSERT_TRUE(server.end_with_this_process());
  const auto base = served_base(server);
  ASSERT_TRUE(base) << "the server did not say where it listens";

  crypto::Key32 secret;
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(0xA1 + i);
  // What the header carries of the secret, made before the probe and kept past it.
  const std::string needle = proto::base64url_encode(secret.view());

  rt::Runtime runtime{rt::workers(1)};
  struct Case {
    const char* what;
    const char* method;
    net::BillingAuthKind kind;
    std::uint16_t status;
  };
  const Case cases[] = {
      {"a GET as Bearer, the readiness probe before it", "GET", net::BillingAuthKind::Bearer, 404},
      {"a POST with a body as Seat", "POST", net::BillingAuthKind::Seat, 501},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = net::billing_client_new(*base, net::ServiceClientOptions{nullptr, {}, {}});
    ASSERT_TRUE(client);
    std::optional<proto::Bytes> body;
    if (std::string_view(c.method) == "POST") body = proto::Bytes{0, 1, 2};
    AllocProbe probe(AllocProbe::AllThreads{}, static_cast<std::size_t>(-1));
    probe.watch_every_release_for(auth_needle_bytes(needle));
    auto answer = rt::block_on(runtime.handle(),
                               net::billing_call(std::move(*client), c.method, "/v1/subscription",
                                                 std::move(body), c.kind, secret));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), (net::BillingError{net::BillingError::Kind::Status, 0, c.status}));
    EXPECT_EQ(probe.released_holding(), 0u);
  }

  // The probe finds a copy that is released unwiped: the scan above could fail.
  AllocProbe probe(AllocProbe::AllThreads{}, static_cast<std::size_t>(-1));
  probe.watch_every_release_for(auth_needle_bytes(needle));
  { const std::string copy = "Bearer " + needle; }
  EXPECT_GE(probe.released_holding(), 1u);
  server.stop();
}

}  // namespace
}  // namespace vantrel::shell::testing
