#include "vantrel/crypto/primitives/x25519.hpp"

#include <sodium.h>

#include <mutex>

#include "base/sodium_init.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"

namespace vantrel::crypto {

namespace {

X25519Public multiply_base(std::span<const std::uint8_t, 32> secret) noexcept {
  detail::ensure_sodium();
  X25519Public pub{};
  crypto_scalarmult_curve25519_base(pub.data(), secret.data());
  return pub;
}

// The public keys of the latest secrets. A ratchet session is read from the store for every
// message it seals or opens, and the public key of its ratchet secret, which is not stored with
// it, is a scalar multiplication (about 35 µs) that gives the same key each time. A secret is
// found by its keyed BLAKE3 hash under a key drawn once per process, so the table holds neither
// a secret nor anything that tells one; a secret not held is multiplied out and takes the slot of
// the oldest one. The key comes from the system's generator itself, never from a source a test
// put on its thread, whose draws it would shift.
class PublicKeyMemo {
 public:
  PublicKeyMemo() noexcept {
    detail::ensure_sodium();
    randombytes_buf(key_.data(), key_.size());
  }

  X25519Public of(std::span<const std::uint8_t, 32> secret) noexcept {
    const Digest32 tag = blake3_keyed_hash(key_.view(), ByteView(secret));
    {
      const std::lock_guard lock(mutex_);
      for (const Slot& slot : slots_) {
        if (slot.used && constant_time_eq(slot.tag, tag)) return slot.public_key;
      }
    }
    // Multiplied outside the lock, so a new secret holds up no other caller.
    const X25519Public made = multiply_base(secret);
    const std::lock_guard lock(mutex_);
    slots_[next_] = Slot{tag, made, true};
    next_ = (next_ + 1) % slots_.size();
    return made;
  }

 private:
  struct Slot {
    Digest32 tag{};
    X25519Public public_key{};
    bool used = false;
  };
  Key32 key_;
  std::mutex mutex_;
  std::array<Slot, 64> slots_{};
  std::size_t next_ = 0;
};

}  // namespace

X25519Public x25519_public_key(std::span<const std::uint8_t, 32> secret) noexcept {
  static PublicKeyMemo memo;
  return memo.of(secret);
}

X25519KeyPair x25519_keypair_from_secret(std::span<const std::uint8_t, 32> secret) noexcept {
  X25519KeyPair kp;
  kp.secret = Key32(secret);
  kp.public_key = x25519_public_key(secret);
  return kp;
}

CryptoResult<X25519KeyPair> x25519_generate() noexcept {
  auto secret = random_key32();
  if (!secret) return std::unexpected(secret.error());
  X25519KeyPair kp;
  kp.public_key = x25519_public_key(*secret);
  kp.secret = std::move(*secret);
  return kp;
}

CryptoResult<SharedSecret32> x25519_agree(std::span<const std::uint8_t, 32> own_secret,
                                          std::span<const std::uint8_t, 32> peer_public) noexcept {
  detail::ensure_sodium();
  SharedSecret32 shared;
  // crypto_scalarmult refuses (returns -1) when the result is the all-zero value.
  if (crypto_scalarmult_curve25519(shared.data(), own_secret.data(), peer_public.data()) != 0) {
    shared.clear();
    return std::unexpected(CryptoError::NonContributory);
  }
  return shared;
}

}  // namespace vantrel::crypto
