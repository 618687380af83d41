// The offsite destinations beside what they are built on, one run each, servers on loopback:
// 500 bodies of 64 KiB through the WebDAV destination into Apache beside the same PUTs through
// the HTTP client alone; the same through the S3 destination into s3rver beside PUTs whose
// signature headers were made once beforehand (the cost of hashing and signing each body); and
// the signing of a 10 MiB body beside libsodium's SHA-256 of the same bytes.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vantrel/api/offsite/s3_destination.hpp"
#include "vantrel/api/offsite/webdav_destination.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/offsite_peers.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::api::offsite;

// PUTs per iteration. The upload benchmarks run a single iteration, so this is also their total.
constexpr int kBodies = 500;

// "<prefix><n>" (appended in two steps: g++ 12 warns falsely on a literal plus a string here).
std::string numbered(const char* prefix, int n) {
  std::string out = prefix;
  out += std::to_string(n);
  return out;
}
constexpr std::size_t kBodySize = 64 * 1024;

// The same seed each time, so the two sides of a comparison send identical bytes.
std::vector<std::uint8_t> body_of(std::size_t n) {
  std::mt19937 gen(7);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// One runtime with two workers for all the benchmarks; the benchmark thread itself waits in
// block_on.
rt::Runtime& runtime() {
  static rt::Runtime r{rt::workers(2)};
  return r;
}

// The server starts on first use. started is set before the attempt, so a failed start is printed
// once and not tried again; callers notice it by a port of 0.
testing::ApacheDav& apache() {
  static testing::ApacheDav a;
  static bool started = false;
  if (!started) {
    started = true;
    if (auto why = a.start("bench", "bench-password")) std::fprintf(stderr, "%s\n", why->c_str());
  }
  return a;
}

// Started once in the same way as Apache, with the bucket and keys that the S3 benchmarks below
// use.
testing::NodeStoragePeer& s3rver() {
  static testing::NodeStoragePeer p;
  static bool started = false;
  if (!started) {
    started = true;
    const auto dir =
        std::filesystem::path(testing::beside_test(VANTREL_SOURCE_DIR)) / "tests" / "offsite-peers";
    if (auto why = p.start_s3(dir, "bench", "AKIDBENCH", "bench-secret", "test"))
      std::fprintf(stderr, "%s\n", why->c_str());
  }
  return p;
}

// Turns iterations into totals: one iteration counts as 500 items and 500 * 65,536 = 32,768,000
// bytes.
void finish(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBodies);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBodies *
                          static_cast<std::int64_t>(kBodySize));
}

void BM_WebDavPut(benchmark::State& state) {
  if (apache().port() == 0) return state.SkipWithError("apache2 did not start");
  auto dav = webdav_destination_new(apache().url(), "bench", "bench-password");
  const auto body = body_of(kBodySize);
  // One untimed PUT checks that the destination works and keeps first-use costs, such as
  // connecting, out of the figure. The null test has to come first, since the PUT dereferences
  // dav.
  if (!dav || !rt::block_on(runtime().handle(), (*dav)->put("w/warm.eml", body)))
    return state.SkipWithError("the WebDAV destination failed");
  for (auto _ : state) {
    for (int i = 0; i < kBodies; ++i) {
      auto r = rt::block_on(runtime().handle(), (*dav)->put(numbered("w/", i), body));
      if (!r) return state.SkipWithError("a put failed");
    }
  }
  finish(state);
}
// Wall-clock time, because the calling thread spends the run waiting for the server and its CPU
// time would leave that out.
BENCHMARK(BM_WebDavPut)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_WebDavHttpClientAlone(benchmark::State& state) {
  if (apache().port() == 0) return state.SkipWithError("apache2 did not start");
  auto client = net::HttpClient::create({});
  const auto body = body_of(kBodySize);
  // HTTP Basic credentials are the base64 of user:password. They are made once here, so the loop
  // holds nothing but the requests.
  const std::string auth = "Basic " + proto::base64_encode(proto::as_bytes("bench:bench-password"));
  const auto put = [&](const std::string& name) {
    net::HttpRequest r;
    r.method = "PUT";
    // WebDAV refuses a PUT whose parent collection does not exist, so /w/ must be there by now.
    // BM_WebDavPut, registered earlier, writes into the same one.
    r.url = apache().url() + "/w/" + name;
    r.headers.push_back({"authorization", auth});
    r.body = body;
    r.content_type = "application/octet-stream";
    auto a = rt::block_on(runtime().handle(), client->send(std::move(r)));
    // Any 2xx counts, as a server may answer 201 for a new file and 204 for a replaced one.
    return a && a->status >= 200 && a->status < 300;
  };
  // client is tested before put is called, because the lambda dereferences it.
  if (!client || !put("warm-plain")) return state.SkipWithError("the plain PUT failed");
  for (auto _ : state) {
    for (int i = 0; i < kBodies; ++i)
      if (!put(numbered("p", i))) return state.SkipWithError("a put failed");
  }
  finish(state);
}
BENCHMARK(BM_WebDavHttpClientAlone)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Calls s3rver(), so it starts the server if nothing has yet. The benchmarks check the port first,
// which keeps a port of 0 out of the address.
std::string s3_endpoint() { return "http://127.0.0.1:" + std::to_string(s3rver().backend_port()); }

void BM_S3Put(benchmark::State& state) {
  if (s3rver().backend_port() == 0) return state.SkipWithError("s3rver did not start");
  // The bucket goes into the path, not the host name: objects lie under /bench/, as the hand-built
  // URL in BM_S3PresignedPut shows.
  auto s3 = s3_destination_new(s3_endpoint(), "us-east-1", "bench", "", true,
                               S3Keys("AKIDBENCH", "bench-secret"), proto::system_clock_new());
  const auto body = body_of(kBodySize);
  if (!s3 || !rt::block_on(runtime().handle(), (*s3)->put("warm", body)))
    return state.SkipWithError("the S3 destination failed");
  for (auto _ : state) {
    for (int i = 0; i < kBodies; ++i) {
      auto r = rt::block_on(runtime().handle(), (*s3)->put(numbered("s", i), body));
      if (!r) return state.SkipWithError("a put failed");
    }
  }
  finish(state);
}
BENCHMARK(BM_S3Put)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The same PUTs with headers made once beforehand: s3rver does the same work for each (it checks
// the payload hash, not the signature), so the difference is the client's hashing and signing.
void BM_S3PresignedPut(benchmark::State& state) {
  if (s3rver().backend_port() == 0) return state.SkipWithError("s3rver did not start");
  auto client = net::HttpClient::create({});
  auto s3 = s3_destination_new(s3_endpoint(), "us-east-1", "bench", "", true,
                               S3Keys("AKIDBENCH", "bench-secret"), proto::system_clock_new());
  const auto body = body_of(kBodySize);
  if (!client || !s3) return state.SkipWithError("no client");
  // Signed for one key and then sent with every name. The payload hash is among the headers and is
  // checked, so each PUT must carry exactly this body.
  const auto signed_once = (*s3)->prepare("presigned", body);
  const auto put = [&](const std::string& name) {
    net::HttpRequest r;
    r.method = "PUT";
    r.url = s3_endpoint() + "/bench/" + name;
    // These three values come from the same prepare call and belong together: the signature covers
    // the date and the payload hash.
    r.headers.push_back({"x-amz-date", signed_once.amz_date});
    r.headers.push_back({"x-amz-content-sha256", signed_once.payload_hash});
    r.headers.push_back({"authorization", signed_once.signed_parts.authorization});
    r.body = body;
    auto a = rt::block_on(runtime().handle(), client->send(std::move(r)));
    return a && a->status >= 200 && a->status < 300;
  };
  if (!put("warm-presigned")) return state.SkipWithError("the presigned PUT failed");
  for (auto _ : state) {
    for (int i = 0; i < kBodies; ++i)
      if (!put(numbered("u", i))) return state.SkipWithError("a put failed");
  }
  finish(state);
}
BENCHMARK(BM_S3PresignedPut)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// 10 * 1,048,576 = 10,485,760 bytes.
constexpr std::size_t kSignedBody = 10u << 20;

void BM_S3Signing10MiB(benchmark::State& state) {
  // No server is needed at this address, since only prepare is called and nothing is sent.
  auto s3 = s3_destination_new("http://127.0.0.1:9", "us-east-1", "bench", "mail", true,
                               S3Keys("AKIDBENCH", "bench-secret"), proto::system_clock_new());
  if (!s3) return state.SkipWithError("no destination");
  const auto body = body_of(kSignedBody);
  // The whole body is hashed anew in each iteration, because the payload hash is part of what
  // prepare returns.
  for (auto _ : state) benchmark::DoNotOptimize((*s3)->prepare("2024/05/m.eml", body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSignedBody));
}
BENCHMARK(BM_S3Signing10MiB)->Unit(benchmark::kMillisecond);

void BM_SodiumSha256_10MiB(benchmark::State& state) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return state.SkipWithError("libsodium");
  const auto body = body_of(kSignedBody);
  unsigned char out[crypto_hash_sha256_BYTES];
  for (auto _ : state) {
    crypto_hash_sha256(out, body.data(), body.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSignedBody));
}
BENCHMARK(BM_SodiumSha256_10MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
