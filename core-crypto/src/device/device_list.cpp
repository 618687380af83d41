/*
 * Builds, signs and verifies the two statements about devices: pre-key bundles, signed by the
 * device's own identity key, and device lists, signed by the account's root key. Signers fill in
 * the fields, take the signing bytes and sign last; verifiers rebuild those bytes from the
 * statement they received. A bundle is tied to a list by finding its device id there and checking
 * it under the key listed for that id.
 */
#include "vantrel/crypto/device/device_list.hpp"

#include <algorithm>

#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"

namespace vantrel::crypto {
namespace {

using Kind = DeviceStatementError::Kind;

std::unexpected<DeviceStatementError> fail(Kind k) {
  return std::unexpected(DeviceStatementError::of(k));
}

// Parses the signature and verifies it over `message`; BadSignature for either failure.
DeviceStatementResult<void> check_signature(const proto::HybridPublicKey& key, ByteView message,
                                            const proto::HybridSignature& signature) {
  auto sig = hybrid_signature_from_bytes(signature.view());
  if (!sig) return fail(Kind::BadSignature);
  if (!verify_hybrid_signature(key, message, *sig)) return fail(Kind::BadSignature);
  return {};
}

}  // namespace

// Publishes only the current pre-keys, in public form, with the ids by which the device later
// finds the secrets. The caller chooses the account digest and the time.
DeviceStatementResult<proto::PreKeyBundle> sign_prekey_bundle(const DeviceKeySet& key_set,
                                                              const Digest32& fp_digest,
                                                              std::uint64_t created_at) {
  proto::PreKeyBundle b;
  b.fp_digest = fp_digest;
  b.device_id = device_id(key_set);
  b.signed_prekey.bytes = x25519_public_key(key_set.signed_prekey.secret.view());
  b.signed_prekey_id = key_set.signed_prekey.id;
  b.kem_prekey = key_set.kem_prekey.key_pair.public_key();
  b.kem_prekey_id = key_set.kem_prekey.id;
  b.created_at = created_at;
  // The signing bytes are taken while the signature is still unset, and the verifier takes them
  // with it filled in, so they must not depend on that field. Any field set after this line would
  // go unsigned or break verification.
  auto message = proto::prekey_signing_bytes(b);
  if (!message) return std::unexpected(message.error());
  auto sig = sign_hybrid(key_set.identity, *message);
  if (!sig) return fail(Kind::Internal);
  b.signature = *sig;
  return b;
}

DeviceStatementResult<void> verify_prekey_bundle(const proto::PreKeyBundle& bundle,
                                                 const proto::HybridPublicKey& identity_key,
                                                 const Digest32& expected_fp_digest) {
  // The device id is derived from the identity key, so this shows that the key belongs to the
  // device named in the bundle before its signature is checked under that key.
  if (device_id_of_key(identity_key) != bundle.device_id) return fail(Kind::DeviceIdMismatch);
  auto message = proto::prekey_signing_bytes(bundle);
  if (!message) return std::unexpected(message.error());
  if (auto s = check_signature(identity_key, *message, bundle.signature); !s) return s;
  // Tested after the signature, so WrongAccount means a genuine bundle of this device that names
  // another account digest.
  if (!constant_time_eq(bundle.fp_digest, expected_fp_digest)) return fail(Kind::WrongAccount);
  if (!kem_public_key_from_bytes(bundle.kem_prekey.view())) return fail(Kind::InvalidKey);
  return {};
}

// Takes the identity key from the list, not from the caller. The list itself is not verified here,
// so the caller must run verify_device_list on it first. A device missing from the list gives
// DeviceIdMismatch.
DeviceStatementResult<void> verify_prekey_bundle_in_list(const proto::PreKeyBundle& bundle,
                                                         const proto::DeviceList& list,
                                                         const Digest32& expected_fp_digest) {
  const auto& entries = list.devices.items();
  auto entry = std::find_if(entries.begin(), entries.end(), [&](const proto::DeviceListEntry& e) {
    return e.device_id == bundle.device_id;
  });
  if (entry == entries.end()) return fail(Kind::DeviceIdMismatch);
  auto key = hybrid_public_key_from_bytes(entry->identity_key.view());
  if (!key) return fail(Kind::InvalidKey);
  return verify_prekey_bundle(bundle, *key, expected_fp_digest);
}

proto::DeviceListEntry device_list_entry(
    const proto::HybridPublicKey& identity_key, const proto::X25519PublicKey& dh_identity,
    proto::DeviceKind kind, proto::Platform platform, std::uint64_t added_at,
    std::optional<proto::BoundedBytes<proto::kAttestationMaxLen>> attestation) {
  proto::DeviceListEntry e;
  // Derived here and not passed in, so the entry's id and key agree, as verify_device_list
  // demands.
  e.device_id = device_id_of_key(identity_key);
  e.identity_key = identity_key;
  e.dh_identity = dh_identity;
  e.kind = kind;
  e.platform = platform;
  e.added_at = added_at;
  e.attestation = std::move(attestation);
  return e;
}

// Signs the version and entries as given, without checking for duplicates or for a rising version;
// the caller sees to both.
DeviceStatementResult<proto::DeviceList> sign_device_list(const IdentityKey& root_key,
                                                          const Digest32& fp_digest,
                                                          std::uint64_t version,
                                                          std::uint64_t issued_at,
                                                          proto::DeviceEntries devices) {
  proto::DeviceList list;
  list.fp_digest = fp_digest;
  list.version = version;
  list.issued_at = issued_at;
  list.devices = std::move(devices);
  auto message = proto::device_list_signing_bytes(list);
  if (!message) return std::unexpected(message.error());
  auto sig = sign_hybrid(root_key, *message);
  if (!sig) return fail(Kind::Internal);
  list.signature = *sig;
  return list;
}

// Checks the signature first, then the account, then the version, and the entries last. Without a
// known version the staleness test is skipped, as for a first list.
DeviceStatementResult<void> verify_device_list(const proto::DeviceList& list,
                                               const proto::HybridPublicKey& root_public_key,
                                               const Digest32& expected_fp_digest,
                                               std::optional<std::uint64_t> known_version) {
  auto message = proto::device_list_signing_bytes(list);
  if (!message) return std::unexpected(message.error());
  if (auto s = check_signature(root_public_key, *message, list.signature); !s) return s;
  if (!constant_time_eq(list.fp_digest, expected_fp_digest)) return fail(Kind::WrongAccount);
  // The version must rise strictly: with 5 known, a list of version 5 is stale and 6 passes.
  if (known_version && list.version <= *known_version) {
    return std::unexpected(DeviceStatementError::stale(*known_version, list.version));
  }
  const auto& entries = list.devices.items();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    auto key = hybrid_public_key_from_bytes(it->identity_key.view());
    if (!key) return fail(Kind::InvalidKey);
    if (device_id_of_key(*key) != it->device_id) return fail(Kind::DeviceIdMismatch);
    // Compares each entry only with those before it, so the second of two equal ids is the one
    // that fails.
    const bool repeated = std::any_of(
        entries.begin(), it,
        [&](const proto::DeviceListEntry& earlier) { return earlier.device_id == it->device_id; });
    if (repeated) return fail(Kind::DuplicateDevice);
  }
  return {};
}

// True means the list is verified and newer, and may replace the stored one. False means it is not
// newer, and says nothing about its signature, which has not been looked at. This makes receiving
// the same list twice harmless rather than an error.
DeviceStatementResult<bool> accept_device_list(const proto::DeviceList& list,
                                               const proto::HybridPublicKey& root_public_key,
                                               const Digest32& expected_fp_digest,
                                               std::optional<std::uint64_t> stored_version) {
  if (stored_version && list.version <= *stored_version) return false;
  if (auto v = verify_device_list(list, root_public_key, expected_fp_digest, stored_version); !v) {
    return std::unexpected(v.error());
  }
  return true;
}

Digest32 signed_record_digest(const proto::DeviceList& list) {
  return blake3_hash(proto::encode_signed_device_list(list));
}

}  // namespace vantrel::crypto
