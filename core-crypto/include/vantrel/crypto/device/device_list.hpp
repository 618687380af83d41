#pragma once
// Signing and verification of the device statements: a device's pre-key bundle (signed by its
// own identity key) and the account's device list (signed by the account's root identity key).
// The records and their signing bytes are in vantrel/proto/device/device_list.hpp.

#include <cstdint>
#include <expected>
#include <optional>

#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/proto/device/device_list.hpp"

namespace vantrel::crypto {

using proto::DeviceStatementError;
template <class T>
using DeviceStatementResult = std::expected<T, DeviceStatementError>;

// The bundle of the key set's current pre-keys, for the account `fp_digest`, signed at
// `created_at` with the key set's identity (Internal when signing fails).
DeviceStatementResult<proto::PreKeyBundle> sign_prekey_bundle(const DeviceKeySet& key_set,
                                                              const Digest32& fp_digest,
                                                              std::uint64_t created_at);

// In order: the device id of `identity_key` (DeviceIdMismatch), the signature (BadSignature),
// the account (WrongAccount), the KEM pre-key's form (InvalidKey).
DeviceStatementResult<void> verify_prekey_bundle(const proto::PreKeyBundle& bundle,
                                                 const proto::HybridPublicKey& identity_key,
                                                 const Digest32& expected_fp_digest);

// A bundle checked against a verified device list: the first entry with the bundle's device id
// gives the key (no such entry: DeviceIdMismatch; a key that does not parse: InvalidKey), then
// verify_prekey_bundle with it.
DeviceStatementResult<void> verify_prekey_bundle_in_list(const proto::PreKeyBundle& bundle,
                                                         const proto::DeviceList& list,
                                                         const Digest32& expected_fp_digest);

// An entry for a device: its id computed from the key, the other fields as given. (The key's
// type holds exactly its 1984 bytes, so there is no wrong length to refuse.)
proto::DeviceListEntry device_list_entry(
    const proto::HybridPublicKey& identity_key, const proto::X25519PublicKey& dh_identity,
    proto::DeviceKind kind, proto::Platform platform, std::uint64_t added_at,
    std::optional<proto::BoundedBytes<proto::kAttestationMaxLen>> attestation);

// Signs a list of at most 16 devices (the bound is the type's: a seventeenth device is refused
// when the entries are gathered, before anything is signed).
DeviceStatementResult<proto::DeviceList> sign_device_list(const IdentityKey& root_key,
                                                          const Digest32& fp_digest,
                                                          std::uint64_t version,
                                                          std::uint64_t issued_at,
                                                          proto::DeviceEntries devices);

// In order: the signature (BadSignature), the account (WrongAccount), the version against the
// one held (Stale), then per entry its key (InvalidKey), its id (DeviceIdMismatch) and
// repeats (DuplicateDevice).
DeviceStatementResult<void> verify_device_list(const proto::DeviceList& list,
                                               const proto::HybridPublicKey& root_public_key,
                                               const Digest32& expected_fp_digest,
                                               std::optional<std::uint64_t> known_version);

// What the holder of a list does with one it receives: a list whose version is not above the
// stored one is ignored without verification (false); otherwise it is verified against the
// stored version and, on success, is the one to keep (true).
DeviceStatementResult<bool> accept_device_list(const proto::DeviceList& list,
                                               const proto::HybridPublicKey& root_public_key,
                                               const Digest32& expected_fp_digest,
                                               std::optional<std::uint64_t> stored_version);

// The BLAKE3 of the list's wire form (`encode_signed_device_list`): what the transparency log
// commits to for an account's devices.
Digest32 signed_record_digest(const proto::DeviceList& list);

}  // namespace vantrel::crypto
