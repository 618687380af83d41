// Key transparency and proof of work: one lookup verification against a directory of 1,000
// accounts (its parts: the two VRF checks and the two path walks), and the nonce search's rate
// beside one-shot BLAKE3 of the same 40 bytes, its limit.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <string>

#include "vantrel/crypto/directory/key_transparency.hpp"
#include "vantrel/crypto/directory/proof_of_work.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/testing/kt_prover.hpp"

namespace {

using namespace vantrel;

// What the lookup and path-walk benchmarks share: a prover holding the thousand numbered accounts
// plus `address`, all set before a single `publish`. The proof is taken after that, and nothing is
// set or published later, so `proof` and `prover.latest()` stay a matching pair for as long as the
// benchmarks run.
struct Directory {
  testing::KtProver prover;
  std::string address = "alice.7k2m-9qpr-x4td";
  proto::Bytes proof;
  Directory() {
    for (int i = 0; i < 1000; ++i)
      prover.set_value("user" + std::to_string(i) + ".0123-4567-89ab", proto::KtKeysValue{});
    prover.set_value(address, proto::KtKeysValue{});
    prover.publish();
    proof = *prover.lookup_proof(address);
  }
};

// Built by whichever benchmark asks first. Callers take the reference before their timed loop, so
// the thousand insertions and the publishing stay out of the figures.
Directory& directory() {
  static Directory d;
  return d;
}

void BM_KtLookupVerify(benchmark::State& state) {
  Directory& d = directory();
  const auto keys = d.prover.verifier_keys();
  for (auto _ : state) {
    auto v = crypto::verify_kt_lookup(keys, d.prover.latest(), d.address, d.proof);
    // This marks the run as failed but does not leave the function.
    if (!v) state.SkipWithError("lookup did not verify");
    benchmark::DoNotOptimize(v);
  }
  state.counters["proof_bytes"] = static_cast<double>(d.proof.size());
}
BENCHMARK(BM_KtLookupVerify)->Unit(benchmark::kMicrosecond);

void BM_VrfVerify(benchmark::State& state) {
  // Only the first byte is given; the other 31 are zero. With `alpha` fixed the same way, each run
  // verifies the same proof.
  const std::array<std::uint8_t, 32> seed{7};
  const auto key = crypto::VrfSecretKey::from_seed(seed);
  const std::array<std::uint8_t, 32> alpha{1};
  const auto pi = *crypto::vrf_prove(key, alpha);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::vrf_verify(key.public_key(), pi, alpha));
}
BENCHMARK(BM_VrfVerify)->Unit(benchmark::kMicrosecond);

// The comparison for the VRF: one strict Ed25519 verification (libsodium) on the same machine.
void BM_Ed25519Verify(benchmark::State& state) {
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
  const std::array<std::uint8_t, 32> msg{1};
  std::array<std::uint8_t, 64> sig{};
  // The length pointer may be null because a detached Ed25519 signature is always 64 bytes, the
  // size of `sig`.
  crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk.data());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pk.data()));
  }
}
BENCHMARK(BM_Ed25519Verify)->Unit(benchmark::kMicrosecond);

void BM_KtPathWalk(benchmark::State& state) {
  Directory& d = directory();
  // Decoded once before the loop, so the figure holds the hashing up the path and no parsing. Only
  // the freshness path is walked here.
  const auto proof = *proto::decode_lookup_proof(d.proof);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::kt_path_root(proof.freshness_node, proof.freshness_node.label,
                                                  proof.freshness_path));
  }
  state.counters["depth"] = static_cast<double>(proof.freshness_path.size());
}
BENCHMARK(BM_KtPathWalk)->Unit(benchmark::kMicrosecond);

void BM_PowNonceSearch(benchmark::State& state) {
  crypto::Digest32 challenge{};
  std::uint64_t steps = 0;
  for (auto _ : state) {
    // A new challenge each round keeps the search from repeating the last one. The byte wraps from
    // 255 to 0, so the challenges recur after 256 rounds.
    ++challenge[0];
    // Difficulty 16: about 65,536 steps per search; the nonce found plus one is the step count.
    const auto n = crypto::find_pow_nonce(challenge, 16);
    steps += *n + 1;
    benchmark::DoNotOptimize(n);
  }
  // Search lengths vary with luck, so the steps are summed and divided by the elapsed time. Nonces
  // 9 and 29, for example, add 10 + 30 = 40 steps.
  state.counters["nonces_per_s"] =
      benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PowNonceSearch)->Unit(benchmark::kMillisecond);

void BM_Blake3Hash40(benchmark::State& state) {
  std::array<std::uint8_t, 40> input{};
  for (auto _ : state) {
    // Changes the input between calls, so that no hash repeats the one before it.
    ++input[39];
    benchmark::DoNotOptimize(crypto::blake3_hash(input));
  }
  state.counters["hashes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Blake3Hash40);

}  // namespace

BENCHMARK_MAIN();
