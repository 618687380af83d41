#pragma once
// The texts that organisation admins pass to each other outside the service (a signed admin
// request, the sealed organisation state for the admins, the key and state granted to one user,
// the material of a key rotation), the bytes bound to what the organisation layer seals, and the
// bytes an admin signs to approve a pending change. Signing and verifying live in core-crypto
// (vantrel/crypto/org/org_admin.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vantrel/proto/base/statement_time.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/org/chip_envelope.hpp"

namespace vantrel::proto {

inline constexpr std::string_view kOrgAdminRequestLabel = "vantrel/v1/org-admin-request";
inline constexpr std::string_view kOrgSyncLabel = "vantrel/v1/org-sync";
inline constexpr std::string_view kOrgKeySealLabel = "vantrel/v1/org-key-seal";
inline constexpr std::string_view kOrgApprovalLabel = "vantrel/v1/org-approval";

inline constexpr std::string_view kOrgAdminTextPrefix = "vantrel-org-admin:";
inline constexpr std::string_view kOrgSyncTextPrefix = "vantrel-org-sync:";
inline constexpr std::string_view kOrgGrantTextPrefix = "vantrel-org-grant:";
inline constexpr std::string_view kOrgRekeyTextPrefix = "vantrel-org-rekey:";
inline constexpr std::size_t kOrgAdminTextMaxLen = 16384;
inline constexpr std::size_t kOrgStateTextMaxLen = 1403624;  // sync, grant and rekey texts

inline constexpr std::size_t kOrgSyncCiphertextMax = 1048576;
inline constexpr std::size_t kRekeySlotsMax = 16;
// How far an admin request may lie behind the verifier's clock: 14 days.
inline constexpr std::uint64_t kAdminRequestMaxAge = 1209600;

using OrgId = std::array<std::uint8_t, 32>;

// A signed request to be made an admin of an organisation.
struct OrgAdminRequest {
  OrgId org_id{};
  BoundedString<kUserAddressMaxLen> address;  // the requester's canonical user address
  HybridPublicKey identity_key;               // the requester's identity key
  HybridPublicKey admin_key;                  // the signing key the requester will use as admin
  ChipPublicKey seal_key{};                   // the device's P-256 key, SEC1 uncompressed
  std::uint64_t issued_at = 0;
  HybridSignature signature;  // by the identity key
  VANTREL_FIELDS(org_id, address, identity_key, admin_key, seal_key, issued_at, signature)
  friend bool operator==(const OrgAdminRequest&, const OrgAdminRequest&) = default;
};

// The organisation record sealed for the admins.
struct OrgSyncRecord {
  OrgId org_id{};
  std::uint64_t version = 0;
  std::array<std::uint8_t, 24> nonce{};
  BoundedBytes<kOrgSyncCiphertextMax> ciphertext;  // AEAD output, tag included
  VANTREL_FIELDS(org_id, version, nonce, ciphertext)
  friend bool operator==(const OrgSyncRecord&, const OrgSyncRecord&) = default;
};

// The organisation key and state handed to one user.
struct OrgGrant {
  OrgId org_id{};
  BoundedString<kUserAddressMaxLen> address;  // the grantee's canonical user address
  ChipEnvelope envelope;                      // the organisation key secret, sealed to the grantee
  OrgSyncRecord sync;                         // written in place
  VANTREL_FIELDS(org_id, address, envelope, sync)
  friend bool operator==(const OrgGrant&, const OrgGrant&) = default;
};

// The new key material sealed for one admin.
struct RekeySlot {
  BoundedString<kUserAddressMaxLen> address;
  ChipEnvelope envelope;
  VANTREL_FIELDS(address, envelope)
  friend bool operator==(const RekeySlot&, const RekeySlot&) = default;
};

// The material of a key rotation.
struct OrgRekey {
  OrgId org_id{};
  std::uint64_t version = 0;  // the key version the rotation produces; never 0 in a valid text
  BoundedList<RekeySlot, kRekeySlotsMax> slots;
  OrgSyncRecord sync;
  VANTREL_FIELDS(org_id, version, slots, sync)
  friend bool operator==(const OrgRekey&, const OrgRekey&) = default;
};

// The last part of the key-seal associated data.
struct KeySealRecord {  // sealing whole records for a P-256 key
  friend bool operator==(const KeySealRecord&, const KeySealRecord&) = default;
};
struct KeySealBound {  // sealing that also binds a digest carried in the caller's own data
  friend bool operator==(const KeySealBound&, const KeySealBound&) = default;
};
struct KeySealVersion {  // sealing tied to an organisation key version
  std::uint64_t version = 0;
  VANTREL_FIELDS(version)
  friend bool operator==(const KeySealVersion&, const KeySealVersion&) = default;
};
using KeySealPurpose = std::variant<KeySealRecord, KeySealBound, KeySealVersion>;

enum class AdminRequestError : std::uint8_t {
  Invalid = 0,       // a field that does not read or does not fit; a bad key; signing failed
  NotAuthentic = 1,  // the fingerprint is not the key's, or the signature does not verify
  Stale = 2,         // issued more than 300 s ahead or more than 14 days behind the clock
};

// "vantrel/v1/org-admin-request", org_id, address (as text), admin_key, seal_key, issued_at.
std::expected<Bytes, ProtoError> org_admin_request_signing_bytes(const OrgId& org_id,
                                                                 std::string_view address,
                                                                 const HybridPublicKey& admin_key,
                                                                 const ChipPublicKey& seal_key,
                                                                 std::uint64_t issued_at);
std::expected<Bytes, ProtoError> org_admin_request_signing_bytes(const OrgAdminRequest& request);

// "vantrel/v1/org-sync", org_id, version (varint).
Bytes org_sync_associated_data(const OrgId& org_id, std::uint64_t version);
// "vantrel/v1/org-key-seal", org_id, the encoded purpose.
Bytes org_key_seal_associated_data(const OrgId& org_id, const KeySealPurpose& purpose);
// Version v gives Version{v}, 0 gives Record.
KeySealPurpose key_seal_purpose_for_version(std::uint64_t version) noexcept;
// "vantrel/v1/org-approval", org_id, change id, change hash: 80 bytes after the label.
Bytes org_approval_signing_bytes(const OrgId& org_id, const Id16& change_id,
                                 const Digest32& change_hash);

// The texts. A writer refuses a record whose text would be longer than its reader's limit
// (the length error), so a written text is always one its reader takes; readers report only the
// absence of a record.
std::expected<std::string, ProtoError> encode_org_admin_text(const OrgAdminRequest& request);
std::optional<OrgAdminRequest> parse_org_admin_text(std::string_view text);
std::expected<std::string, ProtoError> encode_org_sync_text(const OrgSyncRecord& record);
std::optional<OrgSyncRecord> parse_org_sync_text(std::string_view text);
// The reader also requires a canonical grantee address and the sync record's org_id.
std::expected<std::string, ProtoError> encode_org_grant_text(const OrgGrant& grant);
std::optional<OrgGrant> parse_org_grant_text(std::string_view text);
// The reader also requires slots, a version that is not 0, the sync record's org_id, and
// canonical slot addresses that are all different.
std::expected<std::string, ProtoError> encode_org_rekey_text(const OrgRekey& rekey);
std::optional<OrgRekey> parse_org_rekey_text(std::string_view text);

// The slot whose address equals `address` byte for byte.
const RekeySlot* find_rekey_slot(const OrgRekey& rekey, std::string_view address) noexcept;

}  // namespace vantrel::proto
