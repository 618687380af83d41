/*
 * Drives the billing client against a double that records each call and can be given replies in
 * advance, and checks the helpers for headers, readiness, region queries and price conversion
 * directly. Unless a reply is scripted for a path, the double answers from its own state, so one
 * call can set up what a later one reads. Keys are built from a single fill byte, which lets a
 * test tell from the recorded Authorization which key was sent and under which scheme. Failures
 * are compared as BillingError values, whose kind decides whether the reason or the status is
 * filled in.
 */
#include "vantrel/net/billing/billing_calls.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "net_fixture.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/proto/deployment/endpoint_resolution.hpp"
#include "vantrel/testing/billing_double.hpp"

namespace vantrel::net {
namespace {

using testing::BillingDouble;
using testing::ByteString;
using testing::TestReply;
using BillKind = BillingError::Kind;

// Repeats one byte 32 times, so different fill values give different keys and equal ones give the
// same credential.
crypto::Key32 calls_key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return crypto::Key32(std::span<const std::uint8_t, 32>(bytes));
}

BillingClient calls_client_of(const std::string& url) {
  auto client = billing_client_new(url, ServiceClientOptions{nullptr, TlsTrust::system(), {}});
  // Throws because a helper that returns a value cannot use the ASSERT macros, which return from a
  // void function.
  if (!client) throw std::runtime_error("billing client");
  return std::move(*client);
}

// Builds the expected header with the client's own encoder. A match therefore shows which key was
// sent, while the encoding itself is pinned by HeadersOfEachAuthorisation. Dereferencing is fine
// because a bearer credential has a header.
std::string bearer(std::uint8_t fill) {
  return *billing_auth_header(BillingAuth::bearer(calls_key_of(fill)));
}
// The same key under the Seat scheme gives different text, so a call that picks the wrong scheme
// is noticed.
std::string seat(std::uint8_t fill) {
  return *billing_auth_header(BillingAuth::seat(calls_key_of(fill)));
}

// ---------------------------------------------------------------------------------------------

TEST(BillingAuthProbeTest, HeadersOfEachAuthorisation) {
  // No authorisation means no header at all, not a header with an empty value.
  EXPECT_FALSE(billing_auth_header(BillingAuth::none()).has_value());
  // 32 bytes are 256 bits; at six bits per character, 42 characters hold 252 and a 43rd holds the
  // rest. No padding follows. The letter A is the Base64 digit for zero.
  EXPECT_EQ(billing_auth_header(BillingAuth::bearer(calls_key_of(0))),
            "Bearer " + std::string(43, 'A'));
  EXPECT_EQ(billing_auth_header(BillingAuth::seat(calls_key_of(0))),
            "Seat " + std::string(43, 'A'));
}

TEST(BillingAuthProbeTest, ReadinessLastsUnder120WholeSeconds) {
  // Readiness is kept outside any client, under the text of the base URL. A URL used by no other
  // test here keeps their marks out of this one.
  const std::string base = "http://127.0.0.1:1/manual-clock";
  // Time is passed in, so the two minutes go by without waiting.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
  using std::chrono::milliseconds;
  EXPECT_FALSE(billing_ready_recently_at(base, t0));
  billing_mark_ready_at(base, t0);
  EXPECT_TRUE(billing_ready_recently_at(base, t0));
  // The limit is exclusive: 119.999 seconds after the mark still counts as ready, 120 seconds does
  // not.
  EXPECT_TRUE(billing_ready_recently_at(base, t0 + milliseconds(119'999)));
  EXPECT_FALSE(billing_ready_recently_at(base, t0 + milliseconds(120'000)));
  // A later answer renews it.
  billing_mark_ready_at(base, t0 + milliseconds(120'000));
  // 200 seconds after the first mark but only 80 after the second, so the later mark is the one
  // that counts.
  EXPECT_TRUE(billing_ready_recently_at(base, t0 + milliseconds(200'000)));
  EXPECT_FALSE(billing_ready_recently_at(base + "/", t0));  // exact text
}

TEST(BillingAuthProbeE2e, AFailedProbeNeverStopsTheRequest) {
  BillingDouble billing;
  // One reply only, for the probe that comes before the first call.
  billing.script("/readyz", {TestReply::with_body(503, {})});
  auto client = calls_client_of(billing.base_url());
  auto status = test::run(subscription_call(client, BillingAuth::bearer(calls_key_of(1))));
  ASSERT_TRUE(status) << int(status.error().kind);
  // The double's calls leave out the probe, while the server's request list used below has
  // everything that arrived.
  ASSERT_EQ(billing.calls().size(), 1u);
  // The complete answer marked the service ready: the next call goes without a probe.
  const auto before = billing.server().requests().size();
  ASSERT_TRUE(test::run(subscription_call(client, BillingAuth::bearer(calls_key_of(1)))));
  // Exactly one more request, the call itself. A second probe would have made it two.
  EXPECT_EQ(billing.server().requests().size(), before + 1);
}

TEST(BillingAuthProbeE2e, RedirectsKeepCredentialsOnTheirOrigin) {
  BillingDouble billing;
  BillingDouble elsewhere;
  auto client = calls_client_of(billing.base_url());
  // Same origin: followed, with the Authorization.
  billing.script("/v1/subscription", {TestReply::redirect(307, billing.base_url() + "/v1/moved")});
  billing.script("/v1/moved", {BillingDouble::answer(proto::SubscriptionStatus{})});
  auto same = test::run(subscription_call(client, BillingAuth::bearer(calls_key_of(2))));
  ASSERT_TRUE(same);
  // Both hops are recorded, so index 1 is the request that followed the redirect.
  ASSERT_EQ(billing.calls().size(), 2u);
  EXPECT_EQ(billing.calls()[1].authorization, bearer(2));
  // Another origin with a credential: refused, nothing reaches it.
  billing.script("/v1/subscription",
                 {TestReply::redirect(307, elsewhere.base_url() + "/v1/subscription")});
  // The first scripted redirect has been used up, so this call meets the one to the other double.
  // Both run at once, so their origins differ.
  auto cross = test::run(subscription_call(client, BillingAuth::bearer(calls_key_of(2))));
  ASSERT_FALSE(cross);
  // A refused redirect is reported as Unreachable, not as a status, although a reply did arrive.
  EXPECT_EQ(cross.error().kind, BillKind::Unreachable);
  // Checked at the receiving end: the request was not even sent there without its credential.
  EXPECT_TRUE(elsewhere.calls().empty());
  // Without a credential the cross-origin hop is followed.
  billing.script("/v1/plans/regional",
                 {TestReply::redirect(302, elsewhere.base_url() + "/v1/plans/regional")});
  auto bare = test::run(
      billing_call(client, "GET", "/v1/plans/regional", std::nullopt, BillingAuth::none()));
  // The double at the new origin answers the plan list, so the call succeeds although its first
  // reply came from elsewhere.
  EXPECT_TRUE(bare);
  EXPECT_EQ(elsewhere.calls().size(), 1u);
}

TEST(BillingAuthProbeTest, ClientFromTheEnvironmentUsesTheVariable) {
  ::setenv("VANTREL_BILLING_URL", "http://127.0.0.1:9/billing//", 1);
  // The client takes the variable's value when it is built, so the variable can be unset right
  // after. It belongs to the whole process and would otherwise reach later tests.
  auto client = billing_client_from_env(ServiceClientOptions{nullptr, TlsTrust::system(), {}});
  ::unsetenv("VANTREL_BILLING_URL");
  ASSERT_TRUE(client);
  // Both trailing slashes are dropped and the path before them is kept, so paths that begin with a
  // slash can be appended.
  EXPECT_EQ(client->base_url, "http://127.0.0.1:9/billing");
  auto fallback = billing_client_from_env(ServiceClientOptions{nullptr, TlsTrust::system(), {}});
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->base_url, config::kBillingDefault.local_default);
}

// ---------------------------------------------------------------------------------------------

TEST(BillingCallsTest, RegionQueryAndIdText) {
  struct Case {
    std::optional<std::string_view> region;
    std::string expected;
  };
  // Surrounding white space is trimmed, then exactly two ASCII letters must remain, which are put
  // in upper case. Anything else drops the query instead of failing: a digit, an inner space,
  // three letters, or a letter followed by a two-byte character.
  const std::vector<Case> cases{
      {std::nullopt, "/v1/checkout"},
      {" de ", "/v1/checkout?region=DE"},
      {"Gb", "/v1/checkout?region=GB"},
      {"d", "/v1/checkout"},
      {"deu", "/v1/checkout"},
      {"1e", "/v1/checkout"},
      {"d\xC3\xA9", "/v1/checkout"},
      {"", "/v1/checkout"},
      {"\t fr\n", "/v1/checkout?region=FR"},
      {"d e", "/v1/checkout"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(region_query("/v1/checkout", c.region), c.expected) << c.region.value_or("(none)");
  }
  proto::Id16 id{};
  // Multiples of 17 are bytes with two equal hex digits, from 0x00 up to 15 * 17 = 255 = 0xff. The
  // text thus shows every digit, in lower case and with leading zeros kept.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(id16_hex_string(id), "00112233445566778899aabbccddeeff");
}

TEST(BillingCallsTest, SeatDigestIsDerivedFromTheSecret) {
  // The digest depends on the secret alone: the same secret gives the same digest, and another
  // secret gives another.
  const auto a = family_seat_digest(calls_key_of(1));
  EXPECT_EQ(a, family_seat_digest(calls_key_of(1)));
  EXPECT_NE(a, family_seat_digest(calls_key_of(2)));
  proto::Digest32 raw{};
  raw.fill(1);
  // The array holds the very bytes of the secret, so this rules out a digest that merely copies
  // it.
  EXPECT_NE(a, raw);
}

// Each call against the double: path, method, authorisation and what it answers, first from
// the double's state, then from a scripted reply.
struct CallCase {
  // Used in failure messages, as all the cases run in a single loop.
  const char* name;
  std::string method;
  std::string path;
  std::string authorization;
  // Runs the call; true when it succeeded, else the error in `error`.
  std::function<bool(BillingClient, BillingError&)> run;
};

// Reduces results of different types to a bool, so that all calls fit in one table. The error is
// written only on failure and is otherwise left as it was, so the caller must clear it between
// runs.
template <class T>
bool outcome(std::expected<T, BillingError> r, BillingError& error) {
  if (!r) error = r.error();
  return r.has_value();
}

TEST(BillingCallsE2e, EveryCallMeetsItsPathAndReadsItsReply) {
  BillingDouble billing;
  proto::Id16 sso_id{};
  sso_id.fill(0xab);
  // The id's 16 bytes of 0xab become the 32 characters of repeated ab that the three sign-in paths
  // in the table contain.
  billing.set_sso_sign_in(id16_hex_string(sso_id), proto::SsoSignInParams{});
  billing.set_sso_enroll_answer("vantrel-org-invite:abc");
  proto::SsoProof proof;
  proof.answer = proto::SsoProof::Oidc{"code", "verifier", "http://127.0.0.1:1/sso/oidc"};
  proto::Id16 seat_id{};
  seat_id.fill(7);
  // Organisation calls take the key itself and build the bearer header from it; the payer's calls
  // take a finished BillingAuth.
  const auto org = calls_key_of(9);
  const auto payer = BillingAuth::bearer(calls_key_of(3));

  // The order of the rows matters, because they run against one double that keeps its state. The
  // seat bought with secret 5 is listed, claimed, read and removed by the rows after it, and other
  // rows likewise read what earlier ones stored.
  const std::vector<CallCase> cases{
      {"subscription", "GET", "/v1/subscription", bearer(3),
       [&](BillingClient c, BillingError& e) {
         return outcome(test::run(subscription_call(c, payer)), e);
       }},
      {"subscription v2", "GET", "/v1/subscription", bearer(9),
       [&](BillingClient c, BillingError& e) {
         // Same path and method as the row above; it differs in taking the key and returning the
         // result of the v2 call.
         return outcome(test::run(subscription_call_v2(c, org)), e);
       }},
      {"checkout", "POST", "/v1/checkout", bearer(3),
       [&](BillingClient c, BillingError& e) {
         // The region goes into the query, which the recorded path does not include, so the
         // expected path is the bare one.
         return outcome(
             test::run(checkout_session(c, payer,
                                        proto::CheckoutRequest{proto::PlanTier::Personal,
                                                               proto::BillingInterval::Yearly, 1},
                                        std::string("de"))),
             e);
       }},
      {"cancel", "POST", "/v1/cancel", bearer(3),
       [&](BillingClient c, BillingError& e) {
         return outcome(test::run(cancel_call(c, payer)), e);
       }},
      {"refund", "POST", "/v1/refund", bearer(3),
       [&](BillingClient c, BillingError& e) {
         return outcome(test::run(refund_call(c, payer)), e);
       }},
      {"renewal", "GET", "/v1/subscription/renewal", bearer(3),
       [&](BillingClient c, BillingError& e) {
         return outcome(test::run(renewal_call(c, payer)), e);
       }},
      {"close", "POST", "/v1/account/close", bearer(3),
       [&](BillingClient c, BillingError& e) {
         return outcome(test::run(account_close_call(c, payer)), e);
       }},
      {"seat purchase", "POST", "/v1/family/seats", bearer(4),
       [&](BillingClient c, BillingError& e) {
         // Key 4 pays for the seat and secret 5 belongs to the invitation. The claim further down
         // has to present the same secret.
         return outcome(test::run(family_seats_call(c, BillingAuth::bearer(calls_key_of(4)),
                                                    seat_id, calls_key_of(5))),
                        e);
       }},
      {"seat list", "GET", "/v1/family/seats", bearer(4),
       [&](BillingClient c, BillingError& e) {
         return outcome(test::run(family_seats_call_v2(c, BillingAuth::bearer(calls_key_of(4)))),
                        e);
       }},
      {"claim", "POST", "/v1/family/claim", seat(6),
       [&](BillingClient c, BillingError& e) {
         // The first key is the member's own and is sent as the Seat credential; the second is the
         // invitation's secret.
         return outcome(test::run(family_claim_call(c, calls_key_of(6), calls_key_of(5))), e);
       }},
      {"member seat", "GET", "/v1/family/seat", seat(6),
       [&](BillingClient c, BillingError& e) {
         // Must be the member key used in the claim, since that is how the double finds the seat.
         return outcome(test::run(family_seat_call(c, calls_key_of(6))), e);
       }},
      {"seat removal", "POST", "/v1/family/seats/remove", bearer(4),
       [&](BillingClient c, BillingError& e) {
         // Removal is done by the buyer, key 4, and names the seat by its id, not by the member
         // who claimed it.
         return outcome(
             test::run(family_seat_remove_call(c, BillingAuth::bearer(calls_key_of(4)), seat_id)),
             e);
       }},
      {"sponsorship invite", "POST", "/v1/org/sponsorships", bearer(9),
       [&](BillingClient c, BillingError& e) {
         return outcome(test::run(sponsorship_invite_call(
                            c, org, SponsorshipInvite{seat_id, {}, proto::SponsorScope::TwoWay})),
                        e);
       }},
      {"sponsorships", "GET", "/v1/org/sponsorships", bearer(9),
       [&](BillingClient c, BillingError& e) {
         return outcome(test::run(sponsorships_call(c, org)), e);
       }},
      {"sponsorship removal", "POST", "/v1/org/sponsorships/remove", bearer(9),
       [&](BillingClient c, BillingError& e) {
         return outcome(test::run(sponsorship_remove_call(c, org, seat_id)), e);
       }},
      {"sponsorship checkout", "POST", "/v1/org/sponsorships/checkout", bearer(9),
       [&](BillingClient c, BillingError& e) {
         return outcome(test::run(sponsorship_checkout_call(
                            c, org, proto::SponsorshipCheckoutRequest{2, 1}, std::nullopt)),
                        e);
       }},
      {"sponsorship billing", "GET", "/v1/org/sponsorships/billing", bearer(9),
       [&](BillingClient c, BillingError& e) {
         return outcome(test::run(sponsorship_billing_call(c, org)), e);
       }},
      {"sponsorship cancel", "POST", "/v1/org/sponsorships/cancel", bearer(9),
       [&](BillingClient c, BillingError& e) {
         return outcome(test::run(sponsorship_cancel_call(c, org)), e);
       }},
      {"sso configure", "PUT", "/v1/org/sso", bearer(9),
       [&](BillingClient c, BillingError& e) {
         // With a request the call is a PUT that stores the configuration; the overload without
         // one, in the next row, is a GET that reads it.
         return outcome(test::run(sso_config_call(c, org, proto::SsoConfigRequest{})), e);
       }},
      {"sso config", "GET", "/v1/org/sso", bearer(9),
       [&](BillingClient c, BillingError& e) {
         return outcome(test::run(sso_config_call(c, org)), e);
       }},
      {"sso users", "GET", "/v1/org/sso/users", bearer(9),
       [&](BillingClient c, BillingError& e) {
         return outcome(test::run(sso_users_call(c, org)), e);
       }},
      {"scim token", "POST", "/v1/org/scim/token", bearer(9),
       [&](BillingClient c, BillingError& e) {
         return outcome(test::run(scim_token_call(c, org)), e);
       }},
      {"sso sign-in", "GET", "/v1/sso/abababababababababababababababab", "",
       [&](BillingClient c, BillingError& e) {
         // Sign-in calls carry no credential: they name the organisation's entry only by the id in
         // the path.
         return outcome(test::run(sso_sign_in_config_call(c, sso_id)), e);
       }},
      {"sso enroll", "POST", "/v1/sso/abababababababababababababababab/enroll", "",
       [&](BillingClient c, BillingError& e) {
         return outcome(test::run(sso_enroll_call(c, sso_id, proof)), e);
       }},
      {"sso admin", "POST", "/v1/sso/abababababababababababababababab/admin", "",
       [&](BillingClient c, BillingError& e) {
         return outcome(test::run(sso_admin_call(c, sso_id, proof)), e);
       }},
  };
  auto client = calls_client_of(billing.base_url());
  // An empty list then one byte more; a varint past 64 bits.
  const ByteString trailing{0, 0, 0, 0xff};
  // Ten bytes that announce a further one, then a last byte: eleven groups of seven bits make 77,
  // while a 64-bit value needs at most ten bytes.
  const ByteString overlong{0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
  for (const auto& c : cases) {
    // From the double's state.
    BillingError error;
    const auto before = billing.calls().size();
    EXPECT_TRUE(c.run(client, error)) << c.name << ": kind " << int(error.kind) << " reason "
                                      << int(error.reason) << " status " << error.status;
    const auto calls = billing.calls();
    // One call must cause exactly one recorded request, so a hidden retry or an extra fetch fails
    // here.
    ASSERT_EQ(calls.size(), before + 1) << c.name;
    EXPECT_EQ(calls.back().method, c.method) << c.name;
    EXPECT_EQ(calls.back().path, c.path) << c.name;
    EXPECT_EQ(calls.back().authorization, c.authorization) << c.name;
    // Scripted: a refusal, a reply with an unknown variant, and a 2xx that is no record.
    const std::vector<std::pair<TestReply, BillingError>> scripted{
        {BillingDouble::refusal(402, 4), {BillKind::Rejected, 4, 0}},
        {TestReply::with_body(200, ByteString{0, 1}), {BillKind::Invalid, 0, 0}},
        {TestReply::with_body(200, trailing), {BillKind::Invalid, 0, 0}},
        {TestReply::with_body(200, overlong), {BillKind::Invalid, 0, 0}},
        {BillingDouble::refusal(400, 21), {BillKind::Status, 0, 400}},
        {TestReply::with_body(200, {}), {BillKind::Invalid, 0, 0}},
    };
    for (const auto& [reply, expected] : scripted) {
      // Replies are scripted by path without a query. A path with no question mark is passed
      // whole, because substr takes npos as up to the end.
      billing.script(c.path.substr(0, c.path.find('?')), {reply});
      // Cleared because outcome leaves the error alone on success, and a value from the previous
      // reply could then pass for this one.
      error = {};
      EXPECT_FALSE(c.run(client, error)) << c.name;
      // Kind, reason and status are compared together. A refusal the client accepts is Rejected
      // with its reason and status 0, such as reason 4 sent with 402. Reason 21 sent with 400 is
      // not taken as a refusal and becomes Status 400 with reason 0. A 200 reply that cannot be
      // read is Invalid with both at 0.
      EXPECT_EQ(error, expected) << c.name << " " << reply.status;
    }
  }
}

TEST(BillingCallsE2e, CheckoutAsksForTheRegionAndSeatsFollowTheInvitation) {
  BillingDouble billing;
  auto client = calls_client_of(billing.base_url());
  const auto payer = BillingAuth::bearer(calls_key_of(3));
  // The region text is put together as " de " and must reach the service trimmed and in upper
  // case.
  auto session = test::run(checkout_session(
      client, payer,
      proto::CheckoutRequest{proto::PlanTier::Family, proto::BillingInterval::Monthly, 6},
      std::string(" d") + "e "));
  ASSERT_TRUE(session);
  EXPECT_EQ(billing.calls().back().query, "region=DE");
  // The recorded body is decoded again, to show that the tier and the number of seats arrive as
  // given.
  auto body =
      proto::decode_versioned<proto::CheckoutRequest>(proto::ByteView(billing.calls().back().body));
  ASSERT_TRUE(body);
  EXPECT_EQ(body->tier, proto::PlanTier::Family);
  EXPECT_EQ(body->seats, 6u);
  auto three = test::run(checkout_session(
      client, payer,
      proto::CheckoutRequest{proto::PlanTier::Family, proto::BillingInterval::Monthly, 6}, "deu"));
  ASSERT_TRUE(three);
  // A region of three letters is left out, yet the checkout still goes ahead.
  EXPECT_EQ(billing.calls().back().query, "");

  // The invitation's seat: the digest goes to the service, never the secret.
  billing.set_seat_limit(1);
  proto::Id16 seat_id{};
  seat_id.fill(1);
  auto seats = test::run(family_seats_call(client, payer, seat_id, calls_key_of(0x42)));
  ASSERT_TRUE(seats);
  ASSERT_EQ(seats->seats.size(), 1u);
  const auto purchase = billing.calls().back().body;
  // One leading byte, 16 of seat id and 32 of digest.
  EXPECT_EQ(purchase.size(), 49u);
  const auto secret = calls_key_of(0x42);
  // Looks for the raw 32 bytes of the secret anywhere in the body; reaching the end means that
  // they were not sent.
  EXPECT_EQ(
      std::search(purchase.begin(), purchase.end(), secret.view().begin(), secret.view().end()),
      purchase.end());
  // The limit: the service's reason 3.
  auto full = test::run(family_seats_call(client, payer, seat_id, calls_key_of(0x43)));
  ASSERT_FALSE(full);
  // A limit is a refusal with a reason, so the HTTP status is not reported.
  EXPECT_EQ(full.error(), (BillingError{BillKind::Rejected, 3, 0}));
  // A claim with another secret is unknown; with the invitation's it succeeds once.
  auto wrong = test::run(family_claim_call(client, calls_key_of(0x50), calls_key_of(0x43)));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().reason, testing::kBillingNoSuchSeat);
  auto claimed = test::run(family_claim_call(client, calls_key_of(0x50), calls_key_of(0x42)));
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->state, proto::SubscriptionState::Active);
  EXPECT_EQ(claimed->plan, proto::PlanTier::Family);
  const auto claim = billing.calls().back();
  // One leading byte and the 32-byte digest. The claim carries no seat id: the digest alone finds
  // the seat.
  EXPECT_EQ(claim.body.size(), 33u);
  EXPECT_EQ(claim.authorization, seat(0x50));
  // Another member with the right secret: the seat is already claimed, so knowing the secret no
  // longer helps.
  auto again = test::run(family_claim_call(client, calls_key_of(0x51), calls_key_of(0x42)));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().reason, testing::kBillingSeatTaken);
  ASSERT_EQ(billing.seats(bearer(3)).size(), 1u);
  // The refused second claim has not changed the holder. The double files seats under the buyer's
  // header, here that of key 3.
  EXPECT_EQ(billing.seats(bearer(3))[0].claimed_by, seat(0x50));
}

TEST(BillingCallsE2e, OverlongSeatListIsInvalid) {
  BillingDouble billing;
  auto client = calls_client_of(billing.base_url());
  // 1,025 entries written by hand: the list's own bound refuses them.
  proto::Bytes body{0, 0};
  proto::Bytes count;
  std::uint32_t n = 1025;
  // Writes the count seven bits at a time, lowest first, with the top bit set while more follow.
  // For 1025 the first byte is 0x81 and the remaining 8 follows as 0x08, since 8 * 128 + 1 = 1025.
  while (n >= 0x80) {
    body.push_back(static_cast<std::uint8_t>(n | 0x80));
    n >>= 7;
  }
  body.push_back(static_cast<std::uint8_t>(n));
  // Each entry is 16 id bytes and three zero bytes. All the announced entries are really there, so
  // the refusal is not due to a body that ends too soon.
  for (int i = 0; i < 1025; ++i) {
    body.insert(body.end(), 16, 1);
    body.insert(body.end(), {0, 0, 0});
  }
  // One more byte belongs after the list.
  body.push_back(0);
  billing.script("/v1/family/seats",
                 {TestReply::with_body(200, ByteString(body.begin(), body.end()))});
  auto seats = test::run(family_seats_call_v2(client, BillingAuth::bearer(calls_key_of(1))));
  ASSERT_FALSE(seats);
  // A list over its bound is reported in the same way as bytes that do not decode; it is not cut
  // to the permitted length.
  EXPECT_EQ(seats.error().kind, BillKind::Invalid);
}

}  // namespace
}  // namespace vantrel::net

namespace vantrel::net {
namespace {

// Seats and users are fixed values, since only the tier and the prices vary here. The third
// argument is the price per month under yearly billing, not the price of a year; an absent price
// stays absent.
proto::PlanPriceHead head_of(proto::PlanTier tier, std::optional<std::uint32_t> monthly,
                             std::optional<std::uint32_t> yearly_monthly) {
  proto::PlanPriceHead head;
  head.tier = tier;
  head.monthly_cents = monthly;
  head.yearly_monthly_cents = yearly_monthly;
  head.min_seats = 1;
  head.max_users = 6;
  return head;
}

TEST(PlanViewsE2e, RegionalPricesAndTheOlderListFallback) {
  BillingDouble billing;
  auto client = calls_client_of(billing.base_url());
  // The regional list, asked with the region.
  proto::PlanPriceEntry eur;
  eur.head = head_of(proto::PlanTier::Family, 500, 400);
  eur.currency = proto::Currency::Eur;
  eur.monthly_minor = 500;
  // Twelve months at 400, in agreement with the head. The regional entry carries the yearly total
  // itself, so nothing is computed for it.
  eur.yearly_minor = 4800;
  eur.tax_inclusive = true;
  billing.set_regional_prices(proto::PlanPriceList::from({eur}).value());
  auto regional = test::run(plan_prices_call(client, std::string("de")));
  ASSERT_TRUE(regional);
  // The entry comes back unchanged, with its currency and tax flag.
  EXPECT_EQ(*regional, std::vector<PlanPrice>{eur});
  EXPECT_EQ(billing.calls().back().query, "region=DE");
  EXPECT_EQ(billing.calls().back().authorization, "");

  // No regional prices (404 without a refusal record): the older list, converted.
  billing.set_regional_prices(std::nullopt);
  // The three heads cover the conversion: 12 * 1,000 = 12,000; 12 * 400,000,000 is beyond 32 bits;
  // and the third has no yearly price at all, while its large monthly price is not multiplied.
  billing.set_plan_list(
      proto::PlanList::from({head_of(proto::PlanTier::Personal, 300, 1'000),
                             head_of(proto::PlanTier::Business, 900, 400'000'000),
                             head_of(proto::PlanTier::Enterprise, 357'913'941, std::nullopt)})
          .value());
  const auto before = billing.calls().size();
  auto older = test::run(plan_prices_call(client, std::nullopt));
  ASSERT_TRUE(older);
  ASSERT_EQ(older->size(), 3u);
  // Two requests: the regional list, answered with 404, and then the older one.
  EXPECT_EQ(billing.calls().size(), before + 2);
  EXPECT_EQ(billing.calls().back().path, "/v1/plans");
  EXPECT_EQ((*older)[0].monthly_minor, 300u);
  EXPECT_EQ((*older)[0].yearly_minor, 12'000u);
  // The largest 32-bit value stands in for a product that does not fit.
  EXPECT_EQ((*older)[1].yearly_minor, 4'294'967'295u);
  // An absent monthly rate gives an absent yearly price, not zero.
  EXPECT_EQ((*older)[2].yearly_minor, std::nullopt);
  for (const auto& p : *older) {
    // The older list names no currency and no tax rule, so each converted price is in US dollars
    // with tax not included.
    EXPECT_EQ(p.currency, proto::Currency::Usd);
    EXPECT_FALSE(p.tax_inclusive);
  }
  // The largest rate that still fits: 12 * 357,913,941 is three below the 32-bit maximum.
  EXPECT_EQ(plan_price_from_head(head_of(proto::PlanTier::Family, 1, 357'913'941)).yearly_minor,
            4'294'967'292u);
  // One cent more gives 4,294,967,304, which would wrap round to 8; the result stops at the
  // maximum instead.
  EXPECT_EQ(plan_price_from_head(head_of(proto::PlanTier::Family, 1, 357'913'942)).yearly_minor,
            4'294'967'295u);

  // Failures: a refusal on the regional path is returned without asking for the older list; an
  // older list of 17 entries or a regional reply that does not read is Invalid.
  ByteString seventeen{0, 0, 17};
  // Eight zero bytes per entry, so that the 17 announced entries are all present. The count is
  // below 128 and fits in one byte.
  for (int i = 0; i < 17; ++i) seventeen.insert(seventeen.end(), 8, 0);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, TestReply>> script;
    BillingError expected;
    std::size_t calls;
  };
  // What decides is whether a 404 carries a refusal record. With one it is final and its reason is
  // returned; without one the older list is asked. A 500 or an unreadable regional list also ends
  // the call at once, and an error from the older list is returned as it is.
  const std::vector<Case> cases{
      {"404 with a refusal record",
       {{"/v1/plans/regional", BillingDouble::refusal(404, 5)}},
       {BillKind::Rejected, 5, 0},
       1},
      {"older list of 17",
       {{"/v1/plans/regional", TestReply::with_body(404, {})},
        {"/v1/plans", TestReply::with_body(200, seventeen)}},
       {BillKind::Invalid, 0, 0},
       2},
      {"regional reply not a list",
       {{"/v1/plans/regional", TestReply::with_body(200, ByteString{0, 0, 1})}},
       {BillKind::Invalid, 0, 0},
       1},
      {"older list refused",
       {{"/v1/plans/regional", TestReply::with_body(404, {})},
        {"/v1/plans", BillingDouble::refusal(503, 10)}},
       {BillKind::Rejected, 10, 0},
       2},
      {"regional 500",
       {{"/v1/plans/regional", TestReply::with_body(500, {})}},
       {BillKind::Status, 0, 500},
       1},
  };
  for (const auto& c : cases) {
    // A scripted reply takes precedence over the plan list set earlier, which would otherwise
    // answer the older path.
    for (const auto& [path, reply] : c.script) billing.script(path, {reply});
    const auto start = billing.calls().size();
    auto answer = test::run(plan_prices_call(client, std::nullopt));
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.expected) << c.name;
    // The number of requests shows whether the older list was asked, which the error alone would
    // not tell.
    EXPECT_EQ(billing.calls().size(), start + c.calls) << c.name;
  }
}

}  // namespace
}  // namespace vantrel::net
