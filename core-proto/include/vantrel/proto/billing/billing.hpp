#pragma once
// The request and reply bodies of the billing service and the small texts that billing calls are
// made of: plan tiers, intervals and currencies, the bearer and seat authorisation values, the
// year-month check and the organisation single sign-on link.
//
// Every reply body, success or error, is the version varint 0, the reply variant varint 0 (any
// other variant is refused as Custom), then the record. A request body is the version 0, then the
// record.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vantrel/proto/billing/service_records.hpp"
#include "vantrel/proto/billing/sponsor_state.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"

namespace vantrel::proto {

// ---------------------------------------------------------------------------------------------
// Enumerations and their texts (compared byte for byte, case-sensitive).

enum class PlanTier : std::uint32_t {
  Personal = 0,
  Family = 1,
  Business = 2,
  Enterprise = 3,
  Sovereign = 4,
  SponsoredReplyOnly = 5,
  SponsoredTwoWay = 6,
};
VANTREL_WIRE_ENUM(PlanTier, SponsoredTwoWay)

enum class BillingInterval : std::uint32_t { Monthly = 0, Yearly = 1 };
VANTREL_WIRE_ENUM(BillingInterval, Yearly)

enum class Currency : std::uint32_t { Usd = 0, Eur = 1, Gbp = 2 };
VANTREL_WIRE_ENUM(Currency, Gbp)

enum class SubscriptionState : std::uint32_t {
  None = 0,
  Active = 1,
  Grace = 2,
  Expired = 3,
  Refunded = 4,
};
VANTREL_WIRE_ENUM(SubscriptionState, Refunded)

std::optional<PlanTier> parse_plan_tier(std::string_view text) noexcept;
std::string_view tier_name(PlanTier tier) noexcept;
std::optional<BillingInterval> parse_billing_interval(std::string_view text) noexcept;
std::string_view billing_interval_name(BillingInterval interval) noexcept;
std::string_view currency_name(Currency currency) noexcept;
std::string_view subscription_state_name(SubscriptionState state) noexcept;
// The names of each enumeration in variant order.
std::span<const std::string_view> plan_tier_names() noexcept;
std::span<const std::string_view> billing_interval_names() noexcept;
std::span<const std::string_view> subscription_state_names() noexcept;

// ---------------------------------------------------------------------------------------------
// Authorisation values and small checks.

// "Bearer " then the token's unpadded URL-safe base64 (43 characters).
std::string billing_bearer_header(std::span<const std::uint8_t, 32> token);
// "Seat " then the seat key's unpadded URL-safe base64 (48 characters in all).
std::string seat_credential_text(std::span<const std::uint8_t, 32> seat_key);

// YYYYMM with the month 1 to 12 and the year 2000 to 9999.
constexpr bool check_year_month(std::uint32_t value) noexcept {
  const std::uint32_t month = value % 100;
  const std::uint32_t year = value / 100;
  return month >= 1 && month <= 12 && year >= 2000 && year <= 9999;
}

inline constexpr std::string_view kOrgSsoLinkPrefix = "vantrel-org-sso:";
inline constexpr std::size_t kOrgSsoLinkPayloadMax = 128;
inline constexpr std::size_t kOrgSsoLinkTextMax = kOrgSsoLinkPrefix.size() + kOrgSsoLinkPayloadMax;

// The prefix, then the unpadded URL-safe base64 of the versioned 16-byte id (39 characters).
std::string org_sso_link_text(const Id16& id);
// White space trimmed, the exact prefix, at most 128 characters after it, base64 and the
// versioned id record; any failure is none.
std::optional<Id16> parse_org_sso_link(std::string_view text);

// ---------------------------------------------------------------------------------------------
// The reply envelope.

enum class ReplyVariant : std::uint32_t { Ok = 0 };
VANTREL_WIRE_ENUM(ReplyVariant, Ok)

// A reply body after its version: the variant, then the record.
template <class T>
struct BillingReply {
  ReplyVariant variant = ReplyVariant::Ok;
  T body{};
  VANTREL_FIELDS(variant, body)
};

// Reads a reply body: version 0, variant 0, the record, nothing after it, the canonical check.
// Failures are the versioned reader's, unchanged.
template <class T>
std::expected<T, ProtoError> decode_billing_body(ByteView body) {
  auto reply = decode_versioned<BillingReply<T>>(body);
  if (!reply) return std::unexpected(reply.error());
  return std::move(reply->body);
}

// Writes a reply body (the service's side, and the test doubles').
template <class T>
std::expected<Bytes, ProtoError> encode_billing_body(const T& record) {
  return encode_versioned(BillingReply<T>{ReplyVariant::Ok, record});
}

// ---------------------------------------------------------------------------------------------
// Reply records.

struct SubscriptionStatus {
  SubscriptionState state = SubscriptionState::None;
  std::optional<PlanTier> plan;
  std::optional<BillingInterval> interval;
  std::uint32_t max_users = 0;
  std::uint64_t paid_until = 0;
  std::uint64_t grace_until = 0;
  std::uint64_t refundable_until = 0;
  std::uint64_t period_value = 0;  // carried unchanged
  std::uint64_t cancel_at = 0;
  VANTREL_FIELDS(state, plan, interval, max_users, paid_until, grace_until, refundable_until,
                 period_value, cancel_at)
  friend bool operator==(const SubscriptionStatus&, const SubscriptionStatus&) = default;
};

struct RenewalReply {
  std::uint64_t renews_at = 0;
  bool remind = false;
  std::optional<PlanTier> plan;
  std::optional<BillingInterval> interval;
  std::uint32_t seats = 0;
  BoundedString<16> cancel_in;
  VANTREL_FIELDS(renews_at, remind, plan, interval, seats, cancel_in)
  friend bool operator==(const RenewalReply&, const RenewalReply&) = default;
};

struct CheckoutSession {
  BoundedString<32> provider;
  BoundedString<256> session_id;
  BoundedString<512> url;
  BoundedString<256> client_secret;
  VANTREL_FIELDS(provider, session_id, url, client_secret)
  friend bool operator==(const CheckoutSession&, const CheckoutSession&) = default;
};

// The first eight fields of a price entry: the whole entry of the plain price list.
struct PlanPriceHead {
  PlanTier tier = PlanTier::Personal;
  std::optional<std::uint32_t> monthly_cents;
  std::optional<std::uint32_t> yearly_monthly_cents;
  bool per_seat = false;
  std::uint32_t min_seats = 0;
  std::uint32_t max_users = 0;
  bool quoted = false;
  bool flag = false;  // carried, not shown
  VANTREL_FIELDS(tier, monthly_cents, yearly_monthly_cents, per_seat, min_seats, max_users, quoted,
                 flag)
  friend bool operator==(const PlanPriceHead&, const PlanPriceHead&) = default;
};

// A regional price entry: the head, then the currency and the minor-unit prices.
struct PlanPriceEntry {
  PlanPriceHead head;
  Currency currency = Currency::Usd;
  std::optional<std::uint32_t> monthly_minor;
  std::optional<std::uint32_t> yearly_minor;
  bool tax_inclusive = false;
  VANTREL_FIELDS(head, currency, monthly_minor, yearly_minor, tax_inclusive)
  friend bool operator==(const PlanPriceEntry&, const PlanPriceEntry&) = default;
};

inline constexpr std::size_t kPlanPricesMax = 16;
using PlanPriceList = BoundedList<PlanPriceEntry, kPlanPricesMax>;  // "/v1/plans/regional"
using PlanList = BoundedList<PlanPriceHead, kPlanPricesMax>;        // "/v1/plans"

// "contact" when quoted, else "family", "plan" (personal) or "organization".
std::string_view plan_buy_in(const PlanPriceHead& head) noexcept;

struct SponsorshipBillingReply {
  bool charged = false;
  std::uint32_t reply_only = 0;
  std::uint32_t two_way = 0;
  std::uint64_t paid_until = 0;
  std::uint64_t grace_until = 0;
  std::uint64_t cancel_at = 0;
  VANTREL_FIELDS(charged, reply_only, two_way, paid_until, grace_until, cancel_at)
  friend bool operator==(const SponsorshipBillingReply&, const SponsorshipBillingReply&) = default;
};

inline constexpr std::size_t kSponsorshipsMax = 1024;
using SponsorshipList = BoundedList<SponsorshipEntry, kSponsorshipsMax>;

struct SeatEntry {
  Id16 id{};
  bool flag = false;
  std::uint64_t time_a = 0;
  std::uint64_t time_b = 0;
  VANTREL_FIELDS(id, flag, time_a, time_b)
  friend bool operator==(const SeatEntry&, const SeatEntry&) = default;
};

inline constexpr std::size_t kSeatsMax = 1024;

struct FamilySeatsReply {
  BoundedList<SeatEntry, kSeatsMax> seats;
  std::uint32_t count = 0;
  VANTREL_FIELDS(seats, count)
  friend bool operator==(const FamilySeatsReply&, const FamilySeatsReply&) = default;
};

struct AccountDeleteReply {
  std::uint64_t value_a = 0;
  std::uint64_t value_b = 0;
  bool flag = false;
  VANTREL_FIELDS(value_a, value_b, flag)
  friend bool operator==(const AccountDeleteReply&, const AccountDeleteReply&) = default;
};

struct PortalLink {
  BoundedString<64> code;
  std::uint64_t expires_at = 0;
  VANTREL_FIELDS(code, expires_at)
  friend bool operator==(const PortalLink&, const PortalLink&) = default;
};

struct ScimTokenReply {
  BoundedString<64> token;
  VANTREL_FIELDS(token)
  friend bool operator==(const ScimTokenReply&, const ScimTokenReply&) = default;
};

// The single sign-on join answer: an organisation invitation text.
struct SsoJoinReply {
  BoundedString<4096> invitation;
  VANTREL_FIELDS(invitation)
  friend bool operator==(const SsoJoinReply&, const SsoJoinReply&) = default;
};

inline constexpr std::uint32_t kBillingReasonMax = 20;

// The body of a refused call: the reason number 0 to 20.
struct BillingErrorReply {
  std::uint32_t reason = 0;
  VANTREL_FIELDS(reason)
  WireResult validate_wire() const {
    if (reason > kBillingReasonMax) return wire_fail(WireErrorKind::Custom);
    return {};
  }
  friend bool operator==(const BillingErrorReply&, const BillingErrorReply&) = default;
};

// ---------------------------------------------------------------------------------------------
// Request records.

struct CheckoutRequest {
  PlanTier tier = PlanTier::Personal;
  BillingInterval interval = BillingInterval::Monthly;
  std::uint32_t seats = 0;
  VANTREL_FIELDS(tier, interval, seats)
  friend bool operator==(const CheckoutRequest&, const CheckoutRequest&) = default;
};

// The seat purchase, and the seats request of the family seat calls: 49 bytes with the version.
struct SeatPurchase {
  Id16 seat_id{};
  Digest32 seat_key{};
  VANTREL_FIELDS(seat_id, seat_key)
  friend bool operator==(const SeatPurchase&, const SeatPurchase&) = default;
};

// One 32-byte value: the seat claim and the sponsor upgrade finish (33 bytes with the version).
struct ClaimRequest {
  Digest32 key{};
  VANTREL_FIELDS(key)
  friend bool operator==(const ClaimRequest&, const ClaimRequest&) = default;
};

// One 16-byte id: removal requests and the single sign-on link (17 bytes with the version).
struct IdRequest {
  Id16 id{};
  VANTREL_FIELDS(id)
  friend bool operator==(const IdRequest&, const IdRequest&) = default;
};

struct ConsentRequest {
  std::string documents_date;  // the date text of the legal documents accepted
  bool immediate_start = false;
  bool withdrawal_ack = false;
  VANTREL_FIELDS(documents_date, immediate_start, withdrawal_ack)
  friend bool operator==(const ConsentRequest&, const ConsentRequest&) = default;
};

// The portal link request ("/v1/portal/link"): the billing kind whose portal is asked for
// ("personal", "plan", "organization" or "family").
struct PortalLinkRequest {
  std::string kind;
  VANTREL_FIELDS(kind)
  friend bool operator==(const PortalLinkRequest&, const PortalLinkRequest&) = default;
};

struct SponsorshipCheckoutRequest {
  std::uint32_t reply_only = 0;  // seats of each scope
  std::uint32_t two_way = 0;
  VANTREL_FIELDS(reply_only, two_way)
  friend bool operator==(const SponsorshipCheckoutRequest&,
                         const SponsorshipCheckoutRequest&) = default;
};

// The organisation's certificate request for one sponsorship ("/v1/org/sponsorships/cert"): the
// grant its sponsor key signed, for the service to co-sign.
struct SponsorshipIssueRequest {
  Id16 sponsorship_id{};
  HybridPublicKey admin_key;
  SponsorGrant grant;
  VANTREL_FIELDS(sponsorship_id, admin_key, grant)
  friend bool operator==(const SponsorshipIssueRequest&, const SponsorshipIssueRequest&) = default;
};

// ---------------------------------------------------------------------------------------------
// Entry points: request bodies (version 0, then the record) and reply readers, compiled once in
// billing.cpp.

std::expected<Bytes, ProtoError> encode_checkout_request(const CheckoutRequest& r);
std::expected<Bytes, ProtoError> encode_consent_request(const ConsentRequest& r);
std::expected<Bytes, ProtoError> encode_portal_link_request(const PortalLinkRequest& r);
std::expected<Bytes, ProtoError> encode_id_request(const Id16& id);
std::expected<Bytes, ProtoError> encode_seats_request(const Id16& id, const Digest32& seat_key);
std::expected<Bytes, ProtoError> encode_tag0_key32(const Digest32& key);
std::expected<Bytes, ProtoError> encode_sponsorship_invite_request(const SponsorshipRequest& r);
std::expected<Bytes, ProtoError> encode_sponsorship_checkout_request(
    const SponsorshipCheckoutRequest& r);
std::expected<Bytes, ProtoError> encode_sponsorship_issue_request(const SponsorshipIssueRequest& r);
std::expected<Bytes, ProtoError> encode_sso_request(const SsoProof& proof);
std::expected<Id16, ProtoError> decode_id_request(ByteView body);

std::expected<PlanPriceList, ProtoError> decode_plans_reply(ByteView b);
std::expected<PlanList, ProtoError> decode_plan_list(ByteView b);
std::expected<CheckoutSession, ProtoError> decode_checkout_session(ByteView b);
std::expected<SubscriptionStatus, ProtoError> decode_subscription_status(ByteView b);
std::expected<AccountDeleteReply, ProtoError> decode_account_delete_reply(ByteView b);
std::expected<SponsorshipBillingReply, ProtoError> decode_sponsorship_billing_reply(ByteView b);
std::expected<RenewalReply, ProtoError> decode_renewal_reply(ByteView b);
std::expected<ScimTokenReply, ProtoError> decode_scim_token_reply(ByteView b);
std::expected<SsoUsers, ProtoError> decode_sso_users_reply(ByteView b);
std::expected<SsoSignInParams, ProtoError> decode_sso_sign_in_reply(ByteView b);
std::expected<SsoJoinReply, ProtoError> decode_sso_join_reply(ByteView b);
std::expected<AdminSignInToken, ProtoError> decode_sso_admin_reply(ByteView b);
std::expected<HybridPublicKey, ProtoError> decode_sponsor_key_reply(ByteView b);
std::expected<SponsorshipList, ProtoError> decode_sponsorships_reply(ByteView b);
std::expected<FamilySeatsReply, ProtoError> decode_family_seats_reply(ByteView b);
std::expected<PortalLink, ProtoError> decode_portal_link(ByteView b);
// The reason number of a refused call's body.
std::expected<std::uint32_t, ProtoError> decode_billing_reply(ByteView b);
// The status record the shared billing request routine reads from a refused call: the same
// record and reader.
inline constexpr auto& decode_billing_status = decode_billing_reply;

}  // namespace vantrel::proto
