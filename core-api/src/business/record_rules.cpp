#include "vantrel/api/business/record_rules.hpp"

#include "vantrel/crypto/identity/account_delete.hpp"
#include "vantrel/proto/identity/account_delete.hpp"

namespace vantrel::api {

ipc::MemberInviteView invitation_status_view(const InvitationRecord& invitation,
                                             const std::optional<InvitationMember>& member,
                                             std::uint64_t now) {
  using ipc::MemberInviteStatus;
  ipc::MemberInviteView v;
  v.address = invitation.address;
  v.user_id = invitation.user_id;
  v.invited_at = invitation.invited_at;
  v.expires_at = invitation.expires_at;
  v.removed_at = invitation.removed_at;
  if (invitation.removed_at != 0 || (member && member->removed)) {
    v.status = MemberInviteStatus::Removed;
  } else if (invitation.user_id) {
    v.status = MemberInviteStatus::Approved;
  } else if (member && member->joined) {
    v.status = MemberInviteStatus::Joined;
  } else if (now >= invitation.expires_at) {
    v.status = MemberInviteStatus::Expired;
  } else {
    v.status = MemberInviteStatus::Invited;
  }
  return v;
}

KindResult<crypto::Digest32> change_approval_digest(const proto::ChangeApproval& approval) {
  auto bytes = proto::encode_change_approval(approval);
  if (!bytes) return std::unexpected(proto::ErrorKind::Internal);
  return crypto::blake3_hash(*bytes);
}

bool deletion_notice_matches(proto::ByteView notice, const proto::UserAddress& own_address,
                             proto::ByteView account_key) {
  auto statement = proto::decode_account_delete(notice);
  if (!statement) return false;
  auto address = crypto::verify_account_delete(*statement, account_key);
  return address.has_value() && *address == own_address;
}

}  // namespace vantrel::api
