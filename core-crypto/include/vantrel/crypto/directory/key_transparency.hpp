#pragma once
// The client's side of key transparency: verifying the directory's epoch statements, lookup
// proofs against an epoch's root, the proven value against a lookup answer, the change list of
// an audit, and the statements about deleted and removed accounts.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vantrel/crypto/directory/kt_tree.hpp"
#include "vantrel/crypto/directory/vrf.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/proto/device/device_list.hpp"
#include "vantrel/proto/directory/key_transparency.hpp"
#include "vantrel/proto/identity/org_binding.hpp"

namespace vantrel::crypto {

using proto::KtError;

// The directory's key-transparency key as the client trusts it: the hybrid signing key (its 1,984
// wire bytes, checked to parse) and the VRF key of the private label lookups.
struct KtKey {
  HybridPublicKey kt_key;
  VrfPublicKey vrf_key;
  friend bool operator==(const KtKey&, const KtKey&) = default;
};

// The wire form (the key answer's body, a deployment's anchor, a stored pin) parsed: none when
// either key does not parse.
std::optional<KtKey> kt_key_from_wire(const proto::KtKeyAnswer& wire);
proto::KtKeyAnswer kt_key_to_wire(const KtKey& key);

// A key with the last statement verified under it.
struct KtVerifierKeys : KtKey {
  proto::KtEpoch epoch;
};

// Signature (BadSignature), then the epoch against the held one (Rollback; equal passes).
std::expected<std::uint64_t, KtError> verify_kt_epoch(const HybridPublicKey& kt_key,
                                                      const proto::KtEpoch& statement,
                                                      std::optional<std::uint64_t> known_epoch);

// The proven value for `address_text` at the statement's epoch.
std::expected<proto::KtValue, KtError> verify_kt_lookup(const KtKey& keys,
                                                        const proto::KtEpoch& statement,
                                                        std::string_view address_text,
                                                        proto::ByteView proof_bytes);
// The same, with a tombstone refused as Tombstoned.
std::expected<proto::KtKeysValue, KtError> verify_kt_lookup_live(const KtKey& keys,
                                                                 const proto::KtEpoch& statement,
                                                                 std::string_view address_text,
                                                                 proto::ByteView proof_bytes);

// The digests the directory should have committed for an answer's keys.
std::expected<proto::KtKeysValue, KtError> kt_expected_value(
    proto::ByteView identity_key, const proto::DeviceList& device_list,
    std::span<const proto::OrgBinding> bindings);
// Bindings digests first, then identity, then device list; each compared in constant time.
std::expected<void, KtError> check_kt_value(const proto::KtKeysValue& value,
                                            proto::ByteView identity_key,
                                            const proto::DeviceList& device_list,
                                            std::span<const proto::OrgBinding> bindings);

// None when the environment offers no key transparency (or names itself badly); Malformed when
// a key does not parse; then the epoch statement is verified.
std::expected<std::optional<KtVerifierKeys>, KtError> kt_verifier_from_environment(
    const proto::EnvironmentAnswer& env, std::optional<std::uint64_t> known_epoch);
bool kt_environment_name_ok(std::string_view name) noexcept;

Digest32 kt_change_tag(proto::ByteView data) noexcept;
std::uint8_t kt_bucket(proto::ByteView data) noexcept;

// An address the audit watches, with its change tag and bucket.
struct KtWatchedAddress {
  std::string_view address;
  Digest32 tag{};
  std::uint8_t bucket = 0;
};
KtWatchedAddress kt_watch(std::string_view address) noexcept;

struct KtVerifiedChange {
  std::string_view address;
  proto::KtValue value;
};

// The audit of a change list against what was asked (the epoch the changes should run from and
// the buckets asked for): the statement verifies; since <= epoch; since is not below the asked
// epoch unless the statement's epoch is; tags strictly ascending; a change of a watched address
// must be in an asked bucket, and its proof verifies for that address. Changes of addresses not
// watched are skipped.
std::expected<std::vector<KtVerifiedChange>, KtError> check_kt_changes(
    const KtKey& keys, const proto::KtChangesAnswer& answer, std::uint64_t asked_since,
    const proto::BucketSet& asked, std::span<const KtWatchedAddress> watched,
    std::optional<std::uint64_t> known_epoch);

std::expected<void, KtError> verify_account_delete_receipt(
    const HybridPublicKey& kt_key, const proto::AccountDeleteReceipt& receipt);
std::expected<void, KtError> verify_operator_removal(const HybridPublicKey& kt_key,
                                                     const proto::OperatorRemoval& removal);
// BLAKE3 of the removal's encoding, signature included: the digest its tombstone carries.
std::expected<Digest32, KtError> operator_removal_digest(const proto::OperatorRemoval& removal);

// The removal answer for `address_text`: the address, the removal's signature, the epoch
// statement, the lookup, and a tombstone's digest. True when the directory shows a tombstone.
std::expected<bool, KtError> check_removal_answer(const KtKey& keys,
                                                  const proto::RemovalAnswer& answer,
                                                  std::string_view address_text,
                                                  std::optional<std::uint64_t> known_epoch);
// The tombstone answer, once the caller has verified the owner's statement: the epoch
// statement, the lookup, and the tombstone's digest against the statement's hash.
std::expected<bool, KtError> check_tombstone_answer(const KtKey& keys,
                                                    const proto::TombstoneAnswer& answer,
                                                    std::string_view address_text,
                                                    std::optional<std::uint64_t> known_epoch);

}  // namespace vantrel::crypto
