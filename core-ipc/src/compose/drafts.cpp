/*
 * Accepts or refuses a new invite by its time span alone.
 */
#include "vantrel/ipc/compose/drafts.hpp"

namespace vantrel::ipc {

std::expected<void, proto::ErrorKind> check_new_invite(const NewInvite& invite) {
  // The order test runs first, so the subtraction is never negative; equal times pass.
  if (invite.end < invite.start || invite.end - invite.start > kInviteSpanMaxSecs) {
    return std::unexpected(proto::ErrorKind::InvalidDraft);
  }
  return {};
}

}  // namespace vantrel::ipc
