// Sealed organisation records, each beside its floor on the same bytes:
// - a directory of 1,024 members at the record's bounds (the largest a directory can be, about
//   370 KiB): signed, sealed and opened (which verifies it and runs the content check), beside a
//   bare XChaCha20-Poly1305 seal and open of its plaintext plus one hybrid signature and verify;
// - the default-policy bundle written at level 8, read by the bundle reader (levels 11, 10 and 9
//   fail before 8 reads), beside one level-11 read of the same bundle written at level 11.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/org/org_directory.hpp"
#include "vantrel/crypto/org/sealed_records.hpp"
#include "vantrel/crypto/primitives/aead.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"

namespace {

using namespace vantrel;

// Generated once and kept. `large_directory` calls this before either directory loop begins, so
// key generation stays out of the timings.
const crypto::IdentityKey& owner() {
  static const crypto::IdentityKey k = crypto::generate_identity_key().value();
  return k;
}

crypto::Key32 shared_key() {
  crypto::Key32 k;
  std::fill(k.writable().begin(), k.writable().end(), 0x3B);
  return k;
}

// Text longer than N makes the copy fail, and value() then stops the run instead of letting a
// shortened field into the directory.
template <std::size_t N>
proto::BoundedString<N> text(const std::string& s) {
  return proto::BoundedString<N>::copy(s).value();
}

// Fills the text fields of each entry exactly to their limits, with the index in the address and
// handle so that entries differ. The organisation id is the hash of the public key of `owner()`,
// which also signs the directory.
proto::OrgDirectory large_directory() {
  proto::OrgDirectory d;
  d.org_id = crypto::blake3_hash(owner().public_key().bytes);
  d.version = 1;
  d.issued_at = 1'700'000'000;
  d.org_name = text<64>("Example Ltd");
  // The length is 63 + 1 + 63 + 1 + 59 + 4 = 191 characters. With a local part of 62 and the "@",
  // an address comes to 62 + 1 + 191 = 254, the limit of its field.
  const std::string domain =
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(59, 'c') + ".com";
  (void)d.domains.push(text<253>(domain));
  for (std::size_t i = 0; i < proto::kDirectoryEntriesMax; ++i) {
    // With 1,024 entries the index ends at 1023, so the prefix is five characters ("m1023") and
    // fits with its terminator. The subtractions of 5 below rely on that width.
    char h[8];
    std::snprintf(h, sizeof h, "m%04zu", i);
    const std::string local = std::string(h) + std::string(62 - 5, 'x');
    // 5 + 27 = 32 characters, and the 15-character suffix brings the user id to its limit of 47.
    // The display name likewise reaches 64, as 7 + 57.
    const std::string handle = std::string(h) + std::string(32 - 5, 'y');
    (void)d.entries.push(proto::DirectoryEntry{text<254>(local + "@" + domain),
                                               text<47>(handle + ".7k2m-9qpr-x4td"),
                                               text<64>("Member " + std::string(57, 'n'))});
  }
  return d;
}

void BM_DirectorySignSealOpen(benchmark::State& state) {
  const proto::OrgDirectory d = large_directory();
  const crypto::Key32 key = shared_key();
  std::size_t n = 0;
  for (auto _ : state) {
    auto signed_dir = crypto::sign_org_directory(owner(), d);
    auto sealed = crypto::seal_org_directory(key, *signed_dir);
    auto opened = crypto::open_org_directory(key, d.org_id, *sealed);
    if (!opened) state.SkipWithError("directory did not open");
    // The ciphertext size is known only after sealing, so it is kept here for the throughput
    // figure set after the loop.
    n = sealed->ciphertext.size();
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_DirectorySignSealOpen)->Unit(benchmark::kMillisecond);

// The directory is signed and encoded before the loop, leaving only cryptographic calls in the
// timed body. The signature covers the directory's signing bytes, while the AEAD covers the
// longer-lived form, the encoded signed directory.
void BM_DirectoryFloorAeadAndOneSignature(benchmark::State& state) {
  const proto::OrgDirectory d = large_directory();
  const auto signed_dir = crypto::sign_org_directory(owner(), d).value();
  const auto plain = proto::encode_signed_org_directory(signed_dir).value();
  const auto message = proto::org_directory_signing_bytes(d).value();
  const crypto::Key32 key = shared_key();
  // Drawn once, so the timed body makes no call for randomness; key, nonce and plaintext are the
  // same on each pass.
  const auto nonce = crypto::random_nonce24().value();
  for (auto _ : state) {
    auto sig = crypto::sign_hybrid(owner(), message);
    auto sealed = crypto::aead_seal(key, nonce, {}, plain);
    auto opened = crypto::aead_open(key, nonce, {}, *sealed);
    auto ok = crypto::verify_hybrid_signature(owner().public_key(), message, *sig);
    benchmark::DoNotOptimize(opened);
    benchmark::DoNotOptimize(ok);
  }
  // The 16 is the length of the Poly1305 tag, so the rate counts sealed bytes, as the full
  // benchmark does with its ciphertext size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (plain.size() + 16)));
}
BENCHMARK(BM_DirectoryFloorAeadAndOneSignature)->Unit(benchmark::kMillisecond);

// The signature is a constant fill, not made over the body, so this bundle serves to time decoding
// and would not pass verification.
proto::SignedPolicyBundle default_bundle() {
  proto::SignedPolicyBundle b;
  b.body.org_id.fill(0x01);
  b.body.version = 2;
  b.body.issued_at = 1'700'000'000;
  b.signature->bytes.fill(0x5E);
  return b;
}

// Encoding happens before the loop. The decoder is not told the level, so the time includes
// finding it.
void BM_BundleReadWrittenAtLevel8(benchmark::State& state) {
  const auto bytes =
      proto::encode_signed_policy_bundle(default_bundle(), proto::SchemaLevel::L8).value();
  for (auto _ : state) {
    auto r = proto::decode_signed_policy_bundle(bytes);
    if (!r) state.SkipWithError("bundle did not read");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BundleReadWrittenAtLevel8);

// Naming the level makes this a single decode attempt, which is the floor for the search above.
void BM_BundleReadLevel11Once(benchmark::State& state) {
  const auto bytes =
      proto::encode_signed_policy_bundle(default_bundle(), proto::SchemaLevel::L11).value();
  for (auto _ : state) {
    auto r = proto::decode_versioned_at<proto::SignedPolicyBundle>(bytes, proto::SchemaLevel::L11);
    if (!r) state.SkipWithError("bundle did not read");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BundleReadLevel11Once);

}  // namespace

BENCHMARK_MAIN();
