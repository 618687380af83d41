#pragma once
// The request and reply bodies of the organisation policy service: the sealed directory and
// anchor records it hands out, its refusal body, the since-cursor of the long-poll fetches, the
// pending key rotation, device receipts and their list, and an administrator's publications with
// the statement that authorises them.
//
// Every body is a versioned record: the version varint 0, then the fields (one zero, unlike the
// billing service's two). Readers run the versioned reader with its canonical check and report
// its failure unchanged.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/proto/org/org_rotation.hpp"

namespace vantrel::proto {

// 512 KiB and 64 KiB, each plus 256 bytes of sealing overhead.
inline constexpr std::size_t kSealedDirectoryMax = 524544;
inline constexpr std::size_t kSealedAnchorMax = 65792;
inline constexpr std::size_t kSinceTokenMax = 524544;
inline constexpr std::size_t kPendingRotationMax = 197888;  // the rotation as the service holds it
inline constexpr std::size_t kDeviceSlotMax = 2048;
inline constexpr std::size_t kRotationSlotsMax = 200;
inline constexpr std::size_t kPublishedRecordMax = 524544;  // the bundle and directory limit
inline constexpr std::uint32_t kPolicyReasonMax = 6;

// ---------------------------------------------------------------------------------------------
// Replies.

struct OrgDirectoryRecord {
  BoundedBytes<kSealedDirectoryMax> sealed;
  VANTREL_FIELDS(sealed)
  friend bool operator==(const OrgDirectoryRecord&, const OrgDirectoryRecord&) = default;
};

// The organisation anchor a device fetches when it enrols.
struct AnchorRecord {
  BoundedBytes<kSealedAnchorMax> sealed;
  VANTREL_FIELDS(sealed)
  friend bool operator==(const AnchorRecord&, const AnchorRecord&) = default;
};

// The body of an answer outside 200 to 299: reason 0 to 6 (2 no such object, 5 rate limited,
// the others refusals).
struct PolicyErrorReply {
  std::uint32_t reason = 0;
  VANTREL_FIELDS(reason)
  WireResult validate_wire() const {
    if (reason > kPolicyReasonMax) return wire_fail(WireErrorKind::Custom);
    return {};
  }
  friend bool operator==(const PolicyErrorReply&, const PolicyErrorReply&) = default;
};
inline constexpr std::uint32_t kPolicyReasonNotFound = 2;
inline constexpr std::uint32_t kPolicyReasonRateLimited = 5;

// Where the removal fetch and the policy watch continue: variant 0 a numeric position, 1 an
// opaque token of the service.
struct SincePosition {
  std::uint64_t position = 0;
  VANTREL_FIELDS(position)
  friend bool operator==(const SincePosition&, const SincePosition&) = default;
};
struct SinceToken {
  BoundedBytes<kSinceTokenMax> token;
  VANTREL_FIELDS(token)
  friend bool operator==(const SinceToken&, const SinceToken&) = default;
};
struct SinceCursor {
  std::variant<SincePosition, SinceToken> value;
  VANTREL_FIELDS(value)
  friend bool operator==(const SinceCursor&, const SinceCursor&) = default;
};

// The body of a policy bundle fetch: the newest version the service holds (no newer bundle), or
// the bundle's sealed record in full.
using PolicyFetchReply = SinceCursor;
using PolicyFetchCurrent = SincePosition;
using PolicyFetchBundle = SinceToken;

// A pending key rotation: the rotation record as published and this device's part of it.
struct RotationReply {
  BoundedBytes<kPendingRotationMax> rotation;
  BoundedBytes<kDeviceSlotMax> slot;
  VANTREL_FIELDS(rotation, slot)
  friend bool operator==(const RotationReply&, const RotationReply&) = default;
};

// One receipt the service holds; `stamp` is the time the service recorded it.
struct PolicyReceiptEntry {
  Id16 device_id{};
  std::uint64_t version = 0;
  HybridSignature signature;
  std::uint64_t stamp = 0;
  VANTREL_FIELDS(device_id, version, signature, stamp)
  friend bool operator==(const PolicyReceiptEntry&, const PolicyReceiptEntry&) = default;
};
// The service lists one entry per reporting device, at most 20,000.
inline constexpr std::size_t kPolicyReceiptEntriesMax = 20'000;
struct PolicyReceiptList {
  BoundedList<PolicyReceiptEntry, kPolicyReceiptEntriesMax> entries;
  VANTREL_FIELDS(entries)
  friend bool operator==(const PolicyReceiptList&, const PolicyReceiptList&) = default;
};

// ---------------------------------------------------------------------------------------------
// The administrator statement: what a publication (or the receipt-list read) is, signed by the
// administrator. It has no version of its own.

struct PublishBundle {
  std::uint64_t version = 0;
  Digest32 bundle_digest{};
  Digest32 access_hash{};
  std::array<std::uint8_t, 16> wake_token{};
  VANTREL_FIELDS(version, bundle_digest, access_hash, wake_token)
  friend bool operator==(const PublishBundle&, const PublishBundle&) = default;
};
struct ComplianceRead {
  friend bool operator==(const ComplianceRead&, const ComplianceRead&) = default;
};
// The anchor (tag 2) and the directory (tag 3) are published with the same fields.
template <std::uint32_t Tag>
struct PublishSealedRecord {
  std::uint64_t version = 0;
  Digest32 record_digest{};
  Digest32 access_hash{};
  VANTREL_FIELDS(version, record_digest, access_hash)
  friend bool operator==(const PublishSealedRecord&, const PublishSealedRecord&) = default;
};
using PublishAnchor = PublishSealedRecord<2>;
using PublishDirectory = PublishSealedRecord<3>;
struct PublishRotation {
  std::uint64_t version = 0;
  Digest32 record_digest{};
  Digest32 access_hash{};
  Digest32 slots_digest{};
  VANTREL_FIELDS(version, record_digest, access_hash, slots_digest)
  friend bool operator==(const PublishRotation&, const PublishRotation&) = default;
};
using PolicyAdminAction =
    std::variant<PublishBundle, ComplianceRead, PublishAnchor, PublishDirectory, PublishRotation>;

struct PolicyAdminStatement {
  Digest32 org_id{};
  std::uint64_t signed_at = 0;
  PolicyAdminAction action;
  VANTREL_FIELDS(org_id, signed_at, action)
  friend bool operator==(const PolicyAdminStatement&, const PolicyAdminStatement&) = default;
};

// ---------------------------------------------------------------------------------------------
// Requests.

// A statement with the administrator's key and signature: the authority of a publication, and
// on its own the receipt-list read (with a compliance-read statement).
struct SignedAdminStatement {
  HybridPublicKey admin_key;
  PolicyAdminStatement statement;
  HybridSignature signature;
  VANTREL_FIELDS(admin_key, statement, signature)
  friend bool operator==(const SignedAdminStatement&, const SignedAdminStatement&) = default;
};
using ReceiptsListRequest = SignedAdminStatement;

// A bundle, anchor or directory publication.
struct PolicyPublication {
  SignedAdminStatement authority;
  BoundedBytes<kPublishedRecordMax> published;
  VANTREL_FIELDS(authority, published)
  friend bool operator==(const PolicyPublication&, const PolicyPublication&) = default;
};

// One device's part of a key rotation.
struct DeviceSlot {
  Id16 device_id{};
  BoundedBytes<kDeviceSlotMax> slot;
  VANTREL_FIELDS(device_id, slot)
  friend bool operator==(const DeviceSlot&, const DeviceSlot&) = default;
};

// A key rotation publication: the publication's fields, then the device slots.
struct RotationPublication {
  SignedAdminStatement authority;
  BoundedBytes<kRekeyRecordMax> rotation;
  BoundedList<DeviceSlot, kRotationSlotsMax> slots;
  VANTREL_FIELDS(authority, rotation, slots)
  friend bool operator==(const RotationPublication&, const RotationPublication&) = default;
};

// What a device posts to "/receipts" once it applied a bundle.
struct PolicyReceiptUpload {
  std::uint64_t version = 0;
  HybridSignature signature;
  VANTREL_FIELDS(version, signature)
  friend bool operator==(const PolicyReceiptUpload&, const PolicyReceiptUpload&) = default;
};

// ---------------------------------------------------------------------------------------------
// Entry points.

inline std::expected<Bytes, ProtoError> encode_policy_publish_request(const PolicyPublication& p) {
  return encode_versioned(p);
}
inline std::expected<Bytes, ProtoError> encode_rotation_request(const RotationPublication& p) {
  return encode_versioned(p);
}
inline std::expected<Bytes, ProtoError> encode_receipts_list_request(const ReceiptsListRequest& r) {
  return encode_versioned(r);
}
inline std::expected<Bytes, ProtoError> encode_policy_receipt(const PolicyReceiptUpload& r) {
  return encode_versioned(r);
}

inline std::expected<OrgDirectoryRecord, ProtoError> decode_org_directory(ByteView b) {
  return decode_versioned<OrgDirectoryRecord>(b);
}
inline std::expected<AnchorRecord, ProtoError> decode_enrolment_policy(ByteView b) {
  return decode_versioned<AnchorRecord>(b);
}
inline std::expected<RotationReply, ProtoError> decode_rotation_record(ByteView b) {
  return decode_versioned<RotationReply>(b);
}
inline std::expected<SinceCursor, ProtoError> decode_since_reply(ByteView b) {
  return decode_versioned<SinceCursor>(b);
}
inline std::expected<PolicyReceiptList, ProtoError> decode_receipts_list_reply(ByteView b) {
  return decode_versioned<PolicyReceiptList>(b);
}
inline std::expected<PolicyFetchReply, ProtoError> decode_policy_fetch_reply(ByteView b) {
  return decode_since_reply(b);
}

// The service's resources of one organisation: "/v1/policy/" and the id's 52-character base32
// text, with "/directory", "/anchor", "/rekey" or "/rekey/" and a slot id in 32 hex digits.
std::string policy_path(const Digest32& org_id);
std::string org_directory_path(const Digest32& org_id);
std::string policy_anchor_path(const Digest32& org_id);
std::string policy_rekey_path(const Digest32& org_id);
std::string rekey_slot_path(const Digest32& org_id, const Id16& slot_id);

// The reason number of a refusal body: exactly the bytes 00 and the reason.
std::expected<std::uint32_t, ProtoError> decode_policy_reply(ByteView b);

}  // namespace vantrel::proto
