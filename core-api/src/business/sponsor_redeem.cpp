/*
 * Takes an account through its own sponsorship: redeeming an invite, renewing the sponsor's grant,
 * and moving to a plan it pays for itself. The steps meet in state.own: redeeming creates it,
 * refreshing adds the grant and the sponsor's key, sponsor_upgrade_secret stores the payer secret
 * in optional_id, and finish_sponsor_upgrade sets `upgraded`, after which a refresh does nothing.
 * Network answers are held in locals or a scratch state first, so a call that fails leaves the
 * stored state as it was.
 */
#include "vantrel/api/business/sponsor_redeem.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "vantrel/api/session/errors.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/billing/sponsor_statement.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/net/directory_operations.hpp"
#include "vantrel/proto/billing/sponsor_statement.hpp"
#include "vantrel/proto/encoding/wipe.hpp"

namespace vantrel::api::business {

using proto::ErrorKind;

namespace {

// The first bytes of `text` that fit in `max`, not ending inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // text[max] exists because the text is longer than max. With max 64 and a two-byte character at
  // bytes 63 and 64, text[64] is a continuation byte, so end steps back to 63 and the character is
  // dropped whole.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

rt::awaitable<KindResult<ipc::SponsorRedeemed>> redeem_sponsor_invite(proto::SponsorState& state,
                                                                      net::BillingClient client,
                                                                      std::string text,
                                                                      std::uint64_t now) {
  using R = KindResult<ipc::SponsorRedeemed>;
  auto invite = proto::parse_sponsor_invite(text, now);
  // Parsing has to come first because it reads the text; wiping comes before the first return so
  // that a refused invite is cleared too.
  proto::wipe_bytes(text.data(), text.size());  // the text carries the secret
  // Checked before the claim, so an account that already has a sponsorship sends no claim for a
  // second invite.
  if (state.own) co_return R(std::unexpect, ErrorKind::AlreadyInitialized);
  if (!invite) {
    co_return R(std::unexpect, invite.error() == proto::SponsorError::Expired
                                   ? ErrorKind::InviteExpired
                                   : ErrorKind::InvalidInvite);
  }
  // The token is made here and registered by the claim. It is kept as second_id:
  // refresh_own_sponsorship presents it to renew the grant, and finish_sponsor_upgrade names the
  // seat by its hash.
  auto seat_token = crypto::random_key32();
  if (!seat_token) co_return R(std::unexpect, ErrorKind::CryptoFailed);
  const crypto::Key32 secret(invite->secret.view());
  auto claimed = co_await net::family_claim_call(std::move(client), *seat_token, secret);
  if (!claimed) {
    const auto& e = claimed.error();
    // Only a rejection with reason 0 is reported as a used invite; other failures go through the
    // general mapping.
    if (e.kind == net::BillingError::Kind::Rejected && e.reason == 0)
      co_return R(std::unexpect, ErrorKind::InviteUsed);
    co_return R(std::unexpect, service_error_code(e));
  }

  // The claim was accepted: the account holds the sponsorship now and only now.
  const auto scope = invite->two_way ? proto::SponsorScope::TwoWay : proto::SponsorScope::ReplyOnly;
  proto::OwnSponsorship own;
  own.sponsor_key_id = invite->sponsor_id;
  // The name is cut to the bound first, so a longer one still fits the copy, whose result is
  // dereferenced at once.
  own.sponsor_name = *proto::BoundedString<64>::copy(utf8_prefix(invite->sponsor_name.view(), 64));
  own.scope = scope;
  std::copy(seat_token->view().begin(), seat_token->view().end(), own.second_id.begin());
  own.note = *proto::BoundedString<512>::copy(invite->label.view());
  // No grant is stored yet. The sponsorship stays pending until refresh_own_sponsorship finds one
  // in the directory.
  state.own = std::move(own);
  co_return ipc::SponsorRedeemed{state.own->sponsor_name.str(),
                                 std::string(proto::sponsor_scope_name(scope)), std::string()};
}

rt::awaitable<KindResult<void>> refresh_own_sponsorship(
    proto::SponsorState& state, SponsorServices services, net::BillingClient client,
    proto::UserAddress own, proto::HybridPublicKey own_key, std::uint64_t now) {
  using R = KindResult<void>;
  if (!state.own) co_return R(std::unexpect, ErrorKind::NotFound);
  // A nonzero `upgraded` is the stamp of a finished upgrade, so there is no grant left to renew
  // and no call is made.
  if (state.own->upgraded != 0) co_return R();
  // The work is done on a copy, and `state` is written only at the end. When the sponsorship is
  // still pending, a service key fetched on the way is dropped with the copy.
  proto::SponsorState next;
  next.service_key = state.service_key;
  next.own = state.own;
  proto::OwnSponsorship& held = *next.own;
  auto service_key = co_await fetch_sponsor_key(next, services.billing_url, services.pin);
  if (!service_key) co_return R(std::unexpect, service_key.error());
  const std::string own_text = proto::fmt_user_address(own);
  // The grant must be this account's, of its sponsor, under the sponsor's key, co-signed and
  // not ended.
  const auto acceptable = [&](const proto::SponsorGrant& grant, const proto::HybridPublicKey& key) {
    return grant.user_address.view() == own_text &&
           crypto::check_sponsor_grant(grant, held.sponsor_key_id, key, *service_key, now)
               .has_value();
  };

  bool fetched = false;
  // Only the first refresh asks the directory. Later ones start from the stored grant and go
  // straight to the renewal.
  if (!held.grant) {
    if (!services.directory) co_return R(std::unexpect, ErrorKind::ServerUnreachable);
    auto answer =
        co_await net::directory_sponsorships_call(*services.directory, own, held.sponsor_key_id);
    if (!answer) co_return R(std::unexpect, net::directory_error_kind(answer.error()));
    if (!answer->present || !answer->grant || !answer->key) co_return R();  // still pending
    if (!acceptable(*answer->grant, *answer->key))
      co_return R(std::unexpect, ErrorKind::SponsoredOnly);
    held.grant = std::move(*answer->grant);
    held.sponsor_public_key = std::move(*answer->key);
    fetched = true;
  }
  // Without the sponsor's key the renewed grant could not be checked, so a stored grant is of no
  // use alone.
  if (!held.sponsor_public_key) co_return R(std::unexpect, ErrorKind::VerificationFailed);

  // Kept apart from held.grant, because the answer is compared with it field by field below.
  const proto::SponsorGrant sent = *held.grant;
  proto::SponsorCertRequest request{std::move(own_key), sent};
  const crypto::Key32 seat_token{std::span<const std::uint8_t, 32>(held.second_id)};
  auto renewed = co_await net::sponsor_cert_call(std::move(client), seat_token, std::move(request));
  KindResult<void> result;
  // A renewal must keep the sponsor, user, scope and grant signature of the grant sent, and pass
  // the full check again. It can refresh the other fields but not turn the grant into a different
  // one.
  if (!renewed) {
    result = R(std::unexpect, service_error_code(renewed.error()));
  } else if (renewed->sponsor_id != sent.sponsor_id || renewed->user_address != sent.user_address ||
             renewed->scope != sent.scope || renewed->grant_signature != sent.grant_signature ||
             !acceptable(*renewed, *held.sponsor_public_key)) {
    result = R(std::unexpect, ErrorKind::VerificationFailed);
  } else {
    held.grant = std::move(*renewed);
  }
  // A grant just taken from the directory checked on its own: it stands when its renewal fails.
  if (fetched) {
    if (!result) held.grant = sent;
    result = R();
  }
  // If the renewal fails for a grant fetched in this call, the result is success and the fetched
  // grant is stored. If it fails for a grant held before, the error is returned and the state
  // stays unchanged.
  if (result) {
    state.own = std::move(next.own);
    state.service_key = std::move(next.service_key);
  }
  co_return result;
}

// The secret is made once and handed out again on later calls, so it stays the one that
// finish_sponsor_upgrade presents as payer. The flag is true only when the secret is new, which is
// also the only case that changes the state.
KindResult<UpgradeSecret> sponsor_upgrade_secret(proto::SponsorState& state) {
  if (!state.own) return std::unexpected(ErrorKind::NotFound);
  if (state.own->upgraded != 0) return std::unexpected(ErrorKind::AlreadyInitialized);
  if (state.own->optional_id) {
    return UpgradeSecret{crypto::Key32(std::span<const std::uint8_t, 32>(*state.own->optional_id)),
                         false};
  }
  auto fresh = crypto::random_key32();
  if (!fresh) return std::unexpected(ErrorKind::CryptoFailed);
  proto::Digest32 kept{};
  std::copy(fresh->view().begin(), fresh->view().end(), kept.begin());
  state.own->optional_id = kept;
  // This clears the local copy only; the state and the returned key still hold the secret.
  proto::wipe_bytes(kept);
  return UpgradeSecret{std::move(*fresh), true};
}

rt::awaitable<KindResult<void>> finish_sponsor_upgrade(proto::SponsorState& state,
                                                       SponsorServices services,
                                                       net::BillingClient client) {
  using R = KindResult<void>;
  if (!state.own || !state.own->optional_id) co_return R(std::unexpect, ErrorKind::NotFound);
  if (state.own->upgraded != 0) co_return R(std::unexpect, ErrorKind::AlreadyInitialized);
  // A scratch state, so that a newly fetched service key reaches `state` only once the whole
  // upgrade has succeeded.
  proto::SponsorState keys;
  keys.service_key = state.service_key;
  auto service_key = co_await fetch_sponsor_key(keys, services.billing_url, services.pin);
  if (!service_key) co_return R(std::unexpect, service_key.error());

  // The statement goes to the directory: it names the seat by the token's hash, never the token.
  const proto::Digest32 subject = crypto::blake3_hash(state.own->second_id);
  crypto::Key32 payer(std::span<const std::uint8_t, 32>(*state.own->optional_id));
  auto upgrade = co_await net::sponsor_upgrade_call(std::move(client), std::move(payer), subject);
  if (!upgrade) co_return R(std::unexpect, service_error_code(upgrade.error()));
  // The statement must be about this seat and signed under the service key before it is passed on
  // to the directory.
  if (upgrade->subject != subject || !crypto::verify_sponsor_upgrade(*upgrade, *service_key))
    co_return R(std::unexpect, ErrorKind::VerificationFailed);
  if (!services.directory) co_return R(std::unexpect, ErrorKind::ServerUnreachable);
  // Zero in `upgraded` means not upgraded, so a stamp of 0 is raised to 1. It is read here because
  // the next call moves the statement away.
  const std::uint64_t stamp = std::max<std::uint64_t>(upgrade->stamp, 1);
  auto told = co_await net::upgrade_sponsorship(*services.directory, std::move(*upgrade));
  if (!told) co_return R(std::unexpect, net::directory_error_kind(told.error()));
  // Set only after the directory has accepted the statement. On an earlier failure it stays 0, and
  // the step can be run again with the same stored secret.
  state.own->upgraded = stamp;
  state.service_key = std::move(keys.service_key);
  co_return R();
}

}  // namespace vantrel::api::business
