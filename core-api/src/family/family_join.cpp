/*
 * Joins a family, or claims another kind of invitation, from its text. claim_with_invite reads the
 * text, creates a seat token and presents it with the invitation's secret to billing;
 * join_family_with_invite wraps it for the family kind and writes the member record once the claim
 * has succeeded.
 */
#include "vantrel/api/family/family_join.hpp"

#include "vantrel/api/family/family_record.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/proto/encoding/wipe.hpp"

namespace vantrel::api::family {

rt::awaitable<KindResult<ClaimedInvitation>> claim_with_invite(proto::InviteKind kind,
                                                               net::BillingClient client,
                                                               std::string text,
                                                               std::uint64_t now) {
  using R = KindResult<ClaimedInvitation>;
  // Parsing comes before the wipe, and the wipe before the error check, so a rejected text is
  // cleared as well.
  auto invitation = read_invitation(kind, text, now);
  proto::wipe_bytes(text.data(), text.size());  // the text carries the secret
  if (!invitation) co_return R(std::unexpected(invitation.error()));
  // The token is made here and sent with the claim, then handed back to the caller, which has to
  // keep it.
  auto seat_token = crypto::random_key32();
  if (!seat_token) co_return R(std::unexpected(proto::ErrorKind::CryptoFailed));
  const crypto::Key32 secret(std::span<const std::uint8_t, 32>(invitation->secret.bytes));
  auto claimed = co_await net::family_claim_call(std::move(client), *seat_token, secret);
  if (!claimed) {
    const auto& e = claimed.error();
    // A rejection with reason 0 is reported as InviteUsed; other failures go through the general
    // mapping.
    if (e.kind == net::BillingError::Kind::Rejected && e.reason == 0) {
      co_return R(std::unexpected(proto::ErrorKind::InviteUsed));
    }
    co_return R(std::unexpected(service_error_code(e)));
  }
  co_return ClaimedInvitation{std::move(*invitation), std::move(*seat_token), *claimed};
}

rt::awaitable<KindResult<ipc::PlanStatusView>> join_family_with_invite(proto::FamilyState& state,
                                                                       net::BillingClient client,
                                                                       std::string text,
                                                                       std::uint64_t now) {
  using R = KindResult<ipc::PlanStatusView>;
  // Checked before the claim, so an invitation is not spent on someone who already has a family
  // record.
  if (state) co_return R(std::unexpected(proto::ErrorKind::AlreadyInitialized));
  auto claimed = co_await claim_with_invite(proto::InviteKind::Family, std::move(client),
                                            std::move(text), now);
  if (!claimed) co_return R(std::unexpected(claimed.error()));
  // The claim was accepted: the state changes now and only now.
  state = proto::FamilyRecord(family_member_record(claimed->invitation, claimed->seat_token));
  co_return ipc::plan_status_view(claimed->status, kFamilyViewMaxUsers);
}

}  // namespace vantrel::api::family
