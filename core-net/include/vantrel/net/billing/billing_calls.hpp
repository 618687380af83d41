#pragma once
// The calls of the billing service, one function each over `billing_call`: the account's own
// plan (subscription, checkout, cancel, refund, renewal), family and organisation seats and the
// member's seat claim, the organisation's sponsorships, its single sign-on settings and SCIM
// token, and the single sign-on sign-in settings with the enrolment and administrator answers.
// Each reply is read by its record's reader (version 0, variant 0, the record, nothing after it,
// the canonical check); a 2xx body that does not read is Invalid. A request body that cannot be
// written fails before anything is sent, as Rejected with reason 5.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/net/billing_client.hpp"
#include "vantrel/proto/billing/billing.hpp"
#include "vantrel/proto/billing/service_bodies.hpp"
#include "vantrel/proto/billing/sponsor_statement.hpp"

namespace vantrel::net {

// The reply and request records under the names the callers use.
using RenewalInfo = proto::RenewalReply;
using AccountCloseReply = proto::AccountDeleteReply;
using FamilySeats = proto::FamilySeatsReply;
using SeatClaim = proto::ClaimRequest;
using SponsorshipInvite = proto::SponsorshipRequest;
using SponsorshipBilling = proto::SponsorshipBillingReply;
using Sponsorships = proto::SponsorshipList;
using SsoSignInConfig = proto::SsoSignInParams;
using SsoAssertion = proto::SsoProof;
using ScimToken = proto::ScimTokenReply;
using SsoEnrollReply = proto::SsoJoinReply;
using SsoAdminReply = proto::AdminSignInToken;
using PlanPrice = proto::PlanPriceEntry;

inline constexpr std::string_view kSubscriptionPath = "/v1/subscription";
inline constexpr std::string_view kRenewalPath = "/v1/subscription/renewal";
inline constexpr std::string_view kCheckoutPath = "/v1/checkout";
inline constexpr std::string_view kCancelPath = "/v1/cancel";
inline constexpr std::string_view kRefundPath = "/v1/refund";
inline constexpr std::string_view kAccountClosePath = "/v1/account/close";
inline constexpr std::string_view kFamilySeatsPath = "/v1/family/seats";
inline constexpr std::string_view kFamilySeatsRemovePath = "/v1/family/seats/remove";
inline constexpr std::string_view kFamilyClaimPath = "/v1/family/claim";
inline constexpr std::string_view kFamilySeatPath = "/v1/family/seat";
inline constexpr std::string_view kOrgSponsorshipsPath = "/v1/org/sponsorships";
inline constexpr std::string_view kOrgSponsorshipsRemovePath = "/v1/org/sponsorships/remove";
inline constexpr std::string_view kOrgSponsorshipsCheckoutPath = "/v1/org/sponsorships/checkout";
inline constexpr std::string_view kOrgSponsorshipsBillingPath = "/v1/org/sponsorships/billing";
inline constexpr std::string_view kOrgSponsorshipsCancelPath = "/v1/org/sponsorships/cancel";
inline constexpr std::string_view kOrgSponsorshipsCertPath = "/v1/org/sponsorships/cert";
inline constexpr std::string_view kSponsorCertPath = "/v1/sponsor/cert";
inline constexpr std::string_view kSponsorUpgradePath = "/v1/sponsor/upgrade";
inline constexpr std::string_view kPortalLinkPath = "/v1/portal/link";
inline constexpr std::string_view kOrgSsoPath = "/v1/org/sso";
inline constexpr std::string_view kOrgSsoUsersPath = "/v1/org/sso/users";
inline constexpr std::string_view kOrgScimTokenPath = "/v1/org/scim/token";
inline constexpr std::string_view kSsoPathPrefix = "/v1/sso/";
inline constexpr std::string_view kPlansRegionalPath = "/v1/plans/regional";
inline constexpr std::string_view kPlansPath = "/v1/plans";

// The reason a request body that cannot be written is reported with (server_rejected).
inline constexpr std::uint8_t kBillingEncodeReason = 5;

// `path`, with "?region=XX" when the trimmed region is exactly two ASCII letters (upper-cased);
// anything else (none, one or three letters, digits, non-ASCII) leaves the path as it is.
std::string region_query(std::string_view path, std::optional<std::string_view> region);

// The 32 lower-case hexadecimal digits of a 16-byte id, two per byte in order.
std::string id16_hex_string(const proto::Id16& id);

// BLAKE3 derive_key "vantrel/v1/family-seat" over the invitation secret: what the inviting side
// registers and the joining side claims with. The secret itself never reaches the service.
proto::Digest32 family_seat_digest(const crypto::Key32& invitation_secret);

// The price list: GET "/v1/plans/regional" with the region query and no authorisation. When
// that answers Status 404 (no regional prices; a 404 carrying a refusal record is Rejected and
// returned), GET "/v1/plans" and convert its entries: the shared fields copied, monthly_minor the
// monthly cents, yearly_minor twelve times the yearly monthly cents (saturating), no tax, usd.
Task<std::expected<std::vector<PlanPrice>, BillingError>> plan_prices_call(
    BillingClient client, std::optional<std::string> region);
// One entry of the older list brought to the regional form.
PlanPrice plan_price_from_head(const proto::PlanPriceHead& head);

// Own plan.
// GET "/v1/subscription" with the payer's Bearer secret.
Task<std::expected<proto::SubscriptionStatus, BillingError>> subscription_call(BillingClient client,
                                                                               BillingAuth payer);
// The same for an organisation, presenting its billing key.
Task<std::expected<proto::SubscriptionStatus, BillingError>> subscription_call_v2(
    BillingClient client, crypto::Key32 org_key);
// POST "/v1/checkout" with the region query and the checkout request.
Task<std::expected<proto::CheckoutSession, BillingError>> checkout_session(
    BillingClient client, BillingAuth payer, proto::CheckoutRequest request,
    std::optional<std::string> region);
// POST "/v1/cancel" and "/v1/refund" without a body: the new subscription status.
Task<std::expected<proto::SubscriptionStatus, BillingError>> cancel_call(BillingClient client,
                                                                         BillingAuth payer);
Task<std::expected<proto::SubscriptionStatus, BillingError>> refund_call(BillingClient client,
                                                                         BillingAuth payer);
// GET "/v1/subscription/renewal" with the plan billing secret.
Task<std::expected<RenewalInfo, BillingError>> renewal_call(BillingClient client,
                                                            BillingAuth payer);
// POST "/v1/portal/link" as the payer of `request.kind`: the portal's one-time sign-in code.
Task<std::expected<proto::PortalLink, BillingError>> portal_link_call(
    BillingClient client, BillingAuth payer, proto::PortalLinkRequest request);
// POST "/v1/account/close" with the plan billing secret.
Task<std::expected<AccountCloseReply, BillingError>> account_close_call(BillingClient client,
                                                                        BillingAuth payer);

// Family and organisation seats (Bearer: the family id or the organisation billing key).
// POST "/v1/family/seats": registers the seat of one invitation entry.
Task<std::expected<FamilySeats, BillingError>> family_seats_call(BillingClient client,
                                                                 BillingAuth payer,
                                                                 proto::Id16 seat_id,
                                                                 crypto::Key32 invitation_secret);
// GET "/v1/family/seats": the seat list.
Task<std::expected<FamilySeats, BillingError>> family_seats_call_v2(BillingClient client,
                                                                    BillingAuth payer);
// POST "/v1/family/seats/remove" of one seat id.
Task<std::expected<FamilySeats, BillingError>> family_seat_remove_call(BillingClient client,
                                                                       BillingAuth payer,
                                                                       proto::Id16 seat_id);
// POST "/v1/family/claim" as "Seat" `seat_token`, the body only the derived seat digest.
Task<std::expected<proto::SubscriptionStatus, BillingError>> family_claim_call(
    BillingClient client, crypto::Key32 seat_token, crypto::Key32 invitation_secret);
// GET "/v1/family/seat" as "Seat" `seat_token`: the member's seat refresh.
Task<std::expected<proto::SubscriptionStatus, BillingError>> family_seat_call(
    BillingClient client, crypto::Key32 seat_token);

// The organisation's sponsorships (Bearer: the organisation's sponsorship key).
Task<std::expected<Sponsorships, BillingError>> sponsorships_call(BillingClient client,
                                                                  crypto::Key32 org_key);
Task<std::expected<Sponsorships, BillingError>> sponsorship_invite_call(BillingClient client,
                                                                        crypto::Key32 org_key,
                                                                        SponsorshipInvite invite);
Task<std::expected<Sponsorships, BillingError>> sponsorship_remove_call(BillingClient client,
                                                                        crypto::Key32 org_key,
                                                                        proto::Id16 id);
Task<std::expected<proto::CheckoutSession, BillingError>> sponsorship_checkout_call(
    BillingClient client, crypto::Key32 org_key, proto::SponsorshipCheckoutRequest request,
    std::optional<std::string> region);
// POST ".../cert": the grant the organisation signed, answered co-signed by the service.
Task<std::expected<proto::SponsorGrant, BillingError>> sponsorship_cert_call(
    BillingClient client, crypto::Key32 org_key, proto::SponsorshipIssueRequest request);
// POST "/v1/sponsor/cert" as "Seat" `seat_token`: the sponsored account's grant, renewed.
Task<std::expected<proto::SponsorGrant, BillingError>> sponsor_cert_call(
    BillingClient client, crypto::Key32 seat_token, proto::SponsorCertRequest request);
// POST "/v1/sponsor/upgrade" with the account's own plan secret as Bearer, the body version 0 and
// `subject`: the service's upgrade statement, read, not yet checked.
Task<std::expected<proto::SponsorUpgrade, BillingError>> sponsor_upgrade_call(
    BillingClient client, crypto::Key32 payer, proto::Digest32 subject);
// GET ".../billing" and POST ".../cancel".
Task<std::expected<SponsorshipBilling, BillingError>> sponsorship_billing_call(
    BillingClient client, crypto::Key32 org_key);
Task<std::expected<SponsorshipBilling, BillingError>> sponsorship_cancel_call(
    BillingClient client, crypto::Key32 org_key);

// Single sign-on, organisation side (Bearer: the organisation key).
// GET "/v1/org/sso", or PUT it with a new configuration when `update` is given; both answer the
// organisation's single-sign-on state.
Task<std::expected<proto::SsoConfigReply, BillingError>> sso_config_call(
    BillingClient client, crypto::Key32 org_key,
    std::optional<proto::SsoConfigRequest> update = std::nullopt);
Task<std::expected<proto::SsoUsers, BillingError>> sso_users_call(BillingClient client,
                                                                  crypto::Key32 org_key);
Task<std::expected<ScimToken, BillingError>> scim_token_call(BillingClient client,
                                                             crypto::Key32 org_key);

// Single sign-on, member side (no Authorization), under "/v1/sso/" + the id's 32 hex digits.
Task<std::expected<SsoSignInConfig, BillingError>> sso_sign_in_config_call(BillingClient client,
                                                                           proto::Id16 sso_id);
Task<std::expected<SsoEnrollReply, BillingError>> sso_enroll_call(BillingClient client,
                                                                  proto::Id16 sso_id,
                                                                  SsoAssertion assertion);
Task<std::expected<SsoAdminReply, BillingError>> sso_admin_call(BillingClient client,
                                                                proto::Id16 sso_id,
                                                                SsoAssertion assertion);

}  // namespace vantrel::net
