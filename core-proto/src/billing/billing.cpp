#include "vantrel/proto/billing/billing.hpp"

#include "vantrel/proto/encoding/enum_names.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/proto/text/link_text.hpp"

namespace vantrel::proto {

namespace {

constexpr std::array<std::string_view, 7> kTierNames = {
    "personal",          "family", "business", "enterprise", "sovereign", "sponsored-reply-only",
    "sponsored-two-way",
};
constexpr std::array<std::string_view, 2> kIntervalNames = {"monthly", "yearly"};
constexpr std::array<std::string_view, 3> kCurrencyNames = {"usd", "eur", "gbp"};
constexpr std::array<std::string_view, 5> kSubscriptionStateNames = {"none", "active", "grace",
                                                                     "expired", "refunded"};

std::string prefixed_base64(std::string_view prefix, ByteView bytes) {
  std::string out(prefix);
  base64url_encode_into(out, bytes);
  return out;
}

}  // namespace

std::optional<PlanTier> parse_plan_tier(std::string_view text) noexcept {
  return value_named<PlanTier>(kTierNames, text);
}
std::string_view tier_name(PlanTier tier) noexcept { return name_of(kTierNames, tier); }
std::optional<BillingInterval> parse_billing_interval(std::string_view text) noexcept {
  return value_named<BillingInterval>(kIntervalNames, text);
}
std::string_view billing_interval_name(BillingInterval interval) noexcept {
  return name_of(kIntervalNames, interval);
}
std::string_view currency_name(Currency currency) noexcept {
  return name_of(kCurrencyNames, currency);
}
std::string_view subscription_state_name(SubscriptionState state) noexcept {
  return name_of(kSubscriptionStateNames, state);
}

std::span<const std::string_view> plan_tier_names() noexcept { return kTierNames; }
std::span<const std::string_view> billing_interval_names() noexcept { return kIntervalNames; }
std::span<const std::string_view> subscription_state_names() noexcept {
  return kSubscriptionStateNames;
}

std::string billing_bearer_header(std::span<const std::uint8_t, 32> token) {
  return prefixed_base64("Bearer ", token);
}

std::string seat_credential_text(std::span<const std::uint8_t, 32> seat_key) {
  return prefixed_base64("Seat ", seat_key);
}

std::string org_sso_link_text(const Id16& id) {
  // A 17-byte record always fits its 144-character limit.
  return encode_link_text(kOrgSsoLinkPrefix, kOrgSsoLinkTextMax, IdRequest{id})
      .value_or(std::string{});
}

std::optional<Id16> parse_org_sso_link(std::string_view text) {
  auto record = parse_link_text<IdRequest>(kOrgSsoLinkPrefix, kOrgSsoLinkTextMax, text);
  if (!record) return std::nullopt;
  return record->id;
}

std::expected<Id16, ProtoError> decode_id_request(ByteView body) {
  auto record = decode_versioned<IdRequest>(body);
  if (!record) return std::unexpected(record.error());
  return record->id;
}

std::string_view plan_buy_in(const PlanPriceHead& head) noexcept {
  if (head.quoted) return "contact";
  switch (head.tier) {
    case PlanTier::Family:
      return "family";
    case PlanTier::Personal:
      return "plan";
    default:
      return "organization";
  }
}

std::expected<std::uint32_t, ProtoError> decode_billing_reply(ByteView b) {
  auto reply = decode_billing_body<BillingErrorReply>(b);
  if (!reply) return std::unexpected(reply.error());
  return reply->reason;
}

}  // namespace vantrel::proto
