#pragma once
// What a device and an administrator present to the organisation policy service: the access key
// and wake token derived from the organisation's id and shared key, the administrator statement
// that authorises a publication (signed over "vantrel/v1/policy-admin" and the statement's
// encoding), and the builders of the bundle, anchor, directory and rotation publications and of
// the receipt-list read, each with its published-size bound.
//
// The derived keys live in wiping containers; the wake token's full 32-byte derivation is wiped
// once its 16 bytes are taken.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/org/policy_state.hpp"
#include "vantrel/crypto/primitives/aead.hpp"
#include "vantrel/proto/org/policy_service.hpp"
#include "vantrel/proto/org/policy_state.hpp"
#include "vantrel/proto/org/sealed_records.hpp"

namespace vantrel::crypto {

inline constexpr std::string_view kPolicyAccessLabel = "vantrel/v1/policy-access";
inline constexpr std::string_view kPolicyWakeLabel = "vantrel/v1/policy-wake";
inline constexpr std::string_view kPolicyAdminSigningLabel = "vantrel/v1/policy-admin";

// Published-size bounds of the builders (the encoded sealed record, version byte included).
inline constexpr std::size_t kBundlePublicationMax = 524544;
inline constexpr std::size_t kAnchorPublicationMax = 65792;
inline constexpr std::size_t kDirectoryPublicationMax = 524544;
inline constexpr std::size_t kRotationPublicationMax = 196864;
inline constexpr std::size_t kRotationSlotsMax = 200;

using WakeToken = std::array<std::uint8_t, 16>;

// BLAKE3 key derivation "vantrel/v1/policy-access" over the org id and the shared key.
Key32 policy_access_key(KeyView shared_key, const proto::OrgId& org_id) noexcept;
Key32 policy_access_key_of(const proto::OrgIdentity& identity) noexcept;
// The first 16 bytes of "vantrel/v1/policy-wake" over the same key material.
WakeToken policy_wake_token(KeyView shared_key, const proto::OrgId& org_id) noexcept;
WakeToken policy_wake_token(const proto::OrgIdentity& identity) noexcept;

// A header value: URL-safe base64 without padding.
std::string base64url_nopad(proto::ByteView bytes);

// The administrator key's 1,984-byte public form; BadKey when it does not parse.
std::expected<proto::HybridPublicKey, PolicyError> admin_public_key_bytes(const IdentityKey& key);

// "vantrel/v1/policy-admin", then the statement (no version byte).
std::expected<proto::Bytes, PolicyError> policy_admin_signing_bytes(
    const proto::PolicyAdminStatement& statement);
// The statement with the administrator's public key and signature. BadKey, EncodeFailed.
std::expected<proto::SignedAdminStatement, PolicyError> sign_policy_admin_statement(
    const IdentityKey& admin_key, proto::PolicyAdminStatement statement);
// The signature over the statement under the key it carries: BadKey, BadSignature.
std::expected<void, PolicyError> verify_policy_admin_statement(
    const proto::SignedAdminStatement& signed_statement);

// BLAKE3 of the slot list as published: a varint count, then per slot its 16-byte id and its
// slot bytes as a byte string.
proto::Digest32 rekey_slots_digest(std::span<const proto::DeviceSlot> slots);

// The builders: the record encoded with its version byte, its digest, the access key's hash,
// the statement signed, then the bound checked (TooLarge after signing; nothing returned).
// EncodeFailed when encoding or signing fails.
std::expected<proto::PolicyPublication, PolicyError> bundle_publication(
    const IdentityKey& admin_key, KeyView shared_key, const proto::PolicyBundle& bundle,
    std::uint64_t signed_at);
std::expected<proto::PolicyPublication, PolicyError> anchor_access(
    const IdentityKey& admin_key, KeyView shared_key, const proto::SealedOrgRecord& anchor,
    std::uint64_t signed_at);
std::expected<proto::PolicyPublication, PolicyError> directory_access(
    const IdentityKey& admin_key, KeyView shared_key, const proto::SealedOrgRecord& directory,
    std::uint64_t signed_at);
// Also TooLarge with more than 200 slots.
std::expected<proto::RotationPublication, PolicyError> rotation_access(
    const IdentityKey& admin_key, KeyView shared_key, const proto::SealedOrgRecord& rotation,
    std::vector<proto::DeviceSlot> slots, std::uint64_t signed_at);
// The receipt-list read: {org id, signed_at, action 1}, signed.
std::expected<proto::SignedAdminStatement, PolicyError> compliance_access(
    const IdentityKey& admin_key, const proto::OrgId& org_id, std::uint64_t signed_at);

// A member's answer at its slot path, read with the rotation bound of 196,864 bytes and the slot
// bound of 2,048 (the landed `RotationReply`); every failure is Malformed.
using RekeyFetchReply = proto::RotationReply;
std::expected<RekeyFetchReply, PolicyError> read_rekey_fetch_reply(proto::ByteView bytes);

}  // namespace vantrel::crypto
