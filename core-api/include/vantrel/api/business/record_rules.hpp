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

// The invitation status rule lives with the view it fills (core-ipc), so the organisation view,
// the business seat rows and the family view all use it.
using ipc::invitation_status_view;
using ipc::InvitationMember;
using ipc::InvitationRecord;

// BLAKE3 of the approval's versioned encoding; internal when it does not encode.
KindResult<crypto::Digest32> change_approval_digest(const proto::ChangeApproval& approval);

// True only when `notice` decodes as an account deletion statement that verifies under
// `account_key` and names `own_address` in all its parts. Never fails, reports nothing.
bool deletion_notice_matches(proto::ByteView notice, const proto::UserAddress& own_address,
                             proto::ByteView account_key);

}  // namespace vantrel::api
