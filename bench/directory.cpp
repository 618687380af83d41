// The signed request header against the bare hybrid signature of the same bytes, and HTTPS round
// trips on loopback over one pooled connection against a new connection (and handshake) each.

#include <benchmark/benchmark.h>

#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/directory/signed_request.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/net/http.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/testing/fixed_identity.hpp"
#include "vantrel/testing/http_test_server.hpp"
#include "vantrel/testing/test_ca.hpp"

namespace {

using namespace vantrel;

const proto::Bytes kBody(2048, 0x5a);  // about the size of a registration body's tail

void BM_SignRequestHeader(benchmark::State& state) {
  const auto key = testing::fixed_identity(9);
  const auto device = crypto::device_id_of_key(key.public_key());
  for (auto _ : state) {
    auto header =
        crypto::sign_request_header(key, device, "POST", "/v1/register", 1'700'000'000, kBody);
    benchmark::DoNotOptimize(header);
  }
}
BENCHMARK(BM_SignRequestHeader);

void BM_SignHybridOfTheSameBytes(benchmark::State& state) {
  const auto key = testing::fixed_identity(9);
  const auto bytes = proto::request_signing_bytes("POST", "/v1/register", 1'700'000'000,
                                                  crypto::blake3_hash(kBody));
  for (auto _ : state) {
    auto signature = crypto::sign_hybrid(key, *bytes);
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(BM_SignHybridOfTheSameBytes);

struct HttpsLoopback {
  testing::TestCa ca;
  testing::TestLeaf leaf = ca.issue({}, {"127.0.0.1"});
  testing::HttpTestServer server{
      [](const testing::TestRequest&) { return testing::TestReply::with_body(200, {0}); },
      testing::TestTls{leaf.cert_pem, leaf.key_pem}};
  rt::Runtime runtime{rt::workers(2)};
  net::HttpClient client = [this] {
    net::HttpSettings settings;
    settings.trust = net::TlsTrust::with_test_ca(ca.root_pem());
    return *net::HttpClient::create(settings);
  }();

  bool round_trip() {
    net::HttpRequest request;
    request.url = server.base_url() + "/v1/config";
    auto answer = rt::block_on(runtime.handle(), client.send(std::move(request)));
    return answer && answer->status == 200;
  }
};

void https_round_trips(benchmark::State& state, bool pooled) {
  HttpsLoopback loop;
  for (auto _ : state) {
    if (!pooled) loop.client.clear_pool();
    if (!loop.round_trip()) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["connections"] = static_cast<double>(loop.server.connections());
}

void BM_HttpsRoundTripPooled(benchmark::State& state) { https_round_trips(state, true); }
void BM_HttpsRoundTripNewConnection(benchmark::State& state) { https_round_trips(state, false); }
BENCHMARK(BM_HttpsRoundTripPooled)->UseRealTime();
BENCHMARK(BM_HttpsRoundTripNewConnection)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
