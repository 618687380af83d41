/*
 * Turns each billing operation into an HTTP exchange: a path, an optional encoded body and a
 * credential go in, and a decoded record or a BillingError comes out. Every operation but the plan
 * list runs through call_read, which awaits billing_call and decodes the 2xx body; those that send
 * a body first pass a check that it could be encoded. The plan list drives billing_call itself
 * because it may have to ask twice. Nothing is remembered here between calls: clients, credentials
 * and bodies are taken by value and handed on to the coroutine that uses them.
 */
#include "vantrel/net/billing/billing_calls.hpp"

#include <algorithm>
#include <limits>

#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::net {
namespace {

// Transport, status, encoding and decoding failures all share the error side, so a caller has a
// single place to look.
template <class T>
using Reply = std::expected<T, BillingError>;

// The fields are kind, reason and status. Both zeros are deliberate: a 2xx body that does not
// decode has no service reason to report, and its status was a success.
BillingError invalid() { return BillingError{BillingError::Kind::Invalid, 0, 0}; }
// A body that cannot be encoded is reported as Rejected, with a local reason where the service's
// own reason would stand. A caller that handles Rejected therefore meets it on the same branch,
// although no request was made.
BillingError unwritable() {
  return BillingError{BillingError::Kind::Rejected, kBillingEncodeReason, 0};
}

// One call and the reading of its 2xx body.
template <class T, class Read>
Task<Reply<T>> call_read(BillingClient client, const char* method, std::string path,
                         std::optional<proto::Bytes> body, BillingAuth auth, Read read) {
  // `method` is held in this coroutine as a bare pointer until it becomes a string here, so it
  // must outlive the start of the task. The callers in this file pass string literals, which do.
  auto answer = co_await billing_call(std::move(client), method, std::move(path), std::move(body),
                                      std::move(auth));
  // The error passes through unchanged, so the kinds billing_call chose reach the caller as they
  // are; plan_prices_call and others can tell Status from Unreachable.
  if (!answer) co_return Reply<T>(std::unexpected(answer.error()));
  // The view points into `answer`, which stays in this frame until the coroutine ends, and the
  // reader runs to its end without suspending.
  auto record = read(proto::ByteView(*answer));
  // Whatever detail the decoder gives is dropped: the caller learns only that the answer was
  // Invalid.
  if (!record) co_return Reply<T>(std::unexpected(invalid()));
  co_return Reply<T>(std::move(*record));
}

// The same with a request body that must be written first; nothing is sent when it cannot be.
template <class T, class Read>
Task<Reply<T>> call_with_body(BillingClient client, const char* method, std::string path,
                              std::expected<proto::Bytes, proto::ProtoError> body, BillingAuth auth,
                              Read read) {
  // This comes before any traffic, the readiness probe included, because billing_call is what
  // sends the probe.
  if (!body) co_return Reply<T>(std::unexpected(unwritable()));
  // The bytes arrive as an engaged optional, so billing_call attaches them with the billing media
  // type, even if the encoding were empty.
  co_return co_await call_read<T>(std::move(client), method, std::move(path), std::move(*body),
                                  std::move(auth), read);
}

// These readers are shared by the calls that answer with the same record. They capture nothing, so
// the coroutines can take them by value without depending on anything a caller owns.
const auto read_status = [](proto::ByteView b) { return proto::decode_subscription_status(b); };
const auto read_seats = [](proto::ByteView b) { return proto::decode_family_seats_reply(b); };
const auto read_checkout = [](proto::ByteView b) { return proto::decode_checkout_session(b); };
const auto read_sponsorships = [](proto::ByteView b) {
  return proto::decode_sponsorships_reply(b);
};
const auto read_grant = [](proto::ByteView b) {
  return proto::decode_billing_body<proto::SponsorGrant>(b);
};
const auto read_sponsorship_billing = [](proto::ByteView b) {
  return proto::decode_sponsorship_billing_reply(b);
};

// The 16 bytes of the id become 32 hex digits, which need no escaping in a URL. The suffix is
// appended as it stands, so it must bring its own leading slash; an empty one addresses the id
// itself.
std::string sso_path(const proto::Id16& id, std::string_view suffix) {
  std::string path(kSsoPathPrefix);
  path += id16_hex_string(id);
  path += suffix;
  return path;
}

}  // namespace

// A region that is not two ASCII letters after trimming is left out instead of failing the call.
// Thus " de " and "DE" both add "?region=DE", while "deu", "d1" and "" leave the path as it was.
// The path must not carry a query of its own, since "?" is added unconditionally.
std::string region_query(std::string_view path, std::optional<std::string_view> region) {
  std::string out(path);
  if (!region) return out;
  const std::string_view trimmed = proto::trim_white_space(*region);
  // Explicit ranges keep the test independent of the locale. A single accented letter that takes
  // two bytes in UTF-8 has the right size but fails here, as neither byte lies in a range.
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // The size is tested first, so the two index reads happen only when both characters exist.
  if (trimmed.size() != 2 || !letter(trimmed[0]) || !letter(trimmed[1])) return out;
  out += "?region=";
  // Only lower-case letters are shifted: 'd' is 100, and 100 - 97 + 65 gives 68, which is 'D'.
  for (char c : trimmed) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

std::string id16_hex_string(const proto::Id16& id) { return proto::id16_to_hex(id); }

// Inviting and claiming both derive through this function, so the same secret gives the same 32
// bytes on either side. The context string is part of the result: changing it would give a
// different digest for an invitation already handed out.
proto::Digest32 family_seat_digest(const crypto::Key32& invitation_secret) {
  const crypto::Key32 derived =
      crypto::blake3_derive_key("vantrel/v1/family-seat", invitation_secret.view());
  proto::Digest32 out{};
  std::copy(derived.view().begin(), derived.view().end(), out.begin());
  return out;
}

// Lifts an entry of the older plan list into the record that the regional list yields, so callers
// of plan_prices_call see one type. Without a yearly price, yearly_minor keeps its default.
PlanPrice plan_price_from_head(const proto::PlanPriceHead& head) {
  PlanPrice price;
  price.head = head;
  price.monthly_minor = head.monthly_cents;
  if (head.yearly_monthly_cents) {
    // The older list gives the yearly plan as a price per month, so 400 becomes 4,800 a year. The
    // product is formed in 64 bits and then capped: 400,000,000 would give 4,800,000,000, which is
    // above the 32-bit limit and is stored as 4,294,967,295 instead of wrapping.
    const std::uint64_t yearly = std::uint64_t{*head.yearly_monthly_cents} * 12;
    price.yearly_minor = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(yearly, std::numeric_limits<std::uint32_t>::max()));
  }
  // Tax treatment and currency are not read from the head but fixed here: amounts from the older
  // list count as US cents with tax not included.
  price.tax_inclusive = false;
  price.currency = proto::Currency::Usd;
  return price;
}

// Asks for the regional list first and turns to the older list only if the service does not know
// that path. A regional list that arrives but does not decode ends the call as Invalid, without
// trying the older one.
Task<Reply<std::vector<PlanPrice>>> plan_prices_call(BillingClient client,
                                                     std::optional<std::string> region) {
  using R = Reply<std::vector<PlanPrice>>;
  // The client is copied here, not moved, because the fallback below needs it again.
  auto regional = co_await billing_call(client, "GET", region_query(kPlansRegionalPath, region),
                                        std::nullopt, BillingAuth::none());
  if (regional) {
    auto list = proto::decode_plans_reply(*regional);
    if (!list) co_return R(std::unexpected(invalid()));
    co_return R(std::move(*list).into_vector());
  }
  const BillingError& e = regional.error();
  // Status means a non-2xx answer whose body was not a readable billing error. So a bare 404 leads
  // on to the older list, while a 404 carrying a billing reason comes back as Rejected and is
  // final, as are a 500 and Unreachable.
  if (e.kind != BillingError::Kind::Status || e.status != 404) co_return R(std::unexpected(e));
  // No region is sent on this path, so a caller who named one gets the same older list as
  // everybody else.
  auto older = co_await billing_call(std::move(client), "GET", std::string(kPlansPath),
                                     std::nullopt, BillingAuth::none());
  if (!older) co_return R(std::unexpected(older.error()));
  // The list's own bound (16 entries) refuses a longer list.
  auto heads = proto::decode_plan_list(*older);
  if (!heads) co_return R(std::unexpected(invalid()));
  std::vector<PlanPrice> prices;
  prices.reserve(heads->items().size());
  for (const auto& head : heads->items()) prices.push_back(plan_price_from_head(head));
  co_return R(std::move(prices));
}

// Not a coroutine itself: it returns the task of call_read, which holds its arguments by value, so
// nothing refers to this function's parameters after it returns. Most calls below are built the
// same way.
Task<Reply<proto::SubscriptionStatus>> subscription_call(BillingClient client, BillingAuth payer) {
  return call_read<proto::SubscriptionStatus>(std::move(client), "GET",
                                              std::string(kSubscriptionPath), std::nullopt,
                                              std::move(payer), read_status);
}

// The same request as subscription_call, with the organisation's key sent as the bearer
// credential.
Task<Reply<proto::SubscriptionStatus>> subscription_call_v2(BillingClient client,
                                                            crypto::Key32 org_key) {
  return subscription_call(std::move(client), BillingAuth::bearer(org_key));
}

// The request is encoded as soon as this function is called, but an encoding failure shows only in
// the task's result. An unusable region does not stop the checkout; region_query just omits it.
Task<Reply<proto::CheckoutSession>> checkout_session(BillingClient client, BillingAuth payer,
                                                     proto::CheckoutRequest request,
                                                     std::optional<std::string> region) {
  return call_with_body<proto::CheckoutSession>(
      std::move(client), "POST", region_query(kCheckoutPath, region),
      proto::encode_checkout_request(request), std::move(payer), read_checkout);
}

// A POST without a body, so no content type is set either. It answers with the record that
// subscription_call reads, which lets one handler serve both.
Task<Reply<proto::SubscriptionStatus>> cancel_call(BillingClient client, BillingAuth payer) {
  return call_read<proto::SubscriptionStatus>(std::move(client), "POST", std::string(kCancelPath),
                                              std::nullopt, std::move(payer), read_status);
}

// Differs from cancel_call in the path alone, so the path constant is all that separates a refund
// from a cancellation.
Task<Reply<proto::SubscriptionStatus>> refund_call(BillingClient client, BillingAuth payer) {
  return call_read<proto::SubscriptionStatus>(std::move(client), "POST", std::string(kRefundPath),
                                              std::nullopt, std::move(payer), read_status);
}

Task<Reply<RenewalInfo>> renewal_call(BillingClient client, BillingAuth payer) {
  return call_read<RenewalInfo>(std::move(client), "GET", std::string(kRenewalPath), std::nullopt,
                                std::move(payer),
                                [](proto::ByteView b) { return proto::decode_renewal_reply(b); });
}

// The request has no body: the credential alone says which account is to be closed, so the right
// payer must be passed.
Task<Reply<AccountCloseReply>> account_close_call(BillingClient client, BillingAuth payer) {
  return call_read<AccountCloseReply>(
      std::move(client), "POST", std::string(kAccountClosePath), std::nullopt, std::move(payer),
      [](proto::ByteView b) { return proto::decode_account_delete_reply(b); });
}

Task<Reply<FamilySeats>> family_seats_call(BillingClient client, BillingAuth payer,
                                           proto::Id16 seat_id, crypto::Key32 invitation_secret) {
  // The digest must be taken before the secret is cleared, or it would be computed from a wiped
  // key. Only the digest travels; the clear covers this function's parameter, and a copy held by
  // the caller remains the caller's to wipe.
  const proto::Digest32 digest = family_seat_digest(invitation_secret);
  invitation_secret.clear();
  return call_with_body<FamilySeats>(std::move(client), "POST", std::string(kFamilySeatsPath),
                                     proto::encode_seats_request(seat_id, digest), std::move(payer),
                                     read_seats);
}

// Reads the seats with a GET on the path to which family_seats_call posts; the method alone tells
// the two apart.
Task<Reply<FamilySeats>> family_seats_call_v2(BillingClient client, BillingAuth payer) {
  return call_read<FamilySeats>(std::move(client), "GET", std::string(kFamilySeatsPath),
                                std::nullopt, std::move(payer), read_seats);
}

// The id travels in the body of a POST to a path of its own. The answer is the same seats record
// that adding and listing give.
Task<Reply<FamilySeats>> family_seat_remove_call(BillingClient client, BillingAuth payer,
                                                 proto::Id16 seat_id) {
  return call_with_body<FamilySeats>(std::move(client), "POST", std::string(kFamilySeatsRemovePath),
                                     proto::encode_id_request(seat_id), std::move(payer),
                                     read_seats);
}

// The claimant authenticates with the seat token under the Seat scheme, not with a payer's
// credential. The invitation secret appears only as its digest, which equals the one
// family_seats_call sent for the same secret.
Task<Reply<proto::SubscriptionStatus>> family_claim_call(BillingClient client,
                                                         crypto::Key32 seat_token,
                                                         crypto::Key32 invitation_secret) {
  const proto::Digest32 digest = family_seat_digest(invitation_secret);
  invitation_secret.clear();
  return call_with_body<proto::SubscriptionStatus>(
      std::move(client), "POST", std::string(kFamilyClaimPath), proto::encode_tag0_key32(digest),
      BillingAuth::seat(seat_token), read_status);
}

Task<Reply<proto::SubscriptionStatus>> family_seat_call(BillingClient client,
                                                        crypto::Key32 seat_token) {
  return call_read<proto::SubscriptionStatus>(std::move(client), "GET",
                                              std::string(kFamilySeatPath), std::nullopt,
                                              BillingAuth::seat(seat_token), read_status);
}

Task<Reply<Sponsorships>> sponsorships_call(BillingClient client, crypto::Key32 org_key) {
  return call_read<Sponsorships>(std::move(client), "GET", std::string(kOrgSponsorshipsPath),
                                 std::nullopt, BillingAuth::bearer(org_key), read_sponsorships);
}

// Listing, inviting and removing all answer with the Sponsorships record. This one shares its path
// with the listing and differs by method and body.
Task<Reply<Sponsorships>> sponsorship_invite_call(BillingClient client, crypto::Key32 org_key,
                                                  SponsorshipInvite invite) {
  return call_with_body<Sponsorships>(std::move(client), "POST", std::string(kOrgSponsorshipsPath),
                                      proto::encode_sponsorship_invite_request(invite),
                                      BillingAuth::bearer(org_key), read_sponsorships);
}

Task<Reply<Sponsorships>> sponsorship_remove_call(BillingClient client, crypto::Key32 org_key,
                                                  proto::Id16 id) {
  return call_with_body<Sponsorships>(
      std::move(client), "POST", std::string(kOrgSponsorshipsRemovePath),
      proto::encode_id_request(id), BillingAuth::bearer(org_key), read_sponsorships);
}

// Issued under the organisation's key; sponsor_cert_call below reads the same SponsorGrant but
// authenticates with a seat token and uses another path.
Task<Reply<proto::SponsorGrant>> sponsorship_cert_call(BillingClient client, crypto::Key32 org_key,
                                                       proto::SponsorshipIssueRequest request) {
  return call_with_body<proto::SponsorGrant>(
      std::move(client), "POST", std::string(kOrgSponsorshipsCertPath),
      proto::encode_sponsorship_issue_request(request), BillingAuth::bearer(org_key), read_grant);
}

Task<Reply<proto::SponsorGrant>> sponsor_cert_call(BillingClient client, crypto::Key32 seat_token,
                                                   proto::SponsorCertRequest request) {
  // The check that call_with_body makes is done in place here: a request that yields no body ends
  // as Rejected with the local encoding reason, before any traffic.
  auto body = proto::sponsor_cert_request_body(request);
  if (!body) co_return Reply<proto::SponsorGrant>(std::unexpected(unwritable()));
  co_return co_await call_read<proto::SponsorGrant>(std::move(client), "POST",
                                                    std::string(kSponsorCertPath), std::move(*body),
                                                    BillingAuth::seat(seat_token), read_grant);
}

Task<Reply<proto::PortalLink>> portal_link_call(BillingClient client, BillingAuth payer,
                                                proto::PortalLinkRequest request) {
  return call_with_body<proto::PortalLink>(
      std::move(client), "POST", std::string(kPortalLinkPath),
      proto::encode_portal_link_request(request), std::move(payer),
      [](proto::ByteView b) { return proto::decode_portal_link(b); });
}

// The subject is written with the same 32-byte encoder as the digest in family_claim_call, so a
// change to that encoder alters both requests.
Task<Reply<proto::SponsorUpgrade>> sponsor_upgrade_call(BillingClient client, crypto::Key32 payer,
                                                        proto::Digest32 subject) {
  return call_with_body<proto::SponsorUpgrade>(
      std::move(client), "POST", std::string(kSponsorUpgradePath),
      proto::encode_tag0_key32(subject), BillingAuth::bearer(payer),
      [](proto::ByteView b) { return proto::decode_billing_body<proto::SponsorUpgrade>(b); });
}

// The region follows the rule of checkout_session: two letters are sent in upper case, anything
// else is omitted.
Task<Reply<proto::CheckoutSession>> sponsorship_checkout_call(
    BillingClient client, crypto::Key32 org_key, proto::SponsorshipCheckoutRequest request,
    std::optional<std::string> region) {
  return call_with_body<proto::CheckoutSession>(std::move(client), "POST",
                                                region_query(kOrgSponsorshipsCheckoutPath, region),
                                                proto::encode_sponsorship_checkout_request(request),
                                                BillingAuth::bearer(org_key), read_checkout);
}

Task<Reply<SponsorshipBilling>> sponsorship_billing_call(BillingClient client,
                                                         crypto::Key32 org_key) {
  return call_read<SponsorshipBilling>(std::move(client), "GET",
                                       std::string(kOrgSponsorshipsBillingPath), std::nullopt,
                                       BillingAuth::bearer(org_key), read_sponsorship_billing);
}

// Answers with the record that sponsorship_billing_call reads, so the state after cancelling comes
// from the same decoder.
Task<Reply<SponsorshipBilling>> sponsorship_cancel_call(BillingClient client,
                                                        crypto::Key32 org_key) {
  return call_read<SponsorshipBilling>(std::move(client), "POST",
                                       std::string(kOrgSponsorshipsCancelPath), std::nullopt,
                                       BillingAuth::bearer(org_key), read_sponsorship_billing);
}

// Reads the configuration when no update is given and writes it otherwise. Both ways decode the
// same reply, so the caller handles one result type.
Task<Reply<proto::SsoConfigReply>> sso_config_call(BillingClient client, crypto::Key32 org_key,
                                                   std::optional<proto::SsoConfigRequest> update) {
  const auto read = [](proto::ByteView b) { return proto::read_sso_config_reply(b); };
  if (!update) {
    co_return co_await call_read<proto::SsoConfigReply>(std::move(client), "GET",
                                                        std::string(kOrgSsoPath), std::nullopt,
                                                        BillingAuth::bearer(org_key), read);
  }
  // A PUT is sent only once its body exists; an update that cannot be written leaves the service
  // untouched.
  auto body = proto::sso_config_request_body(*update);
  if (!body) co_return Reply<proto::SsoConfigReply>(std::unexpected(unwritable()));
  co_return co_await call_read<proto::SsoConfigReply>(std::move(client), "PUT",
                                                      std::string(kOrgSsoPath), std::move(*body),
                                                      BillingAuth::bearer(org_key), read);
}

Task<Reply<proto::SsoUsers>> sso_users_call(BillingClient client, crypto::Key32 org_key) {
  return call_read<proto::SsoUsers>(
      std::move(client), "GET", std::string(kOrgSsoUsersPath), std::nullopt,
      BillingAuth::bearer(org_key),
      [](proto::ByteView b) { return proto::decode_sso_users_reply(b); });
}

Task<Reply<ScimToken>> scim_token_call(BillingClient client, crypto::Key32 org_key) {
  return call_read<ScimToken>(std::move(client), "POST", std::string(kOrgScimTokenPath),
                              std::nullopt, BillingAuth::bearer(org_key),
                              [](proto::ByteView b) { return proto::decode_scim_token_reply(b); });
}

// Written as a coroutine like its neighbours: GCC 12 at -O1 (the thread-checker tree) takes the
// empty body's temporary for uninitialized when a plain function destroys it around the call.
Task<Reply<SsoSignInConfig>> sso_sign_in_config_call(BillingClient client, proto::Id16 sso_id) {
  // No Authorization header is sent; the id in the path is all that singles out the configuration
  // asked for.
  co_return co_await call_read<SsoSignInConfig>(
      std::move(client), "GET", sso_path(sso_id, ""), std::nullopt, BillingAuth::none(),
      [](proto::ByteView b) { return proto::decode_sso_sign_in_reply(b); });
}

// The assertion in the body is the only proof offered, as the call has no token parameter and
// sends no Authorization header.
Task<Reply<SsoEnrollReply>> sso_enroll_call(BillingClient client, proto::Id16 sso_id,
                                            SsoAssertion assertion) {
  return call_with_body<SsoEnrollReply>(
      std::move(client), "POST", sso_path(sso_id, "/enroll"), proto::encode_sso_request(assertion),
      BillingAuth::none(), [](proto::ByteView b) { return proto::decode_sso_join_reply(b); });
}

// Sends the same encoded assertion as sso_enroll_call, but the "/admin" suffix brings a different
// reply, so path and decoder must be changed together.
Task<Reply<SsoAdminReply>> sso_admin_call(BillingClient client, proto::Id16 sso_id,
                                          SsoAssertion assertion) {
  return call_with_body<SsoAdminReply>(
      std::move(client), "POST", sso_path(sso_id, "/admin"), proto::encode_sso_request(assertion),
      BillingAuth::none(), [](proto::ByteView b) { return proto::decode_sso_admin_reply(b); });
}

}  // namespace vantrel::net
