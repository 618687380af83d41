#include "vantrel/api/business/sponsor_billing.hpp"

#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/platform/org_admin_keys.hpp"
#include "vantrel/proto/billing/sponsor_statement.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::api::business {

using proto::ErrorKind;

KindResult<crypto::Key32> sponsorship_key_of(const proto::BusinessState& state,
                                             platform::SecureChip& key_store) {
  auto keys = platform::admin_signing_key(state, key_store);
  if (!keys) return std::unexpected(keys.error());
  return crypto::Key32(keys->sponsorship_key.view());
}

rt::awaitable<KindResult<ipc::SponsorSeatPrices>> sponsorships_list(
    const proto::BusinessState& state, platform::SecureChip& key_store, net::BillingClient client,
    const proto::SponsorState& known, std::uint32_t reply_only_cents, std::uint32_t two_way_cents) {
  auto list =
      co_await sponsor_billing_call(state, key_store, std::move(client), &net::sponsorships_call);
  if (!list) co_return KindResult<ipc::SponsorSeatPrices>(std::unexpect, list.error());
  co_return ipc::sponsor_seat_prices(*list, known, reply_only_cents, two_way_cents);
}

rt::awaitable<KindResult<ipc::SponsorInviteView>> sponsor_invite(
    const proto::BusinessState& state, platform::SecureChip& key_store, net::BillingClient client,
    proto::SponsorState& known, proto::SponsorScope scope, std::string_view label,
    std::uint64_t now) {
  using R = KindResult<ipc::SponsorInviteView>;
  const std::string_view trimmed = proto::trim_white_space(label);
  auto label_text = proto::BoundedString<64>::copy(trimmed);
  if (trimmed.empty() || !label_text) co_return R(std::unexpect, ErrorKind::InvalidSetting);
  const auto* admin = state.org ? std::get_if<proto::AdminState>(&*state.org) : nullptr;
  if (admin == nullptr) co_return R(std::unexpect, ErrorKind::NotAdmin);
  auto name = proto::BoundedString<512>::copy(proto::trim_white_space(admin->org.name.view()));
  if (!name) co_return R(std::unexpect, ErrorKind::Internal);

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
  if (auto added = proto::add_sponsor_invite(
          next, proto::StoredSponsorInvite{*id, scope, std::nullopt, now, expires_at});
      !added) {
    co_return R(std::unexpect, added.error());
  }

  proto::SponsorInvite invite;
  invite.sponsor_name = std::move(*name);
  invite.sponsor_id = admin->org.org_id;
  invite.label = std::move(*label_text);
  invite.two_way = scope == proto::SponsorScope::TwoWay;
  invite.secret = proto::WipedArray<32>(secret->view());
  invite.expires_at = expires_at;
  auto text = proto::encode_sponsor_invite_text(invite);
  if (!text) co_return R(std::unexpect, ErrorKind::Internal);

  const proto::SponsorshipRequest request{*id, net::family_seat_digest(*secret), scope};
  secret->clear();
  auto listed = co_await org_billing_call(
      state, key_store, std::move(client), [&](net::BillingClient c, crypto::Key32 key) {
        return net::sponsorship_invite_call(std::move(c), std::move(key), request);
      });
  if (!listed) {
    crypto::wipe(text->data(), text->size());
    co_return R(std::unexpect, listed.error());
  }
  known.invites = std::move(next.invites);
  co_return ipc::SponsorInviteView{proto::id16_to_hex(*id),
                                   std::string(proto::sponsor_scope_name(scope)), std::move(*text),
                                   expires_at};
}

}  // namespace vantrel::api::business
