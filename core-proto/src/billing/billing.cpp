/*
 * Turns billing values into the text and bytes exchanged with the billing service, and back. Enum
 * values pass through fixed name tables, secrets become authorization text, and an organization id
 * can travel as a link. Requests are written with encode_versioned, while replies are read with
 * decode_billing_body, so each pair of wrappers mainly fixes which record type belongs to which
 * exchange. Decoding errors are handed to the caller as ProtoError, except for links, where a
 * failure is just nullopt.
 */
#include "vantrel/proto/billing/billing.hpp"

#include "vantrel/proto/encoding/enum_names.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/proto/text/link_text.hpp"

namespace vantrel::proto {

namespace {

// The tables hold text only, so an entry belongs to its enumerator by position. Reordering or
// inserting a name without the same change to the enum would rename existing values in both
// directions.
constexpr std::array<std::string_view, 7> kTierNames = {
    "personal",          "family", "business", "enterprise", "sovereign", "sponsored-reply-only",
    "sponsored-two-way",
};
constexpr std::array<std::string_view, 2> kIntervalNames = {"monthly", "yearly"};
constexpr std::array<std::string_view, 3> kCurrencyNames = {"usd", "eur", "gbp"};
constexpr std::array<std::string_view, 5> kSubscriptionStateNames = {"none", "active", "grace",
                                                                     "expired", "refunded"};

// base64url_encode_into appends, so the prefix already in the string is kept.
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

// The spans returned here and below point at constants with static storage, so callers may keep
// them.
std::span<const std::string_view> plan_tier_names() noexcept { return kTierNames; }
std::span<const std::string_view> billing_interval_names() noexcept { return kIntervalNames; }
std::span<const std::string_view> subscription_state_names() noexcept {
  return kSubscriptionStateNames;
}

// 32 bytes encode to 43 unpadded characters, so the whole value is 50 characters with its prefix.
// The result contains the token itself in readable form and must be handled as a secret.
std::string billing_bearer_header(std::span<const std::uint8_t, 32> token) {
  return prefixed_base64("Bearer ", token);
}

// Uses a different scheme word from the bearer header, so the two credentials stay distinguishable
// even though both carry 32 bytes. The text is 48 characters long and reveals the seat key.
std::string seat_credential_text(std::span<const std::uint8_t, 32> seat_key) {
  return prefixed_base64("Seat ", seat_key);
}

std::string org_sso_link_text(const Id16& id) {
  // A 17-byte record always fits its 144-character limit.
  return encode_link_text(kOrgSsoLinkPrefix, kOrgSsoLinkTextMax, IdRequest{id})
      .value_or(std::string{});
}

// Takes the same prefix, length limit and record type as org_sso_link_text; the three must change
// together or links already handed out stop parsing. The reason for a refusal is dropped.
std::optional<Id16> parse_org_sso_link(std::string_view text) {
  auto record = parse_link_text<IdRequest>(kOrgSsoLinkPrefix, kOrgSsoLinkTextMax, text);
  if (!record) return std::nullopt;
  return record->id;
}

// Reads what encode_id_request writes and unwraps the single id. This is a request body, hence
// decode_versioned and not the decoder used for replies.
std::expected<Id16, ProtoError> decode_id_request(ByteView body) {
  auto record = decode_versioned<IdRequest>(body);
  if (!record) return std::unexpected(record.error());
  return record->id;
}

std::string_view plan_buy_in(const PlanPriceHead& head) noexcept {
  // Checked before the tier, so a quoted family plan answers "contact" and not "family".
  if (head.quoted) return "contact";
  switch (head.tier) {
    case PlanTier::Family:
      return "family";
    case PlanTier::Personal:
      return "plan";
    // Every tier other than family and personal is bought through an organization, including a
    // tier added to the enum later.
    default:
      return "organization";
  }
}

// Success here means that an error body was read and its reason code extracted. The unexpected
// branch means the body itself could not be decoded, so callers must not take it for the service's
// own reason.
std::expected<std::uint32_t, ProtoError> decode_billing_reply(ByteView b) {
  auto reply = decode_billing_body<BillingErrorReply>(b);
  if (!reply) return std::unexpected(reply.error());
  return reply->reason;
}

std::expected<Bytes, ProtoError> encode_checkout_request(const CheckoutRequest& r) {
  return encode_versioned(r);
}
std::expected<Bytes, ProtoError> encode_consent_request(const ConsentRequest& r) {
  return encode_versioned(r);
}
std::expected<Bytes, ProtoError> encode_portal_link_request(const PortalLinkRequest& r) {
  return encode_versioned(r);
}
// The bare id is wrapped in a record so that it goes out in the versioned form decode_id_request
// expects.
std::expected<Bytes, ProtoError> encode_id_request(const Id16& id) {
  return encode_versioned(IdRequest{id});
}
// The body carries the seat key beside the id, so the encoded bytes are as sensitive as the key.
std::expected<Bytes, ProtoError> encode_seats_request(const Id16& id, const Digest32& seat_key) {
  return encode_versioned(SeatPurchase{id, seat_key});
}
// The key is sent as a ClaimRequest, whose only initializer is this value.
std::expected<Bytes, ProtoError> encode_tag0_key32(const Digest32& key) {
  return encode_versioned(ClaimRequest{key});
}
std::expected<Bytes, ProtoError> encode_sponsorship_invite_request(const SponsorshipRequest& r) {
  return encode_versioned(r);
}
std::expected<Bytes, ProtoError> encode_sponsorship_checkout_request(
    const SponsorshipCheckoutRequest& r) {
  return encode_versioned(r);
}
std::expected<Bytes, ProtoError> encode_sponsorship_issue_request(
    const SponsorshipIssueRequest& r) {
  return encode_versioned(r);
}
std::expected<Bytes, ProtoError> encode_sso_request(const SsoProof& proof) {
  return encode_versioned(proof);
}
// From here on, each function fixes the record type for one reply. Passing a body to the wrong one
// is not caught by the compiler, since every body arrives as the same ByteView.
std::expected<PlanPriceList, ProtoError> decode_plans_reply(ByteView b) {
  return decode_billing_body<PlanPriceList>(b);
}
std::expected<PlanList, ProtoError> decode_plan_list(ByteView b) {
  return decode_billing_body<PlanList>(b);
}
std::expected<CheckoutSession, ProtoError> decode_checkout_session(ByteView b) {
  return decode_billing_body<CheckoutSession>(b);
}
std::expected<SubscriptionStatus, ProtoError> decode_subscription_status(ByteView b) {
  return decode_billing_body<SubscriptionStatus>(b);
}
std::expected<AccountDeleteReply, ProtoError> decode_account_delete_reply(ByteView b) {
  return decode_billing_body<AccountDeleteReply>(b);
}
std::expected<SponsorshipBillingReply, ProtoError> decode_sponsorship_billing_reply(ByteView b) {
  return decode_billing_body<SponsorshipBillingReply>(b);
}
std::expected<RenewalReply, ProtoError> decode_renewal_reply(ByteView b) {
  return decode_billing_body<RenewalReply>(b);
}
std::expected<ScimTokenReply, ProtoError> decode_scim_token_reply(ByteView b) {
  return decode_billing_body<ScimTokenReply>(b);
}
std::expected<SsoUsers, ProtoError> decode_sso_users_reply(ByteView b) {
  return decode_billing_body<SsoUsers>(b);
}
std::expected<SsoSignInParams, ProtoError> decode_sso_sign_in_reply(ByteView b) {
  return decode_billing_body<SsoSignInParams>(b);
}
std::expected<SsoJoinReply, ProtoError> decode_sso_join_reply(ByteView b) {
  return decode_billing_body<SsoJoinReply>(b);
}
std::expected<AdminSignInToken, ProtoError> decode_sso_admin_reply(ByteView b) {
  return decode_billing_body<AdminSignInToken>(b);
}
std::expected<HybridPublicKey, ProtoError> decode_sponsor_key_reply(ByteView b) {
  return decode_billing_body<HybridPublicKey>(b);
}
std::expected<SponsorshipList, ProtoError> decode_sponsorships_reply(ByteView b) {
  return decode_billing_body<SponsorshipList>(b);
}
std::expected<FamilySeatsReply, ProtoError> decode_family_seats_reply(ByteView b) {
  return decode_billing_body<FamilySeatsReply>(b);
}
std::expected<PortalLink, ProtoError> decode_portal_link(ByteView b) {
  return decode_billing_body<PortalLink>(b);
}

}  // namespace vantrel::proto
