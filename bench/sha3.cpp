// SHAKE128 throughput: absorbing and squeezing, beside OpenSSL's SHAKE128 on the same input; and
// the Keccak-f[1600] permutation, single and four-way, on each path this processor runs.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vantrel/crypto/primitives/keccak_paths.hpp"
#include "vantrel/crypto/primitives/sha3.hpp"

namespace {

using vantrel::crypto::KeccakPath;

// Measures SHAKE128 and the permutation beneath it. The absorb benchmarks vary the input and keep
// 32 bytes of output, while the squeeze benchmark keeps a 34-byte seed and varies the output. The
// permutation benchmarks feed each result into the next round. Those tied to one path switch a
// process-wide selection and put the old one back, so the default-path figure stays valid in
// whatever order they run.
void BM_Shake128Absorb(benchmark::State& state) {
  std::vector<std::uint8_t> in(static_cast<std::size_t>(state.range(0)), 0x5a);
  std::uint8_t out[32];
  for (auto _ : state) {
    vantrel::crypto::shake128(in, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// 64 bytes fit in one 168-byte block of SHAKE128, so that case is a single permutation plus the
// fixed cost; 1 MiB shows the bulk rate.
BENCHMARK(BM_Shake128Absorb)->Arg(64)->Arg(1 << 20);

void BM_Shake128Squeeze(benchmark::State& state) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(state.range(0)));
  const std::uint8_t seed[34] = {1, 2, 3};
  for (auto _ : state) {
    vantrel::crypto::shake128(seed, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// 168 * 3 = 504 bytes is exactly three output blocks.
BENCHMARK(BM_Shake128Squeeze)->Arg(168 * 3)->Arg(1 << 20);

void BM_OpensslShake128Absorb(benchmark::State& state) {
  std::vector<std::uint8_t> in(static_cast<std::size_t>(state.range(0)), 0x5a);
  std::uint8_t out[32];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    // The context is allocated once, but finalizing ends the hash, so each round initializes it
    // again.
    EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr);
    EVP_DigestUpdate(ctx, in.data(), in.size());
    EVP_DigestFinalXOF(ctx, out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpensslShake128Absorb)->Arg(64)->Arg(1 << 20);

// The path in use by default.
void BM_Keccakf1600(benchmark::State& state) {
  std::array<std::uint64_t, 25> s{};
  for (auto _ : state) {
    vantrel::crypto::keccak_f1600(s);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Keccakf1600);

void single_on(benchmark::State& state, KeccakPath path) {
  // Kept for the end, since `keccak_f1600` takes no path argument and follows the current
  // selection.
  const KeccakPath saved = vantrel::crypto::keccak_path();
  vantrel::crypto::use_keccak_path(path);
  std::array<std::uint64_t, 25> s{};
  for (auto _ : state) {
    vantrel::crypto::keccak_f1600(s);
    benchmark::DoNotOptimize(s);
  }
  vantrel::crypto::use_keccak_path(saved);
}

// Four permutations per iteration, on interleaved states.
void four_on(benchmark::State& state, KeccakPath path) {
  const KeccakPath saved = vantrel::crypto::keccak_path();
  vantrel::crypto::use_keccak_path(path);
  // Four states of 25 words each make 100.
  alignas(32) std::array<std::uint64_t, 100> s{};
  for (auto _ : state) {
    vantrel::crypto::keccak_f1600_x4(s);
    benchmark::DoNotOptimize(s);
  }
  vantrel::crypto::use_keccak_path(saved);
}

// One benchmark per path, registered when the processor runs it.
const bool registered = [] {
  // Runs during static initialization, so the names are registered before `main` starts the
  // benchmarks.
  for (KeccakPath p : vantrel::crypto::keccak_paths_available()) {
    const std::string name(vantrel::crypto::keccak_path_name(p));
    benchmark::RegisterBenchmark(("BM_Keccakf1600/" + name).c_str(), single_on, p);
    benchmark::RegisterBenchmark(("BM_Keccakf1600x4/" + name).c_str(), four_on, p);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
