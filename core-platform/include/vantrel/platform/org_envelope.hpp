#pragma once
// Organisation secrets sealed to a device's platform-held P-256 key (`P256Envelope`): a fresh
// content key wrapped to the recipient's public key with the chip wrap of master_key_wrap.hpp,
// and the content under XChaCha20-Poly1305 with "vantrel/v1/org-key-seal", the context value
// (the organisation id) and the encoded seal context as associated data. Opening runs the
// agreement where the key lives (a TPM key, or a software key of the account's store); no
// scalar leaves the key object.
//
// Also the opened organisation keys (`OrgKeys`), a new secret for a new organisation, and the
// organisation-sync seal in which administrators pass the organisation record to each other.
// Every key, seed and plaintext lives in a wiping container.

#include <cstdint>
#include <expected>
#include <span>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/primitives/aead.hpp"
#include "vantrel/platform/secure_chip.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/org/chip_envelope.hpp"
#include "vantrel/proto/org/org_admin.hpp"
#include "vantrel/proto/org/org_record.hpp"
#include "vantrel/proto/org/org_secret.hpp"

namespace vantrel::platform {

// What an envelope is bound to: 0 an encoded record, 1 a 64-byte key seed pair, 2 an encoded
// record for one key epoch.
using SealContext = proto::KeySealPurpose;

template <class T>
using OrgResult = std::expected<T, proto::ErrorKind>;

// Seals `plaintext` (at most 1,008 bytes) to the recipient's 65-byte uncompressed key:
// crypto_failed (randomness or encryption), verification_failed (not a P-256 point, before any
// work), internal (a ciphertext over 1,024 bytes).
OrgResult<proto::P256Envelope> seal_to_p256(ByteView recipient, const proto::OrgId& context_value,
                                            const SealContext& context, ByteView plaintext);
// crypto_failed when the wrap is not the chip form, does not unwrap with `key`, or the content
// does not open under this context.
OrgResult<crypto::SecretBytes> open_from_p256(ChipKey& key, const proto::OrgId& context_value,
                                              const SealContext& context,
                                              const proto::P256Envelope& envelope);

OrgResult<proto::P256Envelope> seal_to_p256_record(ByteView recipient,
                                                   const proto::OrgId& context_value,
                                                   const proto::OrgSecret& secret);
// The same bound to a key epoch (the new secret of a rotation); epoch 0 is the record context.
OrgResult<proto::P256Envelope> seal_to_p256_epoch(ByteView recipient,
                                                  const proto::OrgId& context_value,
                                                  std::uint64_t epoch,
                                                  const proto::OrgSecret& secret);
OrgResult<proto::OrgSecret> open_from_p256_record(ChipKey& key, const proto::OrgId& context_value,
                                                  const proto::P256Envelope& envelope);
OrgResult<proto::OrgSecret> open_epoch_record_from_p256(ChipKey& key,
                                                        const proto::OrgId& context_value,
                                                        std::uint64_t epoch,
                                                        const proto::P256Envelope& envelope);
// An administrator's signing key seed pair.
OrgResult<proto::P256Envelope> seal_to_p256_bound(
    ByteView recipient, const proto::OrgId& context_value,
    std::span<const std::uint8_t, crypto::kIdentitySeedsLen> seeds);
// Exactly 64 bytes inside, else crypto_failed.
OrgResult<crypto::IdentityKey> org_key_decrypt(ChipKey& key, const proto::OrgId& context_value,
                                               const proto::P256Envelope& envelope);

proto::ChipPublicKey p256_public_key_of(const ChipKey& key) noexcept;

// The opened secret.
struct OrgKeys {
  crypto::IdentityKey org_key;
  crypto::IdentityKey signing_key;
  crypto::Key32 shared_key;
  crypto::Key32 sponsorship_key;
  crypto::Key32 second_key;
};
OrgKeys org_keys_from_secret(const proto::OrgSecret& secret);
// Two fresh hybrid keys' seeds and fresh shared and second keys; crypto_failed.
OrgResult<proto::OrgSecret> org_key_set_new(crypto::KeyView sponsorship_key);
// The secret after a key rotation: the organisation seed and the sponsorship key kept, a fresh
// hybrid key's seed as the signing seed, fresh shared and second keys; crypto_failed.
OrgResult<proto::OrgSecret> rotate_org_key_secret(const proto::OrgSecret& old);
// Whether two secrets are of one organisation: equal organisation seeds, then (only when those
// are equal) equal sponsorship keys, each compared in constant time.
bool same_org_key_secret(const proto::OrgSecret& a, const proto::OrgSecret& b) noexcept;

// The organisation record sealed under the second key with "vantrel/v1/org-sync", its org id
// and version: crypto_failed, internal (encoding, or a ciphertext over 1 MiB).
OrgResult<proto::OrgSyncRecord> seal_org_sync(crypto::KeyView key, const proto::OrgRecord& record);
// verification_failed unless it opens, reads as a record passing its consistency check, and
// names the sealed org id and version.
OrgResult<proto::OrgRecord> open_sealed_org_record(crypto::KeyView key,
                                                   const proto::OrgSyncRecord& sealed);

}  // namespace vantrel::platform
