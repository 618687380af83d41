/*
 * Takes an invitation from both ends: an administrator's device builds one and records the invited
 * address, and the invited device claims it and becomes a member. prepare_org_invite reads the
 * state without changing it and returns a member entry beside the invitation text; add_org_invite
 * then stores such an entry in the organisation record. On the other side join_with_invite turns
 * an accepted claim into the member form of the state. org_join_request_text later reads the
 * secret and the address which that step stored, so it works only after a join.
 */
#include "vantrel/api/business/org_join.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "vantrel/api/business/org_roles.hpp"
#include "vantrel/api/family/family_join.hpp"
#include "vantrel/api/family/family_record.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/org/org_record.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/org/invitation.hpp"
#include "vantrel/proto/text/mail_address.hpp"

namespace vantrel::api::business {

// The state is held by reference across the wait for the claim, so the caller must keep it alive
// until the awaitable has finished. The client and the text are taken by value and moved on into
// the claim.
rt::awaitable<KindResult<ipc::PlanStatusView>> join_with_invite(proto::BusinessState& state,
                                                                net::BillingClient client,
                                                                std::string text,
                                                                std::uint64_t now) {
  using R = KindResult<ipc::PlanStatusView>;
  // Either form of standing, administrator or member, stops the join here. The test comes before
  // the claim, so no claim goes out for a state that cannot take its result.
  if (state.org) co_return R(std::unexpected(proto::ErrorKind::AlreadyInitialized));
  auto claimed = co_await family::claim_with_invite(proto::InviteKind::Organisation,
                                                    std::move(client), std::move(text), now);
  if (!claimed) co_return R(std::unexpected(claimed.error()));
  const proto::Invitation& invitation = claimed->invitation;
  // Both copies go into bounded text types and can fail, so they are checked together below,
  // before anything is written to the state.
  auto address = proto::MailAddressText::copy(invitation.mail_address.view());
  auto inviter = proto::AddressText::copy(invitation.user_address.view());
  // The membership keeps the inviter only as a canonical user address, as its reader asks.
  if (!address || !inviter || !proto::parse_canonical_user_address(inviter->view()))
    co_return R(std::unexpected(proto::ErrorKind::InvalidInvite));
  proto::MemberState member;
  member.membership.address = std::move(*address);
  member.membership.invited_by = std::move(*inviter);
  // The invitation carries the organisation's id as its key digest. business_org_id returns this
  // value for a member.
  member.membership.org_id = invitation.key_digest;
  // The secret must outlive the claim, because org_join_request_text builds the join request from
  // it.
  member.membership.invite_secret = invitation.secret.bytes;
  // std::copy checks no lengths: the token array in the membership must be at least as long as the
  // claimed token.
  std::copy(claimed->seat_token.view().begin(), claimed->seat_token.view().end(),
            member.membership.seat_token.begin());
  // A new membership starts unbound; mark_member_bound sets the flag later.
  member.membership.bound = false;
  // The claim was accepted: the state changes now and only now.
  state.org = proto::OrgStanding(std::move(member));
  // The token and the secret were copied out of the claim, not moved, and its status is untouched,
  // so it can still be read here.
  co_return ipc::plan_status_view(claimed->status, claimed->status.max_users);
}

// Nothing is stored here, and the invitation has no entry in the record until the returned member
// is given to add_org_invite. The caller receives the secret, the text and the formatted address
// along with that entry.
KindResult<PreparedInvite> prepare_org_invite(const proto::BusinessState& state,
                                              std::string_view address, std::uint64_t now) {
  using proto::ErrorKind;
  // A success also proves that the state holds the administrator form, which the std::get below
  // relies on, as it would throw for a member.
  auto own = require_admin(state, AdminPermission::Members);
  if (!own) return std::unexpected(own.error());
  const proto::AdminState& admin = std::get<proto::AdminState>(*state.org);
  const proto::OrgRecord& record = admin.org;
  // The typed address is trimmed, parsed and formatted again, so the ownership test, the search
  // for duplicates and the stored entry use one spelling and not the one typed.
  auto parsed = proto::parse_mail_address(proto::trim_white_space(address));
  if (!parsed) return std::unexpected(ErrorKind::InvalidAddress);
  auto stored = proto::format_address(*parsed);
  if (!stored) return std::unexpected(ErrorKind::InvalidAddress);
  if (!crypto::org_owns_address(record, *stored)) return std::unexpected(ErrorKind::InvalidAddress);
  // A removed member does not block its address, so that person can be invited again. An invited
  // entry that has expired still blocks it, as expires_at is not looked at. Administrators count
  // too, but one without an address cannot match.
  const bool taken = std::ranges::any_of(record.members,
                                         [&](const proto::OrgMember& m) {
                                           return m.removed_at == 0 && m.address.view() == *stored;
                                         }) ||
                     std::ranges::any_of(record.admins, [&](const proto::OrgAdmin& a) {
                       return a.address && a.address->view() == *stored;
                     });
  if (taken) return std::unexpected(ErrorKind::HandleUnavailable);
  auto inviter = proto::parse_user_address(admin.user_id.view());
  if (!inviter) return std::unexpected(ErrorKind::Internal);
  auto secret = crypto::random_key32();
  auto id = crypto::random_id16();
  if (!secret || !id) return std::unexpected(ErrorKind::CryptoFailed);
  // The sum stops at the largest value instead of wrapping. If now were UINT64_MAX - 10 and the
  // lifetime 100, a plain addition would give 89, an expiry far in the past.
  const std::uint64_t expires_at =
      now > UINT64_MAX - proto::kInvitationLifetime ? UINT64_MAX : now + proto::kInvitationLifetime;
  auto invitation =
      proto::make_invitation(secret->view(), *parsed, *inviter, record.org_id, expires_at);
  if (!invitation) return std::unexpected(ErrorKind::InvalidInvite);
  auto text = proto::encode_invite_text(*invitation, proto::InviteKind::Organisation);
  if (!text) return std::unexpected(ErrorKind::InvalidInvite);
  auto entry_address = proto::MailAddressText::copy(*stored);
  if (!entry_address) return std::unexpected(ErrorKind::InvalidAddress);
  PreparedInvite out{proto::OrgMember{}, std::move(*secret), std::move(*text), *stored};
  out.member.invite_id = *id;
  out.member.address = std::move(*entry_address);
  // The key is copied from out.secret because the local secret has already been moved from. The
  // entry and the caller thus hold the same 32 bytes.
  std::ranges::copy(out.secret.view(), out.member.invite_key.begin());
  out.member.invited_at = now;
  out.member.expires_at = expires_at;
  return out;
}

// The address is not checked again here, so the entry should come from prepare_org_invite, run
// against the same state.
KindResult<void> add_org_invite(proto::BusinessState& state, proto::OrgMember member,
                                std::uint64_t now) {
  auto admin = ensure_org_admin(state);
  if (!admin) return std::unexpected(admin.error());
  // The change is made on a copy of the list. If the result does not fit, the record keeps its old
  // members and is not touched.
  std::vector<proto::OrgMember> members = (*admin)->org.members.items();
  // Removed entries stay in the record while there is room and are dropped only when the list is
  // full. A full list with three removed entries shrinks by three and then grows by one; a full
  // list with none removed goes one over the limit, and the bounded list's refusal becomes
  // SeatsFull.
  if (members.size() >= proto::kOrgMembersMax) {
    std::erase_if(members, [](const proto::OrgMember& m) { return m.removed_at != 0; });
  }
  members.push_back(std::move(member));
  auto kept = decltype((*admin)->org.members)::from(std::move(members));
  if (!kept) return std::unexpected(proto::ErrorKind::SeatsFull);
  (*admin)->org.members = std::move(*kept);
  return touch_org_state(state, now);
}

KindResult<std::string> org_join_request_text(const proto::BusinessState& state,
                                              const proto::UserAddress& own_user) {
  // The optional is tested first, since dereferencing an empty one is undefined. An
  // administrator's state gives a null pointer and so the same NotFound as no organisation.
  const auto* member = state.org ? std::get_if<proto::MemberState>(&*state.org) : nullptr;
  if (member == nullptr) return std::unexpected(proto::ErrorKind::NotFound);
  return family::join_request_text(member->membership.invite_secret,
                                   member->membership.address.view(), own_user,
                                   proto::InviteKind::Organisation);
}

}  // namespace vantrel::api::business
