#include "vantrel/api/business/sponsor_redeem.hpp"

#include <string_view>
#include <utility>

#include "vantrel/api/session/errors.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/proto/billing/sponsor_statement.hpp"
#include "vantrel/proto/encoding/wipe.hpp"

namespace vantrel::api::business {

using proto::ErrorKind;

namespace {

// The first bytes of `text` that fit in `max`, not ending inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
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
  proto::wipe_bytes(text.data(), text.size());  // the text carries the secret
  if (state.own) co_return R(std::unexpect, ErrorKind::AlreadyInitialized);
  if (!invite) {
    co_return R(std::unexpect, invite.error() == proto::SponsorError::Expired
                                   ? ErrorKind::InviteExpired
                                   : ErrorKind::InvalidInvite);
  }
  auto seat_token = crypto::random_key32();
  if (!seat_token) co_return R(std::unexpect, ErrorKind::CryptoFailed);
  const crypto::Key32 secret(invite->secret.view());
  auto claimed = co_await net::family_claim_call(std::move(client), *seat_token, secret);
  if (!claimed) {
    const auto& e = claimed.error();
    if (e.kind == net::BillingError::Kind::Rejected && e.reason == 0)
      co_return R(std::unexpect, ErrorKind::InviteUsed);
    co_return R(std::unexpect, service_error_code(e));
  }

  // The claim was accepted: the account holds the sponsorship now and only now.
  const auto scope = invite->two_way ? proto::SponsorScope::TwoWay : proto::SponsorScope::ReplyOnly;
  proto::OwnSponsorship own;
  own.sponsor_key_id = invite->sponsor_id;
  own.sponsor_name = *proto::BoundedString<64>::copy(utf8_prefix(invite->sponsor_name.view(), 64));
  own.scope = scope;
  std::copy(seat_token->view().begin(), seat_token->view().end(), own.second_id.begin());
  own.note = *proto::BoundedString<512>::copy(invite->label.view());
  state.own = std::move(own);
  co_return ipc::SponsorRedeemed{state.own->sponsor_name.str(),
                                 std::string(proto::sponsor_scope_name(scope)), std::string()};
}

}  // namespace vantrel::api::business
