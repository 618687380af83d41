// Checking a security key's assertion (authenticator data parse, the credential's COSE key, the
// strict DER signature and ECDSA P-256) beside one bare ECDSA P-256 / SHA-256 verification of the
// same signed bytes by OpenSSL's one-shot EVP_DigestVerify, with the key already loaded.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <vector>

#include "vantrel/platform/webauthn.hpp"

namespace {

using namespace vantrel::platform;
using Bytes = std::vector<std::uint8_t>;

// Holds one key pair and one signature made with it, used by both benchmarks, so the two timings
// cover the same signed bytes. A failed verification there shows up as a skipped benchmark.
struct Fixture {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  vantrel::crypto::P256Point point{};
  Bytes cose;
  Bytes client;
  Assertion assertion;
  Bytes message;

  Fixture() {
    std::size_t len = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len);
    cose = {0xA5, 0x01, 0x02, 0x03, 0x26, 0x20, 0x01, 0x21, 0x58, 0x20};
    // An uncompressed P-256 point starts with a format byte, so X is bytes 1 to 32 and Y runs from
    // byte 33 to the end.
    cose.insert(cose.end(), point.begin() + 1, point.begin() + 33);
    cose.insert(cose.end(), {0x22, 0x58, 0x20});
    cose.insert(cose.end(), point.begin() + 33, point.end());
    const std::string json =
        *client_data_json(true, std::array<std::uint8_t, 32>{}, "vantrel-unlock");
    client.assign(json.begin(), json.end());
    // The 32 bytes are overwritten with the SHA-256 of the relying party name, whose length is the
    // 14 passed below. Five more bytes make the authenticator data 37 bytes long.
    Bytes auth(32);
    SHA256(reinterpret_cast<const unsigned char*>("vantrel-unlock"), 14, auth.data());
    auth.insert(auth.end(), {0x05, 0, 0, 0, 9});
    assertion.authenticator_data = auth;
    // The signature covers the authenticator data followed by the SHA-256 of the client data, here
    // 37 + 32 = 69 bytes. Swapping the two parts or signing the raw JSON would make the assertion
    // check fail.
    message = auth;
    std::array<std::uint8_t, 32> client_hash{};
    SHA256(client.data(), client.size(), client_hash.data());
    message.insert(message.end(), client_hash.begin(), client_hash.end());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // A DER signature for P-256 varies in length, up to 72 bytes, so 80 leaves room.
    // EVP_DigestSign reads sig_len as the capacity and writes back the real length; the resize
    // after it drops the unused tail, which would otherwise count as part of the signature.
    assertion.signature.resize(80);
    std::size_t sig_len = assertion.signature.size();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(ctx, assertion.signature.data(), &sig_len, message.data(), message.size());
    assertion.signature.resize(sig_len);
    EVP_MD_CTX_free(ctx);
  }
  ~Fixture() { EVP_PKEY_free(key); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_VerifyAssertionSignature(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // The CBOR decode and the key read stay inside the loop, so their cost is part of each
    // measured check.
    auto value = cbor_decode(f.cose);
    auto point = read_cose_key(value->first);
    auto check = verify_assertion_signature(*point, "vantrel-unlock", f.client, f.assertion);
    if (!check) state.SkipWithError("assertion refused");
    benchmark::DoNotOptimize(check);
  }
}
BENCHMARK(BM_VerifyAssertionSignature);

void BM_BareEcdsaP256Verify(benchmark::State& state) {
  Fixture& f = fixture();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    // The context is allocated once, outside the timing, but initialised on each pass because a
    // finished verification cannot simply be run again.
    const int ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, f.key) == 1 &&
                   EVP_DigestVerify(ctx, f.assertion.signature.data(), f.assertion.signature.size(),
                                    f.message.data(), f.message.size()) == 1;
    if (!ok) state.SkipWithError("signature refused");
    benchmark::DoNotOptimize(ok);
  }
  EVP_MD_CTX_free(ctx);
}
BENCHMARK(BM_BareEcdsaP256Verify);

}  // namespace

BENCHMARK_MAIN();
