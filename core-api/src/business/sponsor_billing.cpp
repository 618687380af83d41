/*
 * Handles the paid seats an organisation sponsors: listing them, creating an invite and issuing a
 * grant to the user who redeems it. The calls authenticate with the sponsorship key taken from the
 * organisation's secret, while grants are signed with its organisation key. sponsor_invite stores
 * an invite in the caller's SponsorState, and sponsor_issue later finds it there by id. Both
 * change that state only after the remote services have accepted, so a failed call can be repeated
 * from the same starting point.
 */
#include "vantrel/api/business/sponsor_billing.hpp"

#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "vantrel/api/business/sponsorship.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/billing/sponsor_statement.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/net/directory_operations.hpp"
#include "vantrel/platform/org_admin_keys.hpp"
#include "vantrel/proto/billing/sponsor_statement.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::api::business {

using proto::ErrorKind;

// The key is read from the opened secret as it is stored: the organisation's hybrid keys are not
// rebuilt from their seeds for a billing call, which would cost two key derivations each time.
KindResult<crypto::Key32> sponsorship_key_of(const proto::BusinessState& state,
                                             platform::SecureChip& key_store,
                                             platform::HeldOrgSecret* held) {
  // Used when the caller passes no holder, in which case the opened secret lasts for this call
  // only. A caller with several calls to make can pass its own holder instead.
  platform::HeldOrgSecret own;
  auto secret = (held != nullptr ? *held : own).open(state, key_store);
  if (!secret) return std::unexpected(secret.error());
  return crypto::Key32((*secret)->sponsorship_key.view());
}

rt::awaitable<KindResult<ipc::SponsorSeatPrices>> sponsorships_list(
    const proto::BusinessState& state, platform::SecureChip& key_store, net::BillingClient client,
    const proto::SponsorState& known, std::uint32_t reply_only_cents, std::uint32_t two_way_cents) {
  // Only the network call differs between billing requests; sponsor_billing_call is given it as a
  // function pointer. The known state is read for the view and not changed.
  auto list =
      co_await sponsor_billing_call(state, key_store, std::move(client), &net::sponsorships_call);
  if (!list) co_return KindResult<ipc::SponsorSeatPrices>(std::unexpect, list.error());
  co_return ipc::sponsor_seat_prices(*list, known, reply_only_cents, two_way_cents);
}

// Creates a seat invite, registers it with the billing service and returns the text to hand over.
// The secret is part of that text and is not put in the stored invite, so the text cannot be
// rebuilt from the state afterwards.
rt::awaitable<KindResult<ipc::SponsorInviteView>> sponsor_invite(
    const proto::BusinessState& state, platform::SecureChip& key_store, net::BillingClient client,
    proto::SponsorState& known, proto::SponsorScope scope, std::string_view label,
    std::uint64_t now) {
  using R = KindResult<ipc::SponsorInviteView>;
  const std::string_view trimmed = proto::trim_white_space(label);
  auto label_text = proto::BoundedString<64>::copy(trimmed);
  // The label is judged after trimming: a blank one or one beyond the bound of 64 is refused
  // before anything is generated.
  if (trimmed.empty() || !label_text) co_return R(std::unexpect, ErrorKind::InvalidSetting);
  const auto* admin = state.org ? std::get_if<proto::AdminState>(&*state.org) : nullptr;
  if (admin == nullptr) co_return R(std::unexpect, ErrorKind::NotAdmin);
  auto name = proto::BoundedString<512>::copy(proto::trim_white_space(admin->org.name.view()));
  if (!name) co_return R(std::unexpect, ErrorKind::Internal);

  // The limit is compared by subtraction because now plus the lifetime could wrap to a time long
  // past. For a lifetime L, now = max - L still gives max by the sum, and anything later is held
  // at max.
  const std::uint64_t expires_at =
      now > std::numeric_limits<std::uint64_t>::max() - proto::kSponsorInviteLifetimeSecs
          ? std::numeric_limits<std::uint64_t>::max()
          : now + proto::kSponsorInviteLifetimeSecs;
  auto id = crypto::random_id16();
  auto secret = crypto::random_key32();
  if (!id || !secret) co_return R(std::unexpect, ErrorKind::CryptoFailed);
  // The invite list as it would be, kept aside until the service has the seat.
  proto::SponsorState next;
  next.invites = known.invites;
  // Adding to the copy first brings out a refusal by the list before the service has registered a
  // seat.
  if (auto added = proto::add_sponsor_invite(
          next, proto::StoredSponsorInvite{*id, scope, std::nullopt, now, expires_at});
      !added) {
    co_return R(std::unexpect, added.error());
  }

  // The key set opened once: its organisation key names the sponsor (the grants are signed with
  // it, so the redeemer's sponsor id is the one its grant will carry), its sponsorship key is the
  // Bearer.
  auto keys = platform::admin_signing_key(state, key_store);
  if (!keys) co_return R(std::unexpect, keys.error());
  proto::SponsorInvite invite;
  invite.sponsor_name = std::move(*name);
  invite.sponsor_id = crypto::blake3_hash(crypto::identity_public_key_bytes(keys->org_key));
  invite.label = std::move(*label_text);
  invite.two_way = scope == proto::SponsorScope::TwoWay;
  invite.secret = proto::WipedArray<32>(secret->view());
  invite.expires_at = expires_at;
  auto text = proto::encode_sponsor_invite_text(invite);
  if (!text) co_return R(std::unexpect, ErrorKind::Internal);

  // The service receives a digest of the secret, not the secret. It must be computed before the
  // clear on the next line.
  const proto::SponsorshipRequest request{*id, net::family_seat_digest(*secret), scope};
  secret->clear();
  crypto::Key32 bearer(keys->sponsorship_key.view());
  auto listed =
      co_await net::sponsorship_invite_call(std::move(client), std::move(bearer), request);
  if (!listed) {
    // The text carries the invite secret, so it is wiped when the seat was not registered and
    // nobody will receive it.
    crypto::wipe(text->data(), text->size());
    co_return R(std::unexpect, billing_error_kind(listed.error()));
  }
  known.invites = std::move(next.invites);
  co_return ipc::SponsorInviteView{proto::id16_to_hex(*id),
                                   std::string(proto::sponsor_scope_name(scope)), std::move(*text),
                                   expires_at};
}

// Signs a grant for the user, has the service countersign it, publishes it in the directory and
// then records it. The user text is a view and must stay valid until the coroutine finishes, as it
// is read again at the end.
rt::awaitable<KindResult<void>> sponsor_issue(const proto::BusinessState& state,
                                              platform::SecureChip& key_store,
                                              net::BillingClient client, proto::SponsorState& known,
                                              proto::Id16 id, std::string_view user,
                                              std::uint64_t now, SponsorServices services) {
  using R = KindResult<void>;
  const std::string_view user_text = proto::trim_white_space(user);
  auto address = proto::sponsor_canonical_address(user_text);
  if (!address) co_return R(std::unexpect, ErrorKind::InvalidAddress);
  if (!state.org || !std::holds_alternative<proto::AdminState>(*state.org))
    co_return R(std::unexpect, ErrorKind::NotAdmin);
  const auto invite = std::ranges::find(known.invites, id, &proto::StoredSponsorInvite::invite_id);
  if (invite == known.invites.end()) co_return R(std::unexpect, ErrorKind::NotFound);
  // An invite already claimed can be issued again to the same user, which lets a repeated call
  // through. If it was claimed by one user, another gets InviteUsed.
  if (invite->claimed_by && proto::trim_white_space(invite->claimed_by->view()) != user_text)
    co_return R(std::unexpect, ErrorKind::InviteUsed);
  // Copied out so that the iterator into known.invites is not needed after the suspension points
  // below.
  const proto::SponsorScope scope = invite->scope;

  auto keys = platform::admin_signing_key(state, key_store);
  if (!keys) co_return R(std::unexpect, keys.error());
  auto grant = crypto::issue_sponsor_grant(keys->org_key, *address, scope);
  if (!grant) co_return R(std::unexpect, ErrorKind::Internal);
  proto::HybridPublicKey org_public;
  org_public.bytes = crypto::identity_public_key_bytes(keys->org_key);
  // The service key fetched aside: `known` keeps it only with the grant.
  proto::SponsorState service;
  service.service_key = known.service_key;
  auto service_key = co_await fetch_sponsor_key(service, services.billing_url, services.pin);
  if (!service_key) co_return R(std::unexpect, service_key.error());

  // Named locals, not temporaries in the co_await expression: GCC 12 destroys such a temporary
  // twice when it owns memory (here the grant's address text).
  proto::SponsorshipIssueRequest request{id, org_public, *grant};
  crypto::Key32 bearer(keys->sponsorship_key.view());
  auto signed_grant =
      co_await net::sponsorship_cert_call(std::move(client), std::move(bearer), std::move(request));
  if (!signed_grant) co_return R(std::unexpect, service_error_code(signed_grant.error()));
  // The reply must be the very grant that was sent, down to the organisation's own signature. A
  // validly signed grant for another user or scope would otherwise pass the check that follows.
  const bool same = signed_grant->sponsor_id == grant->sponsor_id &&
                    signed_grant->user_address == grant->user_address &&
                    signed_grant->scope == grant->scope &&
                    signed_grant->grant_signature == grant->grant_signature;
  if (!same || !crypto::verify_sponsor_grant(*signed_grant, org_public, *service_key, now))
    co_return R(std::unexpect, ErrorKind::VerificationFailed);
  if (!services.directory) co_return R(std::unexpect, ErrorKind::ServerUnreachable);
  proto::SponsorshipPublishRequest published{org_public, *signed_grant};
  // Publication comes before any change to known, so a directory error leaves the invite unclaimed
  // there.
  auto publication = co_await net::publish_sponsorship(*services.directory, std::move(published));
  if (!publication) co_return R(std::unexpect, net::directory_error_kind(publication.error()));

  if (auto added = proto::add_sponsor_grant(known, std::move(*signed_grant)); !added)
    co_return R(std::unexpect, added.error());
  // The entries are edited in a plain vector and put back. Their number does not change, so the
  // list still fits its bound.
  auto invites =
      proto::BoundedList<proto::StoredSponsorInvite, proto::kMaxSponsorEntries>(known.invites)
          .into_vector();
  for (auto& kept : invites) {
    // Stores the trimmed text as the user gave it, not the canonical address, because the claim
    // check above compares that form.
    if (kept.invite_id == id) kept.claimed_by = *proto::BoundedString<47>::copy(user_text);
  }
  known.invites = *decltype(known.invites)::from(std::move(invites));
  known.service_key = std::move(service.service_key);
  co_return R();
}

}  // namespace vantrel::api::business
