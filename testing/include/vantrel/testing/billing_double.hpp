#pragma once
// A billing service for tests on the HTTP test server (127.0.0.1, a free port), built from the
// client's own codecs. It serves "/readyz" and every path the client calls: prices by region
// ("/v1/plans/regional", the older "/v1/plans"), the subscription, checkout, cancel, refund and
// renewal, the account close, family and organisation seats with the member's claim and seat,
// the organisation's sponsorships, its single sign-on settings, users and SCIM token, the sponsor
// key, and the sign-in settings "/v1/sso/<id>" with "/enroll" and "/admin".
//
// Every path first answers from its script of replies (each used once, in order); afterwards the
// double answers from its state: subscriptions kept per Authorization, seats per payer with a
// seat limit (reason 3 when full), claims matched by seat digest (an unknown digest reason 7, a
// second claim of one seat reason 8), sponsorships per organisation (an invite's seat claimed at
// "/v1/family/claim" by its digest marks the entry claimed) and single sign-on settings.
// Every call but the readiness probe is logged in order.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/proto/billing/billing.hpp"
#include "vantrel/proto/billing/service_bodies.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/testing/http_test_server.hpp"

namespace vantrel::testing {

inline constexpr std::string_view kBillingClosePath = "/v1/account/close";
inline constexpr std::string_view kBillingSeatReleasePath = "/v1/family/seat/release";
inline constexpr std::string_view kBillingSponsorKeyPath = "/v1/sponsor/key";
// The test payment page of a checkout: this prefix and the session's 32 hexadecimal digits.
inline constexpr std::string_view kBillingTestPagePath = "/mock/checkout/";

// The refusal reasons the stateful double answers with.
inline constexpr std::uint32_t kBillingSeatsFull = 3;
inline constexpr std::uint32_t kBillingUnknown = 5;
inline constexpr std::uint32_t kBillingNoSuchSeat = 7;
inline constexpr std::uint32_t kBillingSeatTaken = 8;
inline constexpr std::uint32_t kBillingBadRequest = 9;
inline constexpr std::uint32_t kBillingSsoRefused = 1;
inline constexpr std::uint32_t kBillingNotProvisioned = 14;

class BillingDouble {
 public:
  BillingDouble();
  ~BillingDouble();

  std::string base_url() const { return server_->base_url(); }
  HttpTestServer& server() { return *server_; }

  // The next answers of a path (without its query; "/readyz" too), used once each in order.
  void script(const std::string& path, std::vector<TestReply> replies);
  // The key "/v1/sponsor/key" serves (none: refused with 404 and reason 5).
  void set_sponsor_key(std::optional<proto::HybridPublicKey> key);
  // The service's sponsor key, which also serves its public half: it co-signs the grants posted
  // to "/v1/org/sponsorships/cert" (a sponsorship of the bearer's; the entry becomes active) and
  // "/v1/sponsor/cert" (the sponsorship the "Seat" claimed, while not removed) for 30 days from
  // `now`. Without one both answer 503. It also signs, stamped `now`, the upgrade statement of
  // "/v1/sponsor/upgrade" for a bearer whose own plan is active (else reason 4), the body naming
  // the BLAKE3 hash of the seat token that claimed a sponsorship (that seat then shows upgraded).
  void set_sponsor_signer(std::shared_ptr<const crypto::IdentityKey> key, std::uint64_t now);
  // The regional price list (none: "/v1/plans/regional" answers 404 with an empty body) and the
  // older list "/v1/plans" (none: 404 and reason 5). Both empty lists at first.
  void set_regional_prices(std::optional<proto::PlanPriceList> prices);
  void set_plan_list(std::optional<proto::PlanList> plans);
  // The subscription a payer's Authorization value sees (default: state none).
  void set_subscription(const std::string& authorization, proto::SubscriptionStatus status);
  std::optional<proto::SubscriptionStatus> subscription(const std::string& authorization) const;
  // Where a plan's checkout is paid. Every checkout (of a plan, "/v1/checkout", and of sponsored
  // seats) answers the test provider "mock" with its test page "/mock/checkout/<32 hex digits>"
  // in the address field; the page (GET, no Authorization) names what is bought and holds a
  // "Pay" form posting to "<page>/pay", which answers 303 to the billing return link
  // "vantrel://billing/return?session_id=<id>". By default the checkout itself is taken as paid
  // (the subscription active at once); with `on` the plan stays as it was until its page is paid,
  // and then runs for its interval from that time (refundable for 14 days).
  void set_paid_on_test_page(bool on);
  // The number of seats each payer may register (default 5).
  void set_seat_limit(std::size_t limit);
  // The sign-in settings of "/v1/sso/<32 hex digits>" and the answers of its "/enroll" and
  // "/admin" (none: 404 and reason 5).
  void set_sso_sign_in(const std::string& id_hex, proto::SsoSignInParams params);
  void set_sso_enroll_answer(std::optional<std::string> invitation);
  // The expiry "/admin" answers (Unix seconds); unset, a number counting up from 1.
  void set_sso_admin_expiry(std::optional<std::uint64_t> expires_at);
  void set_sso_users(proto::SsoUsers users);
  // The organisation single-sign-on state an Authorization value sees at "/v1/org/sso": nothing
  // configured at first; a PUT stores the configuration and, the first time, gives the join
  // link's id; a SCIM token issued for it sets the token flag. `set_sso_config` replaces it.
  void set_sso_config(const std::string& authorization, proto::SsoConfigReply state);
  std::optional<proto::SsoConfigReply> sso_config(const std::string& authorization) const;
  // The organisation key the single-sign-on paths ("/v1/org/sso", its "/users", and
  // "/v1/org/scim/token") check the bearer of: another one, or none, is refused with 401 and
  // changes nothing. While none is given (the default, and after `std::nullopt`) any bearer is
  // taken as an organisation of its own.
  void set_org_key(std::optional<proto::ByteView> key);
  // The single sign-on exchange behind "/enroll" and "/admin": given the id's hex and the posted
  // answer, the identity the provider vouches for (the code redeemed at its token endpoint, or
  // the SAML signature checked), or none (refused with reason 1). A SAML answer is taken once; a
  // second post of it is refused the same way. Without one, any well-formed answer is taken.
  using SsoExchange =
      std::function<std::optional<std::string>(const std::string&, const proto::SsoProof&)>;
  void set_sso_exchange(SsoExchange exchange);
  // The organisations' own identity providers. For an id that `set_sso_sign_in` does not name,
  // "/v1/sso/<id>" answers from the configuration stored at "/v1/org/sso" whose join link has
  // that id: its provider, its loopback port and the authorization address `address` gives for
  // it (none: reason 5); "/admin" then answers the user `vouch` gives for the posted answer
  // (none: reason 1) until an hour from now (or the expiry of `set_sso_admin_expiry`), and
  // "/enroll" the invitation of `set_sso_enroll_answer` once vouched.
  // Without them such an id is unknown (404 and reason 5).
  struct SsoProviders {
    std::function<std::optional<std::string>(const proto::IdpConfig&)> address;
    std::function<std::optional<std::string>(const proto::IdpConfig&, const proto::SsoProof&)>
        vouch;
  };
  void set_sso_providers(SsoProviders providers);

  struct Seat {
    proto::Id16 id{};
    proto::Digest32 digest{};
    std::optional<std::string> claimed_by;  // the claiming "Seat ..." Authorization
  };
  std::vector<Seat> seats(const std::string& payer) const;

  struct Call {
    std::string method;
    std::string path;
    std::string authorization;  // empty when none was sent
    ByteString body;
    std::string query;  // after '?', empty when none
  };
  // Every call but the readiness probe, in arrival order.
  std::vector<Call> calls() const;
  std::size_t probe_count() const;

  // A close reply body (version 0, variant 0, two numbers and the flag).
  static TestReply close_reply(bool cancel_in_store, std::uint64_t a = 1, std::uint64_t b = 2);
  // A refusal: the status and the error record "00 00 <reason>".
  static TestReply refusal(unsigned status, std::uint32_t reason);
  // A 200 answer whose body is the reply envelope of `record`.
  template <class T>
  static TestReply answer(const T& record) {
    auto body = proto::encode_billing_body(record);
    return TestReply::with_body(200, body ? ByteString(body->begin(), body->end()) : ByteString{});
  }

 private:
  TestReply handle(const TestRequest& request);
  TestReply sso_member_path(const std::string& method, const std::string& path,
                            const ByteString& body);
  // The configured organisation whose join link has the id `id_hex`, with its settings.
  const proto::SsoSettings* configured_sso(const std::string& id_hex) const;
  TestReply configured_sso_path(const proto::SsoSettings& settings, const std::string& suffix,
                                const std::string& method, const ByteString& body);
  std::optional<TestReply> sso_org_path(const std::string& method, const std::string& path,
                                        const std::string& auth, const ByteString& body);
  struct PageCheckout {
    std::string session_id;
    std::string payer;                           // the checkout's Authorization
    std::optional<proto::CheckoutRequest> plan;  // none: sponsored seats
    bool paid = false;
  };
  proto::CheckoutSession start_checkout(const std::string& payer,
                                        std::optional<proto::CheckoutRequest> plan);
  void pay(const std::string& payer, const proto::CheckoutRequest& request);
  TestReply test_page(const std::string& method, const std::string& path);
  TestReply from_state(const std::string& method, const std::string& path, const std::string& auth,
                       const ByteString& body);

  mutable std::mutex mutex_;
  std::map<std::string, std::deque<std::shared_ptr<const TestReply>>> scripts_;
  std::vector<Call> calls_;
  std::size_t probes_ = 0;
  std::optional<proto::HybridPublicKey> sponsor_key_;
  std::shared_ptr<const crypto::IdentityKey> sponsor_signer_;
  std::uint64_t cosign_now_ = 0;
  std::optional<proto::PlanPriceList> regional_ = proto::PlanPriceList{};
  std::optional<proto::PlanList> plans_ = proto::PlanList{};
  std::map<std::string, proto::SubscriptionStatus> subscriptions_;
  std::map<std::string, std::vector<Seat>> seats_;
  std::size_t seat_limit_ = 5;
  std::map<std::string, proto::SponsorshipList> sponsorships_;
  std::map<std::string, proto::SponsorshipBillingReply> sponsorship_billing_;
  // Each invite's seat digest: the organisation's Authorization and the sponsorship id.
  std::map<proto::Digest32, std::pair<std::string, proto::Id16>> sponsorship_subjects_;
  // The sponsorship each "Seat" Authorization claimed.
  std::map<std::string, std::pair<std::string, proto::Id16>> sponsorship_claims_;
  std::map<std::string, proto::SsoConfigReply> sso_configs_;
  std::optional<std::string> org_authorization_;
  std::map<std::string, proto::SsoSignInParams> sso_sign_in_;
  std::optional<std::string> sso_enroll_answer_;
  std::optional<std::uint64_t> sso_admin_expiry_;
  proto::SsoUsers sso_users_;
  SsoExchange sso_exchange_;
  SsoProviders sso_providers_;
  std::set<std::string> sso_redeemed_;
  std::uint64_t sequence_ = 0;
  std::map<std::string, PageCheckout> checkouts_;  // by the test page's digits
  bool paid_on_page_ = false;
  std::unique_ptr<HttpTestServer> server_;  // last: stopped first
};

}  // namespace vantrel::testing
