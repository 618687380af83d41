// Throughput of the primitive layer: BLAKE3 (compare with `b3sum --num-threads 1` on a file of
// the same size), XChaCha20-Poly1305 sealing and opening, SHA-256, HMAC and HKDF beside the
// libraries they could run on, and Argon2id with the unlock-slot parameters.

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdint>
#include <vector>

#include "vantrel/crypto/primitives.hpp"

namespace {

using namespace vantrel::crypto;

// Byte i is (i * 131 + 7) mod 256, so the data starts 7, 138, 13. Since 131 is odd, each run of
// 256 bytes holds every value once before the pattern repeats. The content depends on n alone, so
// benchmarks of the same size work on identical input.
std::vector<std::uint8_t> filled(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return v;
}

// The argument is the input size in bytes. The buffer is filled before the loop, so only hashing
// is timed, and the byte total set afterwards turns the time into a throughput.
void BM_Blake3Hash(benchmark::State& state) {
  const auto data = filled(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(blake3_hash(data));
  // The product is taken in 64 bits: five rounds of 1 GiB are 5,368,709,120 bytes, more than 32
  // bits hold.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake3Hash)->Arg(1 << 20);
// A fixed count of five replaces the library's own search for an iteration count, which bounds the
// run at this size.
BENCHMARK(BM_Blake3Hash)->Arg(1 << 30)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_AeadSeal(benchmark::State& state) {
  const auto data = filled(static_cast<std::size_t>(state.range(0)));
  const Key32 key = *random_key32();
  // Key and nonce stay fixed across the rounds, which is acceptable only because each round seals
  // the same plaintext. Different messages under one key need different nonces.
  const Nonce24 nonce = *random_nonce24();
  // The output needs room for the tag beside the ciphertext. Allocating it once keeps the
  // allocator out of the timing.
  std::vector<std::uint8_t> out(data.size() + kAeadTagSize);
  for (auto _ : state) {
    benchmark::DoNotOptimize(aead_seal_into(key, nonce, {}, data, out));
    // DoNotOptimize covers the returned value only; the clobber makes the compiler treat the bytes
    // written to the buffer as used too.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AeadSeal)->Arg(1 << 14)->Arg(1 << 20);

void BM_AeadOpen(benchmark::State& state) {
  const auto data = filled(static_cast<std::size_t>(state.range(0)));
  const Key32 key = *random_key32();
  const Nonce24 nonce = *random_nonce24();
  // Sealed once, outside the timing. Opening must use the same key, nonce and empty associated
  // data, or the tag does not verify.
  const auto sealed = *aead_seal(key, nonce, {}, data);
  std::vector<std::uint8_t> out(data.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(aead_open_into(key, nonce, {}, sealed, out));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AeadOpen)->Arg(1 << 14)->Arg(1 << 20);

void BM_Sha256(benchmark::State& state) {
  const auto data = filled(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(sha256(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// At 64 bytes the padding forces a second SHA-256 block, so the small size shows the cost per call
// and 1 MiB the bulk rate.
BENCHMARK(BM_Sha256)->Arg(64)->Arg(1 << 20);

// Baselines for SHA-256: OpenSSL's EVP digest on a reused context (what sha256 should reach) and
// libsodium's portable C.
void BM_Sha256OpenSsl(benchmark::State& state) {
  const auto data = filled(static_cast<std::size_t>(state.range(0)));
  // Fetching looks the algorithm up in OpenSSL's providers, so it is done once, outside the loop.
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Digest32 out;
  for (auto _ : state) {
    unsigned int len = 0;
    // A finalised context takes no more data until it is initialised again, hence the init in each
    // round.
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256OpenSsl)->Arg(64)->Arg(1 << 20);

void BM_Sha256Libsodium(benchmark::State& state) {
  const auto data = filled(static_cast<std::size_t>(state.range(0)));
  Digest32 out;
  for (auto _ : state) {
    crypto_hash_sha256(out.data(), data.data(), data.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256Libsodium)->Arg(64)->Arg(1 << 20);

// The per-message derivations of the session layers: small inputs, so call overhead dominates.
void BM_HkdfSha256_32(benchmark::State& state) {
  const auto ikm = filled(32);
  const auto info = filled(24);
  // No salt is given, and the OpenSSL variant sets no salt parameter either, so the two do
  // matching work.
  for (auto _ : state) benchmark::DoNotOptimize(hkdf_sha256_32(std::nullopt, ikm, info));
}
BENCHMARK(BM_HkdfSha256_32);

// The same derivation through OpenSSL's HKDF (a KDF context per call).
void BM_HkdfSha256_32OpenSslKdf(benchmark::State& state) {
  // Not const, because OpenSSL's parameter constructors take non-const pointers.
  auto ikm = filled(32);
  auto info = filled(24);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  char digest[] = "SHA256";
  Digest32 out;
  for (auto _ : state) {
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The parameters hold pointers, not copies, so the digest name and both buffers must outlive
    // the derive call. A length of 0 makes OpenSSL measure the name itself.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end()};
    EVP_KDF_derive(ctx, out.data(), out.size(), params);
    EVP_KDF_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  EVP_KDF_free(kdf);
}
BENCHMARK(BM_HkdfSha256_32OpenSslKdf);

void BM_HmacSha256_64(benchmark::State& state) {
  const auto key = filled(32);
  const auto msg = filled(64);
  for (auto _ : state) benchmark::DoNotOptimize(hmac_sha256(key, msg));
}
BENCHMARK(BM_HmacSha256_64);

void BM_HmacSha256_64Libsodium(benchmark::State& state) {
  const auto key = filled(32);
  const auto msg = filled(64);
  Digest32 out;
  for (auto _ : state) {
    // A fresh state each round includes the key setup in the timing.
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, key.data(), key.size());
    crypto_auth_hmacsha256_update(&st, msg.data(), msg.size());
    crypto_auth_hmacsha256_final(&st, out.data());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_HmacSha256_64Libsodium);

void BM_X25519Agree(benchmark::State& state) {
  const auto a = *x25519_generate();
  const auto b = *x25519_generate();
  // Both key pairs exist before the loop, so one side's agreement is timed without key generation.
  for (auto _ : state) benchmark::DoNotOptimize(x25519_agree(a.secret, b.public_key));
}
BENCHMARK(BM_X25519Agree);

// The app-unlock slot parameters: 256 MiB, 3 passes, one lane, 16-byte salt (the libsodium
// path), beside the same call through libargon2.
void BM_Argon2idUnlockSlot(benchmark::State& state) {
  // libsodium's Argon2id accepts only 16-byte salts and one lane, so this length lets both
  // libraries run the same input.
  const std::vector<std::uint8_t> salt(16, 0x11);
  const std::vector<std::uint8_t> password(12, 0x22);
  const bool sodium = state.range(0) == 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        detail::derive_password_key_with(sodium, password, salt, kUnlockSlotParams));
  }
  state.SetLabel(sodium ? "libsodium" : "libargon2");
}
// Argument 1 selects libsodium and 0 libargon2; the label names the choice in the results.
BENCHMARK(BM_Argon2idUnlockSlot)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
