// ML-KEM-768 and ML-DSA-65: microseconds per operation, to set beside @noble/post-quantum on the
// same machine (tests/pq-crosscheck/bench.mjs), and the hybrid signature built on them.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/primitives/mldsa.hpp"
#include "vantrel/crypto/primitives/mldsa_verifying_key.hpp"
#include "vantrel/crypto/primitives/mlkem.hpp"
#include "vantrel/testing/fixed_identity.hpp"

namespace {

using namespace vantrel::crypto;

// Fixed bytes stand in for random seeds, so each run works on the same keys and its timings can be
// set beside another run's.
std::array<std::uint8_t, 32> filled(std::uint8_t v) {
  std::array<std::uint8_t, 32> a;
  a.fill(v);
  return a;
}

// The arrays start uninitialised and the constructor's key generation fills both, so a constructed
// pair is ready to use. The seeds match those timed in BM_MlKem768KeyGen.
struct KemKeys {
  std::array<std::uint8_t, mlkem768::kEncapsulationKeyLen> ek;
  std::array<std::uint8_t, mlkem768::kDecapsulationKeyLen> dk;
  KemKeys() { mlkem768::keygen_internal(filled(1), filled(2), ek, dk); }
};

struct DsaKeys {
  std::array<std::uint8_t, mldsa65::kPublicKeyLen> pk;
  std::array<std::uint8_t, mldsa65::kSecretKeyLen> sk;
  DsaKeys() { mldsa65::keygen_internal(filled(4), pk, sk); }
};

// Filled by a lambda run during static initialisation, which lets the array be const; it is ready
// before main starts a benchmark.
const std::array<std::uint8_t, 100> kMessage = [] {
  std::array<std::uint8_t, 100> m;
  m.fill(5);
  return m;
}();

void BM_MlKem768KeyGen(benchmark::State& state) {
  const auto d = filled(1), z = filled(2);
  // Constructing this already generates one pair outside the timing; the loop then overwrites the
  // same buffers, so no setup is counted.
  KemKeys keys;
  for (auto _ : state) {
    mlkem768::keygen_internal(d, z, keys.ek, keys.dk);
    benchmark::DoNotOptimize(keys.dk.data());
  }
}
// Unit changes only how the result is printed. Without UseRealTime the iteration count is steered
// by CPU time, which suits work that never waits.
BENCHMARK(BM_MlKem768KeyGen)->Unit(benchmark::kMicrosecond);

void BM_MlKem768Encaps(benchmark::State& state) {
  const KemKeys keys;
  const auto m = filled(3);
  std::array<std::uint8_t, mlkem768::kCiphertextLen> c;
  std::array<std::uint8_t, 32> k;
  for (auto _ : state) {
    // The key check is part of encapsulating to a key received from a peer.
    benchmark::DoNotOptimize(mlkem768::encapsulation_key_valid(keys.ek));
    // The message m is fixed, so each pass rebuilds the same ciphertext and secret from the same
    // input.
    mlkem768::encaps_internal(keys.ek, m, c, k);
    benchmark::DoNotOptimize(k.data());
  }
}
BENCHMARK(BM_MlKem768Encaps)->Unit(benchmark::kMicrosecond);

void BM_MlKem768Decaps(benchmark::State& state) {
  const KemKeys keys;
  std::array<std::uint8_t, mlkem768::kCiphertextLen> c;
  std::array<std::uint8_t, 32> k;
  // Made once before timing from the matching key, so the loop measures decapsulation of a genuine
  // ciphertext and not the rejection path.
  mlkem768::encaps_internal(keys.ek, filled(3), c, k);
  for (auto _ : state) {
    mlkem768::decaps_internal(keys.dk, c, k);
    benchmark::DoNotOptimize(k.data());
  }
}
BENCHMARK(BM_MlKem768Decaps)->Unit(benchmark::kMicrosecond);

void BM_MlDsa65KeyGen(benchmark::State& state) {
  const auto xi = filled(4);
  DsaKeys keys;
  for (auto _ : state) {
    mldsa65::keygen_internal(xi, keys.pk, keys.sk);
    benchmark::DoNotOptimize(keys.sk.data());
  }
}
BENCHMARK(BM_MlDsa65KeyGen)->Unit(benchmark::kMicrosecond);

// Signing a 100-byte message; the randomness changes each time, so the number of rejected
// attempts varies as it does in use.
void BM_MlDsa65Sign(benchmark::State& state) {
  const DsaKeys keys;
  std::array<std::uint8_t, 32> rnd{};
  std::array<std::uint8_t, mldsa65::kSignatureLen> sig;
  std::uint32_t counter = 0;
  for (auto _ : state) {
    ++counter;
    // Only the first four bytes change and the other 28 stay zero from the initialiser. On a
    // little-endian machine pass 258 writes 02 01 00 00. The counter restarts at 1 whenever the
    // library calls the function again with a new iteration count.
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&counter), 4, rnd.begin());
    benchmark::DoNotOptimize(mldsa65::sign(keys.sk, kMessage, {}, rnd, sig));
  }
}
BENCHMARK(BM_MlDsa65Sign)->Unit(benchmark::kMicrosecond);

// The same with the key expanded once, as an identity key signs.
void BM_MlDsa65SignExpanded(benchmark::State& state) {
  const DsaKeys keys;
  // Expanded before the loop, so its cost is left out; the gap to BM_MlDsa65Sign shows roughly
  // what expanding the key for each signature costs. Both draw the same randomness sequence from
  // 1, though over iteration counts the library chooses separately.
  const mldsa65::ExpandedSigningKey expanded(keys.sk);
  std::array<std::uint8_t, 32> rnd{};
  std::array<std::uint8_t, mldsa65::kSignatureLen> sig;
  std::uint32_t counter = 0;
  for (auto _ : state) {
    ++counter;
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&counter), 4, rnd.begin());
    benchmark::DoNotOptimize(expanded.sign(kMessage, {}, rnd, sig));
  }
}
BENCHMARK(BM_MlDsa65SignExpanded)->Unit(benchmark::kMicrosecond);

void BM_MlDsa65Verify(benchmark::State& state) {
  const DsaKeys keys;
  std::array<std::uint8_t, mldsa65::kSignatureLen> sig;
  // One signature, made outside the timing, is verified on every pass.
  mldsa65::sign(keys.sk, kMessage, {}, std::array<std::uint8_t, 32>{}, sig);
  for (auto _ : state) benchmark::DoNotOptimize(mldsa65::verify(keys.pk, kMessage, {}, sig));
}
BENCHMARK(BM_MlDsa65Verify)->Unit(benchmark::kMicrosecond);

// The same with the key expanded once (as the hybrid verification keeps its latest signers').
void BM_MlDsa65VerifyExpanded(benchmark::State& state) {
  const DsaKeys keys;
  // As with signing, the expansion stays outside the loop, so only the work repeated for each
  // signature is timed.
  const mldsa65::ExpandedVerifyingKey expanded(keys.pk);
  std::array<std::uint8_t, mldsa65::kSignatureLen> sig;
  mldsa65::sign(keys.sk, kMessage, {}, std::array<std::uint8_t, 32>{}, sig);
  for (auto _ : state) benchmark::DoNotOptimize(expanded.verify(kMessage, {}, sig));
}
BENCHMARK(BM_MlDsa65VerifyExpanded)->Unit(benchmark::kMicrosecond);

void BM_HybridSign(benchmark::State& state) {
  const auto key = vantrel::testing::fixed_identity(6);
  for (auto _ : state) benchmark::DoNotOptimize(sign_hybrid(key, kMessage));
}
BENCHMARK(BM_HybridSign)->Unit(benchmark::kMicrosecond);

void BM_HybridVerify(benchmark::State& state) {
  const auto key = vantrel::testing::fixed_identity(6);
  // Signed and unwrapped once here, so the loop holds no signing.
  const auto sig = sign_hybrid(key, kMessage).value();
  for (auto _ : state) {
    // Deriving the public key is inside the timed call. The signer never changes, so any expansion
    // kept between calls is reused and the figure describes a repeated signer.
    benchmark::DoNotOptimize(verify_hybrid_signature(key.public_key(), kMessage, sig));
  }
}
BENCHMARK(BM_HybridVerify)->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main, which runs the functions that the BENCHMARK lines registered during static
// initialisation.
BENCHMARK_MAIN();
