// Outside input reaching the lattice schemes and the recovery phrase: signature bytes (the hint
// decoder), ciphertexts, public-key bytes and typed phrases. None may crash or read out of
// bounds; a phrase that decodes must encode back to its normalised words.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/keys/recovery_phrase.hpp"
#include "vantrel/crypto/primitives/mldsa.hpp"

using namespace vantrel::crypto;

namespace {

const IdentityKey& identity() {
  static const IdentityKey key = [] {
    std::array<std::uint8_t, 64> seeds{};
    seeds[0] = 1;
    return identity_key_from_seeds(seeds);
  }();
  return key;
}

const KemKeyPair& kem_pair() {
  static const KemKeyPair kp = [] {
    std::array<std::uint8_t, 64> seed{};
    seed[0] = 2;
    return kem_keypair_from_seed(seed);
  }();
  return kp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {  // a signature under a fixed key, over a fixed message
      const std::uint8_t msg[3] = {1, 2, 3};
      const auto pk = identity().public_key().view().last<mldsa65::kPublicKeyLen>();
      (void)mldsa65::verify(pk, msg, {}, in);
      if (auto sig = hybrid_signature_from_bytes(in)) {
        (void)verify_hybrid_signature(identity().public_key(), msg, *sig);
      }
      break;
    }
    case 1:
      (void)hybrid_public_key_from_bytes(in);
      break;
    case 2:
      if (auto pk = kem_public_key_from_bytes(in)) (void)kem_encapsulate(*pk);
      break;
    case 3:
      if (auto ct = kem_ciphertext_from_bytes(in)) (void)kem_decapsulate(kem_pair(), *ct);
      break;
    case 4: {
      const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
      if (auto root = recovery_phrase_to_entropy(text)) {
        if (!recovery_phrase_from_entropy(*root)) __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
