#include "vantrel/api/business/org_join.hpp"

#include "vantrel/api/family/family_join.hpp"
#include "vantrel/api/family/family_record.hpp"

namespace vantrel::api::business {

rt::awaitable<KindResult<ipc::PlanStatusView>> join_with_invite(proto::BusinessState& state,
                                                                net::BillingClient client,
                                                                std::string text,
                                                                std::uint64_t now) {
  using R = KindResult<ipc::PlanStatusView>;
  if (state.org) co_return R(std::unexpected(proto::ErrorKind::AlreadyInitialized));
  auto claimed = co_await family::claim_with_invite(proto::InviteKind::Organisation,
                                                    std::move(client), std::move(text), now);
  if (!claimed) co_return R(std::unexpected(claimed.error()));
  const proto::Invitation& invitation = claimed->invitation;
  auto address = proto::MailAddressText::copy(invitation.mail_address.view());
  auto inviter = proto::AddressText::copy(invitation.user_address.view());
  if (!address || !inviter) co_return R(std::unexpected(proto::ErrorKind::InvalidInvite));
  proto::MemberState member;
  member.membership.address = std::move(*address);
  member.membership.invited_by = std::move(*inviter);
  member.membership.org_id = invitation.key_digest;
  member.membership.invite_secret = invitation.secret.bytes;
  std::copy(claimed->seat_token.view().begin(), claimed->seat_token.view().end(),
            member.membership.seat_token.begin());
  member.membership.bound = false;
  // The claim was accepted: the state changes now and only now.
  state.org = proto::OrgStanding(std::move(member));
  co_return ipc::plan_status_view(claimed->status, claimed->status.max_users);
}

KindResult<std::string> org_join_request_text(const proto::BusinessState& state,
                                              const proto::UserAddress& own_user) {
  const auto* member = state.org ? std::get_if<proto::MemberState>(&*state.org) : nullptr;
  if (member == nullptr) return std::unexpected(proto::ErrorKind::NotFound);
  return family::join_request_text(member->membership.invite_secret,
                                   member->membership.address.view(), own_user,
                                   proto::InviteKind::Organisation);
}

}  // namespace vantrel::api::business
