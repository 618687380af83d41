#pragma once
// The sealed records an organisation publishes and their contents: the one outer form
// `SealedOrgRecord` (org id, version, nonce, ciphertext) that every kind shares, the kinds with
// their seal labels and ciphertext bounds, and the signed policy bundle inside a policy seal.
//
// The label of a sealed record is not on the wire: the reader and the opener are told which kind
// they expect, and the associated data (label, org id, varint version) binds the ciphertext to
// it, so a record sealed as one kind never opens as another.
//
// The bundle body holds a policy document, so it has no plain codec: it is written and read at an
// explicit schema level (schema_level.hpp). Its writer uses the lowest level that carries every
// section the document sets; its reader tries 11, 10, 9 and 8.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/boxed.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/proto/org/org_admin.hpp"
#include "vantrel/proto/org/policy_document.hpp"
#include "vantrel/proto/org/schema_level.hpp"

namespace vantrel::proto {

// The kinds of sealed record, each with its seal label and ciphertext bound (tag included).
enum class SealedOrgKind : std::uint8_t { PolicyBundle, Directory, Anchor, Rekey };

inline constexpr std::string_view kPolicySealLabel = "vantrel/v1/policy-seal";
inline constexpr std::string_view kOrgDirectorySealLabel = "vantrel/v1/org-directory-seal";
inline constexpr std::string_view kOrgAnchorSealLabel = "vantrel/v1/org-anchor-seal";
inline constexpr std::string_view kOrgRekeySealLabel = "vantrel/v1/org-rekey-seal";

inline constexpr std::size_t kPolicyBundleCiphertextMax = 524288;
inline constexpr std::size_t kOrgDirectoryCiphertextMax = 524288;
inline constexpr std::size_t kOrgAnchorCiphertextMax = 65536;
inline constexpr std::size_t kOrgRekeyCiphertextMax = 196608;
inline constexpr std::size_t kSealedOrgCiphertextMax = kPolicyBundleCiphertextMax;  // the largest
inline constexpr std::size_t kSealTagLen = 16;

inline constexpr std::size_t kPolicyApprovalsMax = 8;

// Signing labels of the statements in these records.
inline constexpr std::string_view kPolicyBundleSigningLabel = "vantrel/v1/policy-bundle";
inline constexpr std::string_view kPolicyApprovalSigningLabel = "vantrel/v1/policy-approval";

constexpr std::string_view sealed_org_label(SealedOrgKind k) noexcept {
  switch (k) {
    case SealedOrgKind::PolicyBundle:
      return kPolicySealLabel;
    case SealedOrgKind::Directory:
      return kOrgDirectorySealLabel;
    case SealedOrgKind::Anchor:
      return kOrgAnchorSealLabel;
    case SealedOrgKind::Rekey:
      break;
  }
  return kOrgRekeySealLabel;
}

constexpr std::size_t sealed_org_ciphertext_max(SealedOrgKind k) noexcept {
  switch (k) {
    case SealedOrgKind::PolicyBundle:
      return kPolicyBundleCiphertextMax;
    case SealedOrgKind::Directory:
      return kOrgDirectoryCiphertextMax;
    case SealedOrgKind::Anchor:
      return kOrgAnchorCiphertextMax;
    case SealedOrgKind::Rekey:
      break;
  }
  return kOrgRekeyCiphertextMax;
}

// The outer form of every published record (versioned).
struct SealedOrgRecord {
  OrgId org_id{};
  std::uint64_t version = 0;  // bundle, directory or anchor version; key epoch of a rotation
  std::array<std::uint8_t, 24> nonce{};
  BoundedBytes<kSealedOrgCiphertextMax> ciphertext;  // XChaCha20-Poly1305 output with its tag
  VANTREL_FIELDS(org_id, version, nonce, ciphertext)
  friend bool operator==(const SealedOrgRecord&, const SealedOrgRecord&) = default;
};

// The sealed policy bundle as the policy service stores and relays it.
using PolicyBundle = SealedOrgRecord;

// The versioned wire form: 0, then the four fields.
std::expected<Bytes, ProtoError> encode_sealed_org_record(const SealedOrgRecord& r);
// The versioned read with its canonical check, then the kind's ciphertext bound (a longer
// ciphertext is a length error).
std::expected<SealedOrgRecord, ProtoError> decode_sealed_org_record(SealedOrgKind kind,
                                                                    ByteView in);
// The associated data of a seal: the kind's label, the 32-byte org id, the varint version.
Bytes sealed_org_ad(SealedOrgKind kind, const OrgId& org_id, std::uint64_t version);

// ---------------------------------------------------------------------------------------------
// The policy bundle inside a policy seal.

// An administrator's approval of a bundle version (no version prefix of its own).
struct PolicyApproval {
  Boxed<HybridPublicKey> admin_key;
  std::uint64_t version = 0;  // the bundle version approved
  Boxed<HybridSignature> signature;
  VANTREL_FIELDS(admin_key, version, signature)
  friend bool operator==(const PolicyApproval&, const PolicyApproval&) = default;
};

struct PolicyBundleBody {
  OrgId org_id{};
  std::uint64_t version = 0;
  std::uint64_t issued_at = 0;  // Unix seconds at signing
  PolicyDocument document;
  BoundedList<PolicyApproval, kPolicyApprovalsMax> approvals;
  VANTREL_FIELDS(org_id, version, issued_at, document, approvals)
  friend bool operator==(const PolicyBundleBody&, const PolicyBundleBody&) = default;
};

// The plaintext of a policy seal (versioned): the body and the signature of the organisation's
// signing key over the body's signing bytes. No signer key is carried.
struct SignedPolicyBundle {
  PolicyBundleBody body;
  Boxed<HybridSignature> signature;
  VANTREL_FIELDS(body, signature)
  friend bool operator==(const SignedPolicyBundle&, const SignedPolicyBundle&) = default;
};

VANTREL_EXTERN_LEVELLED_CODEC(PolicyBundleBody);
VANTREL_EXTERN_LEVELLED_CODEC(SignedPolicyBundle);

// The level a bundle is written at: the lowest that carries its document.
inline SchemaLevel policy_bundle_level(const PolicyBundleBody& b) noexcept {
  return lowest_schema_level(b.document);
}

// "vantrel/v1/policy-bundle", then the body at `level` (no version byte). The signing bytes of
// these records hold their whole confidential content, so they are written, like the plaintexts,
// into a buffer of exactly their size that wipes itself.
std::expected<WipedBytes, ProtoError> policy_bundle_body_signing_bytes(const PolicyBundleBody& body,
                                                                       SchemaLevel level);
// The versioned encoding at `level`, in a buffer of exactly its size that wipes itself (the
// plaintext of a seal); on failure nothing readable is left.
std::expected<WipedBytes, ProtoError> encode_signed_policy_bundle(const SignedPolicyBundle& b,
                                                                  SchemaLevel level);
// The versioned read at 11, 10, 9 and 8 in turn, with the canonical check at the level read; the
// first that reads at the level its document needs (`policy_bundle_level`, the writer's level)
// wins, else the level-11 error (not canonical when level 11 read above the document's level).
std::expected<SignedPolicyBundle, ProtoError> decode_signed_policy_bundle(ByteView in);

// ---------------------------------------------------------------------------------------------
// The member directory inside a directory seal.

inline constexpr std::string_view kOrgDirectorySigningLabel = "vantrel/v1/org-directory";
inline constexpr std::size_t kDirectoryOrgNameMax = 64;
inline constexpr std::size_t kDirectoryDomainsMax = 16;
inline constexpr std::size_t kDirectoryDomainMax = 253;
inline constexpr std::size_t kDirectoryEntriesMax = 1024;
inline constexpr std::size_t kDirectoryMailAddressMax = 254;
inline constexpr std::size_t kDirectoryUserAddressMax = 47;
inline constexpr std::size_t kDirectoryDisplayNameMax = 64;

struct DirectoryEntry {
  BoundedString<kDirectoryMailAddressMax> mail_address;  // the member's organisation address
  BoundedString<kDirectoryUserAddressMax> user_address;  // the canonical text of a UserAddress
  BoundedString<kDirectoryDisplayNameMax> display_name;  // may be empty
  VANTREL_FIELDS(mail_address, user_address, display_name)
  friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
};

// The signed part of a directory (the signing bytes are its label and this encoding).
struct OrgDirectory {
  OrgId org_id{};
  std::uint64_t version = 0;  // at least 1
  std::uint64_t issued_at = 0;
  BoundedString<kDirectoryOrgNameMax> org_name;
  BoundedList<BoundedString<kDirectoryDomainMax>, kDirectoryDomainsMax> domains;
  BoundedList<DirectoryEntry, kDirectoryEntriesMax> entries;  // strictly ascending mail_address
  VANTREL_FIELDS(org_id, version, issued_at, org_name, domains, entries)
  friend bool operator==(const OrgDirectory&, const OrgDirectory&) = default;
};

// The plaintext of a directory seal (versioned), signed by the organisation identity key.
struct SignedOrgDirectory {
  Boxed<HybridPublicKey> signer_key;
  OrgDirectory body;
  Boxed<HybridSignature> signature;
  VANTREL_FIELDS(signer_key, body, signature)
  friend bool operator==(const SignedOrgDirectory&, const SignedOrgDirectory&) = default;
};

// "vantrel/v1/org-directory", then the body (no version byte), in a wiping buffer.
std::expected<WipedBytes, ProtoError> org_directory_signing_bytes(const OrgDirectory& body);
// The versioned encoding in a buffer of exactly its size that wipes itself.
std::expected<WipedBytes, ProtoError> encode_signed_org_directory(const SignedOrgDirectory& d);
// The versioned read with its canonical check.
std::expected<SignedOrgDirectory, ProtoError> decode_signed_org_directory(ByteView in);

// True when trimming white space leaves the text as it is and no character is below U+0020 or
// from U+007F to U+009F (the text must be UTF-8).
bool is_clean_text(std::string_view text) noexcept;

// A copy of a boxed signature, for signers that keep it inside the record they return.
inline Boxed<HybridSignature> clone_hybrid_signature(const Boxed<HybridSignature>& s) {
  return Boxed<HybridSignature>(*s);
}

}  // namespace vantrel::proto
