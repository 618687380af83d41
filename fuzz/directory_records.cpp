// The directory bodies, the key-transparency answers and the lookup proof: any input either is
// refused or reads back to exactly itself, and the verifier refuses every proof it cannot check
// without failing. The first byte picks the reader.
#include <algorithm>
#include <array>
#include <cstdlib>

#include "round_trip.hpp"
#include "vantrel/crypto/directory/key_transparency.hpp"
#include "vantrel/proto/directory/directory_records.hpp"
#include "vantrel/proto/directory/key_transparency.hpp"

namespace {

using namespace vantrel::proto;
using vantrel::fuzz::expect_versioned_round_trip;

// Splits the input into a selector and a body: the first byte modulo 12 chooses the reader, and
// the bytes after it are what that reader sees. Remainders 0 to 9 go to the shared versioned round
// trip, 10 to lookup_proof and 11 to the key-transparency value check. lookup_proof runs the
// verifier on the raw bytes even when the decoder refused them, so the verifier meets malformed
// proofs too.
void lookup_proof(ByteView in) {
  auto proof = decode_lookup_proof(in);
  if (proof) {
    auto again = encode_lookup_proof(*proof);
    // The four-iterator form of std::equal also compares lengths, so an encoding that is only a
    // prefix of the input aborts.
    if (!again || !std::equal(again->begin(), again->end(), in.begin(), in.end())) std::abort();
  }
  // Built on the first call and reused after it; the seed is a constant, 5 followed by 31 zero
  // bytes.
  static const auto keys = [] {
    const std::array<std::uint8_t, 32> seed{5};
    const auto vrf = vantrel::crypto::VrfSecretKey::from_seed(seed);
    return vantrel::crypto::KtKey{HybridPublicKey{}, vrf.public_key()};
  }();
  (void)vantrel::crypto::verify_kt_lookup(keys, KtEpoch{}, "alice.7k2m-9qpr-x4td", in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The selector needs one byte, and size - 1 would wrap round at zero.
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  // A first byte of 23 leaves 11 and so reaches the default branch.
  switch (data[0] % 12) {
    case 0:
      expect_versioned_round_trip<DirectoryErrorBody>(in);
      break;
    case 1:
      expect_versioned_round_trip<LookupAnswer>(in);
      break;
    case 2:
      expect_versioned_round_trip<SupportContactAnswer>(in);
      break;
    case 3:
      expect_versioned_round_trip<SponsorshipAnswer>(in);
      break;
    case 4:
      expect_versioned_round_trip<BindingOffersAnswer>(in);
      break;
    case 5:
      expect_versioned_round_trip<DomainAnswer>(in);
      break;
    case 6:
      expect_versioned_round_trip<EnvironmentAnswer>(in);
      break;
    case 7:
      expect_versioned_round_trip<KtChangesAnswer>(in);
      break;
    case 8:
      expect_versioned_round_trip<TombstoneAnswer>(in);
      break;
    case 9:
      expect_versioned_round_trip<RemovalAnswer>(in);
      break;
    case 10:
      lookup_proof(in);
      break;
    default:
      if (auto v = parse_kt_value(in); v && kt_value_bytes(*v) != Bytes(in.begin(), in.end()))
        std::abort();
      break;
  }
  return 0;
}
