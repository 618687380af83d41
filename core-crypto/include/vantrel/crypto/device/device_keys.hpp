#pragma once
// Device identity and key sets: the DeviceId that names a device everywhere, the DeviceKeySet
// that holds every secret key of the local device, its stored form (the device-secrets record),
// and the rotation and retention of its pre-keys.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vantrel/crypto/base/crypto_error.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/base/secret_codec.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/proto/device/device.hpp"
#include "vantrel/proto/encoding/key_types.hpp"

namespace vantrel::crypto {

inline constexpr std::string_view kDeviceIdLabel = "vantrel/v1/device-id";

// The first 16 bytes of BLAKE3 key derivation "vantrel/v1/device-id" over the 1984-byte key.
proto::DeviceId device_id_of_key(const proto::HybridPublicKey& key) noexcept;

// An X25519 signed pre-key held by its owner.
struct SignedPrekeySecret {
  std::uint32_t id = 0;  // never 0
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> retired_at;  // absent on the current key
  Key32 secret;
  // Its entry in the device-secrets record.
  VANTREL_FIELDS(id, created_at, retired_at, secret)
};

// An ML-KEM-768 pre-key held by its owner; only the seed of its key pair is stored. (A key pair
// exists only as made from a seed, so this has no empty state.)
struct KemPrekeySecret {
  std::uint32_t id = 0;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> retired_at;
  KemKeyPair key_pair;
};

// Every secret of the local device. Each member wipes itself, so the set is zeroised when it is
// dropped. Invariants: the ids of each kind are distinct and below that kind's next id; the
// current keys carry no retirement time; the retained lists are oldest first.
struct DeviceKeySet {
  SignedPrekeySecret signed_prekey;
  std::vector<SignedPrekeySecret> retained_signed_prekeys;
  std::uint32_t next_signed_prekey_id = 0;
  KemPrekeySecret kem_prekey;
  std::vector<KemPrekeySecret> retained_kem_prekeys;
  std::uint32_t next_kem_prekey_id = 0;
  IdentityKey identity;
  Key32 identity_dh_secret;
};

// The key pair of the current KEM pre-key when its id matches, else of the first retained one
// with that id, else none.
const KemKeyPair* kem_prekey_by_id(const DeviceKeySet& set, std::uint32_t id) noexcept;

// How the session agreement and the ratchet reach the KEM pre-keys of the local device.
class KemPrekeyLookup {
 public:
  virtual ~KemPrekeyLookup() = default;
  virtual const KemKeyPair* kem_prekey_by_id(std::uint32_t id) const noexcept = 0;
};

// The lookup over a key set the caller holds for as long as the lookup is used.
class KeySetPrekeyLookup final : public KemPrekeyLookup {
 public:
  explicit KeySetPrekeyLookup(const DeviceKeySet& set) noexcept : set_(set) {}
  const KemKeyPair* kem_prekey_by_id(std::uint32_t id) const noexcept override {
    return crypto::kem_prekey_by_id(set_, id);
  }

 private:
  const DeviceKeySet& set_;
};

proto::DeviceId device_id(const DeviceKeySet& set) noexcept;

// A new identity, X25519 identity secret, signed pre-key 1 and KEM pre-key 1, both created at
// `now`; next ids 2. Rng when the random source fails (everything drawn is wiped).
CryptoResult<DeviceKeySet> generate_device_key_set(std::uint64_t now);

// The device-secrets record: format byte 1, then the body (identity seeds, identity_dh_secret,
// signed pre-keys current first, next signed id, KEM pre-keys current first, next KEM id).
CryptoResult<SecretBytes> encode_device_secrets(const DeviceKeySet& set);
// MalformedSession for every unreadable or inconsistent record; bytes after the body are
// ignored. Whatever was rebuilt before a failure is wiped.
CryptoResult<DeviceKeySet> decode_device_secrets(ByteView record);

// --- Pre-key rotation and retention ---

inline constexpr std::uint64_t kPrekeyRotationAge = 604'800;  // 7 days
inline constexpr std::uint64_t kPrekeyRetention = 1'209'600;  // 14 days

// Replace the current pre-key when it is at least the rotation age old, retiring it into the
// retained list; then prune. Rng (and nothing changed) when the random source fails.
CryptoResult<void> rotate_signed_prekey(DeviceKeySet& set, std::uint64_t now);
CryptoResult<void> rotate_kem_prekey(DeviceKeySet& set, std::uint64_t now);
// The signed rotation, then the KEM rotation only if the first did not fail. True when either
// could not draw randomness (a signed key rotated before a failing KEM rotation stays rotated).
bool rotate_prekeys_if_due(DeviceKeySet& set, std::uint64_t now);

// Keeps, in order, the entries retired less than the retention ago (a retirement in the future
// counts as just now); the removed ones are wiped as they are destroyed.
void prune_retained_signed_prekeys(std::vector<SignedPrekeySecret>& retained,
                                   std::uint64_t now) noexcept;
void prune_retained_kem_prekeys(std::vector<KemPrekeySecret>& retained, std::uint64_t now) noexcept;

}  // namespace vantrel::crypto
