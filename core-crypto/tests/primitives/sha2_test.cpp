// SHA-256, HMAC-SHA256 and HKDF-SHA256 checked against independent implementations over a spread
// of lengths around the block boundaries: libsodium's portable SHA-256 and HMAC, and OpenSSL's
// own HKDF (EVP_KDF), which shares no code with the HKDF built here on HMAC.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <thread>
#include <vector>

#include "vantrel/crypto/primitives.hpp"

namespace vantrel::crypto {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 167 + seed);
  return v;
}

// libsodium declares its pointers non-null even for length 0; an empty vector's may be null.
const std::uint8_t* ptr(ByteView b) {
  static const std::uint8_t kEmpty = 0;
  return b.empty() ? &kEmpty : b.data();
}

constexpr std::size_t kLengths[] = {0, 1, 31, 32, 55, 56, 63, 64, 65, 119, 128, 129, 1000, 70000};

Digest32 sodium_hmac(ByteView key, ByteView msg) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, ptr(key), key.size());
  crypto_auth_hmacsha256_update(&st, ptr(msg), msg.size());
  Digest32 out;
  crypto_auth_hmacsha256_final(&st, out.data());
  return out;
}

std::vector<std::uint8_t> openssl_hkdf(ByteView salt, ByteView ikm, ByteView info,
                                       std::size_t len) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  static std::uint8_t empty = 0;
  auto octets = [](const char* name, ByteView b) {
    return OSSL_PARAM_construct_octet_string(
        name, b.empty() ? &empty : const_cast<std::uint8_t*>(b.data()), b.size());
  };
  char digest[] = "SHA256";
  std::vector<OSSL_PARAM> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      octets(OSSL_KDF_PARAM_KEY, ikm)};
  if (!salt.empty()) params.push_back(octets(OSSL_KDF_PARAM_SALT, salt));
  if (!info.empty()) params.push_back(octets(OSSL_KDF_PARAM_INFO, info));
  params.push_back(OSSL_PARAM_construct_end());
  std::vector<std::uint8_t> out(len);
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params.data());
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  EXPECT_EQ(ok, 1);
  return out;
}

TEST(Sha2Backend, Sha256AndSha512MatchLibsodium) {
  for (std::size_t n : kLengths) {
    const auto data = pattern(n, 3);
    Digest32 want256;
    crypto_hash_sha256(want256.data(), ptr(data), n);
    EXPECT_EQ(sha256(data), want256) << n;
    Digest64 want512;
    crypto_hash_sha512(want512.data(), ptr(data), n);
    EXPECT_EQ(sha512(data), want512) << n;
  }
}

// Keys shorter than, equal to and longer than the 64-byte block (a longer key is hashed first),
// and messages split into parts at every interesting place.
TEST(Sha2Backend, HmacMatchesLibsodiumForKeysAroundTheBlock) {
  for (std::size_t key_len : {0u, 1u, 32u, 63u, 64u, 65u, 200u}) {
    const auto key = pattern(key_len, 11);
    for (std::size_t n : kLengths) {
      const auto msg = pattern(n, 5);
      const Digest32 want = sodium_hmac(key, msg);
      EXPECT_EQ(hmac_sha256(key, msg), want) << key_len << " " << n;
      const ByteView m(msg);
      const std::size_t cut = n / 3;
      EXPECT_EQ(hmac_sha256_parts(key, {m.first(cut), ByteView{}, m.subspan(cut)}), want);
    }
  }
}

TEST(Sha2Backend, HkdfMatchesOpenSslKdf) {
  const auto ikm = pattern(32, 1);
  for (std::size_t salt_len : {0u, 32u, 80u}) {
    const auto salt = pattern(salt_len, 2);
    for (std::size_t info_len : {0u, 1u, 28u, 100u}) {
      const auto info = pattern(info_len, 9);
      for (std::size_t len : {std::size_t{1}, std::size_t{19}, std::size_t{32}, std::size_t{33},
                              std::size_t{64}, std::size_t{100}, kHkdfSha256MaxOutput}) {
        std::vector<std::uint8_t> got(len);
        ASSERT_TRUE(hkdf_sha256_into(ByteView(salt), ikm, info, got));
        EXPECT_EQ(got, openssl_hkdf(salt, ikm, info, len))
            << salt_len << " " << info_len << " " << len;
        const ByteView i(info);
        std::vector<std::uint8_t> parts(len);
        ASSERT_TRUE(hkdf_sha256_parts_into(
            ByteView(salt), ikm, {i.first(info_len / 2), i.subspan(info_len / 2)}, parts));
        EXPECT_EQ(parts, got);
      }
    }
  }
  std::vector<std::uint8_t> too_long(kHkdfSha256MaxOutput + 1, 0xAA);
  EXPECT_EQ(hkdf_sha256_into(std::nullopt, ikm, {}, too_long).error(),
            CryptoError::KdfOutputTooLong);
  EXPECT_EQ(too_long, std::vector<std::uint8_t>(kHkdfSha256MaxOutput + 1, 0xAA));
}

// Each thread hashes on a context of its own; interleaved HMACs under different keys must not
// see each other's state.
TEST(Sha2Backend, ThreadsHashIndependently) {
  const auto msg = pattern(300, 7);
  std::vector<Digest32> want;
  for (std::uint8_t t = 0; t < 4; ++t) want.push_back(sodium_hmac(pattern(40, t), msg));
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (std::uint8_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const auto key = pattern(40, t);
      for (int i = 0; i < 2000; ++i) mismatches[t] += hmac_sha256(key, msg) != want[t];
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace vantrel::crypto
