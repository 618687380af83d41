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
// second claim of one seat reason 8), sponsorships and single sign-on settings per organisation.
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

#include "vantrel/proto/billing/billing.hpp"
#include "vantrel/proto/billing/service_bodies.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/testing/http_test_server.hpp"

namespace vantrel::testing {

inline constexpr std::string_view kBillingClosePath = "/v1/account/close";
inline constexpr std::string_view kBillingSeatReleasePath = "/v1/family/seat/release";
inline constexpr std::string_view kBillingSponsorKeyPath = "/v1/sponsor/key";

// The refusal reasons the stateful double answers with.
inline constexpr std::uint32_t kBillingSeatsFull = 3;
inline constexpr std::uint32_t kBillingUnknown = 5;
inline constexpr std::uint32_t kBillingNoSuchSeat = 7;
inline constexpr std::uint32_t kBillingSeatTaken = 8;
inline constexpr std::uint32_t kBillingBadRequest = 9;
inline constexpr std::uint32_t kBillingSsoRefused = 1;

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
  // The regional price list (none: "/v1/plans/regional" answers 404 with an empty body) and the
  // older list "/v1/plans" (none: 404 and reason 5). Both empty lists at first.
  void set_regional_prices(std::optional<proto::PlanPriceList> prices);
  void set_plan_list(std::optional<proto::PlanList> plans);
  // The subscription a payer's Authorization value sees (default: state none).
  void set_subscription(const std::string& authorization, proto::SubscriptionStatus status);
  std::optional<proto::SubscriptionStatus> subscription(const std::string& authorization) const;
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
  std::optional<TestReply> sso_org_path(const std::string& method, const std::string& path,
                                        const std::string& auth, const ByteString& body);
  TestReply from_state(const std::string& method, const std::string& path, const std::string& query,
                       const std::string& auth, const ByteString& body);

  mutable std::mutex mutex_;
  std::map<std::string, std::deque<std::shared_ptr<const TestReply>>> scripts_;
  std::vector<Call> calls_;
  std::size_t probes_ = 0;
  std::optional<proto::HybridPublicKey> sponsor_key_;
  std::optional<proto::PlanPriceList> regional_ = proto::PlanPriceList{};
  std::optional<proto::PlanList> plans_ = proto::PlanList{};
  std::map<std::string, proto::SubscriptionStatus> subscriptions_;
  std::map<std::string, std::vector<Seat>> seats_;
  std::size_t seat_limit_ = 5;
  std::map<std::string, proto::SponsorshipList> sponsorships_;
  std::map<std::string, proto::SponsorshipBillingReply> sponsorship_billing_;
  std::map<std::string, proto::SsoConfigReply> sso_configs_;
  std::optional<std::string> org_authorization_;
  std::map<std::string, proto::SsoSignInParams> sso_sign_in_;
  std::optional<std::string> sso_enroll_answer_;
  std::optional<std::uint64_t> sso_admin_expiry_;
  proto::SsoUsers sso_users_;
  SsoExchange sso_exchange_;
  std::set<std::string> sso_redeemed_;
  std::uint64_t sequence_ = 0;
  std::unique_ptr<HttpTestServer> server_;  // last: stopped first
};

}  // namespace vantrel::testing
