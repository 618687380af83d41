// SHAKE128 throughput: absorbing and squeezing, beside OpenSSL's SHAKE128 on the same input.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "vantrel/crypto/sha3.hpp"

namespace {

void BM_Shake128Absorb(benchmark::State& state) {
  std::vector<std::uint8_t> in(static_cast<std::size_t>(state.range(0)), 0x5a);
  std::uint8_t out[32];
  for (auto _ : state) {
    vantrel::crypto::shake128(in, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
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
BENCHMARK(BM_Shake128Squeeze)->Arg(168 * 3)->Arg(1 << 20);

void BM_OpensslShake128Absorb(benchmark::State& state) {
  std::vector<std::uint8_t> in(static_cast<std::size_t>(state.range(0)), 0x5a);
  std::uint8_t out[32];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr);
    EVP_DigestUpdate(ctx, in.data(), in.size());
    EVP_DigestFinalXOF(ctx, out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpensslShake128Absorb)->Arg(64)->Arg(1 << 20);

void BM_Keccakf1600(benchmark::State& state) {
  std::array<std::uint64_t, 25> s{};
  for (auto _ : state) {
    vantrel::crypto::keccak_f1600(s);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Keccakf1600);

}  // namespace

BENCHMARK_MAIN();
