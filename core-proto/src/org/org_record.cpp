/*
 * Holds the operations on an organisation record: its encodings, the text names of its enums, the
 * status of a member, and the in-place updates for an edit or a key rotation. The update functions
 * change the caller's record directly and do not encode it. Version counters stop at the 64-bit
 * maximum instead of wrapping to 0.
 */
#include "vantrel/proto/org/org_record.hpp"

#include "vantrel/proto/encoding/enum_names.hpp"
#include "vantrel/proto/encoding/wipe.hpp"

#include <array>
#include <limits>

namespace vantrel::proto {

namespace {
// Indexed by the numeric value of AdminRole, so the order must match the enum;
// admin_role_from_name searches the same table.
constexpr std::array<std::string_view, 4> kRoleNames = {"owner", "policy_admin", "seat_admin",
                                                        "auditor"};
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_inc(std::uint64_t v) noexcept { return v == kU64Max ? v : v + 1; }
}  // namespace

VANTREL_INSTANTIATE_LEVELLED_CODEC(OrgRecord);

bool operator==(const OrgRecord&, const OrgRecord&) = default;

std::expected<Bytes, ProtoError> encode_change_approval(const ChangeApproval& approval) {
  return encode_versioned(approval);
}

std::string_view admin_role_name(AdminRole r) noexcept {
  return kRoleNames[static_cast<std::size_t>(r)];
}

std::optional<AdminRole> admin_role_from_name(std::string_view name) noexcept {
  return value_named<AdminRole>(kRoleNames, name);
}

std::string_view admin_change_kind(const AdminChange& c) noexcept {
  // Indexed by the active alternative of the variant; reordering the alternatives means reordering
  // these names.
  static constexpr std::array<std::string_view, 5> kKinds = {"add_admin", "remove_admin",
                                                             "set_role", "policies", "rotate_keys"};
  return kKinds[c.index()];
}

// The order of the tests sets precedence: removal beats joining, and a joined member never
// expires. The limit is exclusive: with expires_at 100, an open invitation is Expired at now 100.
MemberStatus member_status(const OrgMember& m, std::uint64_t now) noexcept {
  if (m.removed_at != 0) return MemberStatus::Removed;
  if (m.user_id) return MemberStatus::Joined;
  if (now >= m.expires_at) return MemberStatus::Expired;
  return MemberStatus::Open;
}

std::string_view member_status_name(MemberStatus s) noexcept {
  static constexpr std::array<std::string_view, 4> kNames = {"open", "joined", "expired",
                                                             "removed"};
  return kNames[static_cast<std::size_t>(s)];
}

std::expected<Bytes, ProtoError> encode_org_record(const OrgRecord& r) {
  return encode_versioned_at(r, kCurrentSchemaLevel);
}

std::expected<OrgRecord, ProtoError> read_org_record(ByteView in, SchemaLevel level) {
  return decode_versioned_at<OrgRecord>(in, level);
}

std::expected<OrgRecord, ProtoError> read_org_record_tolerant(ByteView in) {
  return read_tolerant_with_rotation_padding<OrgRecord>(in);
}

void touch_org_record(OrgRecord& r, const AddressText& by, std::uint64_t now) {
  r.version = saturating_inc(r.version);
  r.changed_at = now;
  r.changed_by = by;
}

// Leaves r.version, changed_at and changed_by alone; touch_org_record sets those.
void apply_key_rotation(OrgRecord& r, KeyRotation rotation,
                        BoundedList<RotationSignature, kOrgAdminsMax> signatures) {
  // The key and epoch are read before rotation is moved into progress below.
  r.org_key = rotation.new_key;
  r.rotation.epoch = rotation.epoch;
  r.rotation.due_since = 0;
  RotationProgress progress;
  progress.rotation = std::move(rotation);
  progress.signatures = std::move(signatures);
  r.rotation.progress = std::move(progress);
  // Version 0 stays 0, while a version of 4 becomes 5.
  if (r.policy.version != 0) r.policy.version = saturating_inc(r.policy.version);
}

// The pointer refers into r.admins and is valid only until that list changes. Null means no match.
const OrgAdmin* find_org_admin(const OrgRecord& r, std::string_view user_id) noexcept {
  for (const auto& a : r.admins) {
    if (a.user_id.view() == user_id) return &a;
  }
  return nullptr;
}

void zero_buffer(Bytes& b) noexcept {
  // Growing to the full capacity brings bytes left behind by earlier, longer contents into the
  // wiped range, without a reallocation. The buffer keeps that larger size afterwards.
  b.resize(b.capacity());
  wipe_bytes(b);
}

}  // namespace vantrel::proto
