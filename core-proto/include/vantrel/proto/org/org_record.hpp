#pragma once
// The organisation record as its admins hold it: identity and keys, name, domains, admins,
// invited members, the current policy with its approvals, the admin changes waiting for approval
// and the key rotation state. Every admin device keeps a copy in its business state; admins pass
// it to each other sealed inside the organisation texts.
//
// The record contains policy documents, so every reader and writer takes the schema level; the
// writers of this module write at the current level, the tolerant reader tries them all.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/proto/identity/contact_card.hpp"
#include "vantrel/proto/org/chip_envelope.hpp"
#include "vantrel/proto/org/org_admin.hpp"
#include "vantrel/proto/org/org_rotation.hpp"
#include "vantrel/proto/org/policy_document.hpp"
#include "vantrel/proto/org/schema_level.hpp"
#include "vantrel/proto/text/mail_address.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kOrgNameMaxLen = 64;
inline constexpr std::size_t kOrgDomainsMax = 16;
inline constexpr std::size_t kOrgMembersMax = 1024;
inline constexpr std::size_t kPendingChangesMax = 8;
inline constexpr std::size_t kApprovalsMax = 8;

using MailAddressText = BoundedString<kMailAddressMaxLen>;

// An admin's role; shown by the names of `admin_role_name`.
enum class AdminRole : std::uint8_t { Owner = 0, PolicyAdmin = 1, SeatAdmin = 2, Auditor = 3 };
VANTREL_WIRE_ENUM(AdminRole, Auditor)

// "owner", "policy_admin", "seat_admin", "auditor".
std::string_view admin_role_name(AdminRole r) noexcept;
std::optional<AdminRole> admin_role_from_name(std::string_view name) noexcept;

// An admin's signed approval; `version` is the policy version for a policy, the new key epoch for
// a key rotation, 0 for the other changes.
struct Approval {
  HybridPublicKey admin_key;
  std::uint64_t version = 0;
  HybridSignature signature;
  VANTREL_FIELDS(admin_key, version, signature)
  friend bool operator==(const Approval&, const Approval&) = default;
};
using Approvals = BoundedList<Approval, kApprovalsMax>;
// An administrator's approval of a pending change is the approval record itself; its versioned
// form is what an approval is passed around in.
using ChangeApproval = Approval;
std::expected<Bytes, ProtoError> encode_change_approval(const ChangeApproval& approval);

// The proposed admin changes, in variant order.
struct AddAdmin {
  OrgAdminRequest request;
  AdminRole role = AdminRole::Owner;
  VANTREL_FIELDS(request, role)
  friend bool operator==(const AddAdmin&, const AddAdmin&) = default;
};
struct RemoveAdmin {
  AddressText user_id;
  VANTREL_FIELDS(user_id)
  friend bool operator==(const RemoveAdmin&, const RemoveAdmin&) = default;
};
struct SetRole {
  AddressText user_id;
  AdminRole role = AdminRole::Owner;
  VANTREL_FIELDS(user_id, role)
  friend bool operator==(const SetRole&, const SetRole&) = default;
};
struct PolicyChange {
  PolicyDocument document;
  std::uint64_t version = 0;  // the policy version proposed
  VANTREL_FIELDS(document, version)
  friend bool operator==(const PolicyChange&, const PolicyChange&) = default;
};
struct RotateKeys {
  KeyRotation rotation;
  VANTREL_FIELDS(rotation)
  friend bool operator==(const RotateKeys&, const RotateKeys&) = default;
};
using AdminChange = std::variant<AddAdmin, RemoveAdmin, SetRole, PolicyChange, RotateKeys>;

// "add_admin", "remove_admin", "set_role", "policies", "rotate_keys".
std::string_view admin_change_kind(const AdminChange& c) noexcept;

struct PendingChange {
  Id16 id{};
  AdminChange change;
  AddressText proposed_by;
  std::uint64_t proposed_at = 0;
  Approvals approvals;  // the proposer's own approval first
  VANTREL_FIELDS(id, change, proposed_by, proposed_at, approvals)
  friend bool operator==(const PendingChange&, const PendingChange&) = default;
};

struct OrgDomain {
  BoundedString<kDomainMaxLen> domain;  // normalised
  std::uint64_t verified_at = 0;        // 0 while not verified
  VANTREL_FIELDS(domain, verified_at)
  friend bool operator==(const OrgDomain&, const OrgDomain&) = default;
};

struct OrgAdmin {
  AddressText user_id;
  HybridPublicKey admin_key;  // this admin's own key for the organisation; signs approvals
  ChipPublicKey chip_key{};   // the admin device's platform-held key; secrets are sealed to it
  AdminRole role = AdminRole::Owner;
  std::uint64_t added_at = 0;
  std::optional<MailAddressText> address;  // the admin's published organisation address
  VANTREL_FIELDS(user_id, admin_key, chip_key, role, added_at, address)
  friend bool operator==(const OrgAdmin&, const OrgAdmin&) = default;
};

struct OrgMember {
  Id16 invite_id{};
  MailAddressText address;  // the organisation address the member was invited under
  Digest32 invite_key{};
  std::optional<AddressText> user_id;  // the account that joined; none while open
  std::uint64_t invited_at = 0;
  std::uint64_t expires_at = 0;
  std::uint64_t removed_at = 0;  // 0 while not removed
  VANTREL_FIELDS(invite_id, address, invite_key, user_id, invited_at, expires_at, removed_at)
  friend bool operator==(const OrgMember&, const OrgMember&) = default;
};

enum class MemberStatus : std::uint8_t { Open, Joined, Expired, Removed };
// Removed when removed_at is set; joined when an account joined; else expired from expires_at on.
MemberStatus member_status(const OrgMember& m, std::uint64_t now) noexcept;
std::string_view member_status_name(MemberStatus s) noexcept;

struct PolicyState {
  std::uint64_t version = 0;  // 0: the organisation has no policy
  std::uint64_t issued_at = 0;
  PolicyDocument document;
  Approvals approvals;
  VANTREL_FIELDS(version, issued_at, document, approvals)
  friend bool operator==(const PolicyState&, const PolicyState&) = default;
};

struct OrgRecord {
  Digest32 org_id{};  // BLAKE3 of root_key's 1,984 bytes
  HybridPublicKey root_key;
  HybridPublicKey org_key;  // replaced by each applied key rotation
  BoundedString<kOrgNameMaxLen> name;
  std::uint64_t version = 0;
  std::uint64_t changed_at = 0;
  AddressText changed_by;
  BoundedList<OrgDomain, kOrgDomainsMax> domains;
  BoundedList<OrgAdmin, kOrgAdminsMax> admins;
  BoundedList<OrgMember, kOrgMembersMax> members;
  PolicyState policy;
  BoundedList<PendingChange, kPendingChangesMax> pending;
  RotationState rotation;
  VANTREL_FIELDS(org_id, root_key, org_key, name, version, changed_at, changed_by, domains, admins,
                 members, policy, pending, rotation)
  // Defaulted in the source file: the comparison is compiled once.
  friend bool operator==(const OrgRecord&, const OrgRecord&);
};
VANTREL_EXTERN_LEVELLED_CODEC(OrgRecord);

// The version 0 and the record at the current level.
std::expected<Bytes, ProtoError> encode_org_record(const OrgRecord& r);
// The versioned reader at one level.
std::expected<OrgRecord, ProtoError> read_org_record(ByteView in, SchemaLevel level);
// The reader of records received inside organisation texts: every level, then the padding rule.
std::expected<OrgRecord, ProtoError> read_org_record_tolerant(ByteView in);

// A change made by `by` at `now`: version + 1 (saturating), changed_at, changed_by.
void touch_org_record(OrgRecord& r, const AddressText& by, std::uint64_t now);

// Applies an approved rotation: the new organisation key, the new epoch, nothing due, the
// rotation in progress with the approval signatures (replacing any earlier one), and a new policy
// version when there is a policy.
void apply_key_rotation(OrgRecord& r, KeyRotation rotation,
                        BoundedList<RotationSignature, kOrgAdminsMax> signatures);

// The first admin whose user id is exactly `user_id`.
const OrgAdmin* find_org_admin(const OrgRecord& r, std::string_view user_id) noexcept;

// Overwrites a buffer with zeros in a way the compiler keeps.
void zero_buffer(Bytes& b) noexcept;

// The tolerant read of any versioned record that ends with an organisation record: levels 11, 10,
// 9 and 8, then the same on a copy with three zero bytes appended (an empty rotation state, the
// record's last field) for records written before that field existed. The copy is zeroed before
// it is freed. Each attempt's canonical check compares against the bytes that attempt read.
template <class T>
std::expected<T, ProtoError> read_tolerant_with_rotation_padding(ByteView in) {
  auto plain = decode_versioned_any_level<T>(in);
  if (plain) return plain;
  Bytes padded;
  padded.reserve(in.size() + kEmptyRotationStateLen);
  padded.assign(in.begin(), in.end());
  padded.insert(padded.end(), kEmptyRotationStateLen, 0x00);
  auto retried = decode_versioned_any_level<T>(padded);
  zero_buffer(padded);
  if (retried) return retried;
  return std::unexpected(plain.error());
}

}  // namespace vantrel::proto
