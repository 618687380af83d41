#pragma once
// Small rules on organisation, family and account records that their screens and commands share:
// the status an invitation shows, the digest an administrator's approval is known by, and the
// check of a received account deletion notice.

#include <cstdint>
#include <optional>
#include <string>

#include "vantrel/api/account/account.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/ipc/org/org.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/org/org_record.hpp"

namespace vantrel::api {

// An invitation as the organisation or family keeps it.
struct InvitationRecord {
  std::string address;
  std::optional<std::string> user_id;  // the account the invitation is bound to
  std::uint64_t invited_at = 0;
  std::uint64_t expires_at = 0;
  std::uint64_t removed_at = 0;  // 0: not removed
};

// The marks of the member entry found under the invitation's id.
struct InvitationMember {
  bool removed = false;
  bool joined = false;
};

// The record's fields, and the status of the first rule that applies: "removed" (a removal time
// or a removed member), "approved" (a bound account), "joined" (a joined member), "expired" (from
// the expiry on), else "invited".
ipc::MemberInviteView invitation_status_view(const InvitationRecord& invitation,
                                             const std::optional<InvitationMember>& member,
                                             std::uint64_t now);

// BLAKE3 of the approval's versioned encoding; internal when it does not encode.
KindResult<crypto::Digest32> change_approval_digest(const proto::ChangeApproval& approval);

// True only when `notice` decodes as an account deletion statement that verifies under
// `account_key` and names `own_address` in all its parts. Never fails, reports nothing.
bool deletion_notice_matches(proto::ByteView notice, const proto::UserAddress& own_address,
                             proto::ByteView account_key);

}  // namespace vantrel::api
