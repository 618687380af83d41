// Reading an Android key attestation: a chain of certificates filling the 4,096-byte limit to
// within one certificate, leaf with a P-256 key and a full KeyDescription.
#include <benchmark/benchmark.h>

#include "attestation/attestation_fixture.hpp"
#include "vantrel/platform/attestation/key_attestation.hpp"

namespace {

using namespace vantrel::platform;
using namespace vantrel::platform::attestation_fixture;

void BM_ReadKeyAttestation(benchmark::State& state) {
  const auto leaf_key = p256_key();
  const Bytes leaf = certificate(*leaf_key, key_description({}));
  // Large (RSA) issuers first, then small (P-256) ones, while they fit.
  std::vector<Bytes> chain = {leaf};
  for (const Bytes& issuer :
       {certificate(*rsa_key(), std::nullopt), certificate(*p256_key(), std::nullopt)}) {
    while (blob_of(chain).size() + issuer.size() <= kMaxAttestationLength &&
           chain.size() < kMaxAttestationChain) {
      chain.push_back(issuer);
    }
  }
  const Bytes blob = blob_of(chain);
  state.counters["bytes"] = static_cast<double>(blob.size());
  state.counters["certificates"] = static_cast<double>(chain.size());
  for (auto _ : state) {
    auto read = read_key_attestation(blob);
    if (!read) state.SkipWithError("unreadable");
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_ReadKeyAttestation);

}  // namespace

BENCHMARK_MAIN();
