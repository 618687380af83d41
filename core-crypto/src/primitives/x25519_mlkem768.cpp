/*
 * Runs a key agreement that joins ML-KEM-768 with X25519, so the result rests on both. The client
 * makes a key and sends its share; the server checks that share, answers with its own and already
 * holds the secret; the client then derives the same secret from its kept key and the server's
 * share. In both shares and in the secret the ML-KEM part comes first and the X25519 part last,
 * and both sides must keep that order.
 */
#include "vantrel/crypto/primitives/x25519_mlkem768.hpp"

#include <algorithm>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"

namespace vantrel::crypto {

CryptoResult<HybridClientKey> hybrid_client_key() noexcept {
  std::array<std::uint8_t, 64> seeds{};
  ScopedWipe wipe_seeds(seeds);
  if (auto r = random_fill(seeds); !r) return std::unexpected(r.error());
  auto x = x25519_generate();
  if (!x) return std::unexpected(x.error());
  HybridClientKey key;
  key.share.resize(kHybridClientShareLen);
  std::array<std::uint8_t, mlkem768::kDecapsulationKeyLen> dk{};
  ScopedWipe wipe_dk(dk);
  // The first 32 seed bytes and the last 32 go in as two separate seeds; the encapsulation key is
  // written straight into the front of the share.
  mlkem768::keygen_internal(std::span<const std::uint8_t, 32>(seeds.data(), 32),
                            std::span<const std::uint8_t, 32>(seeds.data() + 32, 32),
                            std::span<std::uint8_t, mlkem768::kEncapsulationKeyLen>(
                                key.share.data(), mlkem768::kEncapsulationKeyLen),
                            dk);
  key.decapsulation_key = SecretArray<mlkem768::kDecapsulationKeyLen>::take(dk);
  // ML-KEM-768's encapsulation key is 1184 bytes long, so the X25519 key fills bytes 1184 to 1215.
  std::copy(x->public_key.begin(), x->public_key.end(),
            key.share.begin() + mlkem768::kEncapsulationKeyLen);
  key.x25519_secret = std::move(x->secret);
  return key;
}

CryptoResult<HybridServerResult> hybrid_server_encapsulate(
    std::span<const std::uint8_t> client_share) noexcept {
  // The exact length has to be settled first, because the fixed-size views below are built from
  // raw pointers and check nothing themselves.
  if (client_share.size() != kHybridClientShareLen)
    return std::unexpected(CryptoError::InvalidLength);
  const mlkem768::EncapsulationKey ek(client_share.data(), mlkem768::kEncapsulationKeyLen);
  if (!mlkem768::encapsulation_key_valid(ek)) return std::unexpected(CryptoError::InvalidPublicKey);
  const std::span<const std::uint8_t, 32> peer_x(
      client_share.data() + mlkem768::kEncapsulationKeyLen, 32);

  auto x = x25519_generate();
  if (!x) return std::unexpected(x.error());
  // A peer key that gives the all-zero result ends the exchange here, before anything is
  // encapsulated.
  auto dh = x25519_agree(x->secret.view(), peer_x);
  if (!dh) return std::unexpected(dh.error());
  std::array<std::uint8_t, 32> m{};
  ScopedWipe wipe_m(m);
  if (auto r = random_fill(m); !r) return std::unexpected(r.error());

  HybridServerResult out;
  out.share.resize(kHybridServerShareLen);
  std::array<std::uint8_t, kHybridSecretLen> secret{};
  ScopedWipe wipe_secret(secret);
  mlkem768::encaps_internal(
      ek, m,
      std::span<std::uint8_t, mlkem768::kCiphertextLen>(out.share.data(), mlkem768::kCiphertextLen),
      std::span<std::uint8_t, 32>(secret.data(), 32));
  std::copy(x->public_key.begin(), x->public_key.end(),
            out.share.begin() + mlkem768::kCiphertextLen);
  // The two secrets are only placed side by side, ML-KEM in bytes 0 to 31 and X25519 in 32 to 63;
  // no hash mixes them here.
  std::copy(dh->view().begin(), dh->view().end(), secret.begin() + 32);
  out.secret = HybridSharedSecret::take(secret);
  return out;
}

CryptoResult<HybridSharedSecret> hybrid_client_decapsulate(
    const HybridClientKey& key, std::span<const std::uint8_t> server_share) noexcept {
  if (server_share.size() != kHybridServerShareLen)
    return std::unexpected(CryptoError::InvalidLength);
  const std::span<const std::uint8_t, 32> peer_x(server_share.data() + mlkem768::kCiphertextLen,
                                                 32);
  auto dh = x25519_agree(key.x25519_secret.view(), peer_x);
  if (!dh) return std::unexpected(dh.error());
  std::array<std::uint8_t, kHybridSecretLen> secret{};
  ScopedWipe wipe_secret(secret);
  // ML-KEM reports no error for an altered ciphertext: it yields a different secret, so the
  // mismatch shows only when the two sides' keys disagree.
  mlkem768::decaps_internal(key.decapsulation_key.view(),
                            mlkem768::Ciphertext(server_share.data(), mlkem768::kCiphertextLen),
                            std::span<std::uint8_t, 32>(secret.data(), 32));
  std::copy(dh->view().begin(), dh->view().end(), secret.begin() + 32);
  return HybridSharedSecret::take(secret);
}

}  // namespace vantrel::crypto
