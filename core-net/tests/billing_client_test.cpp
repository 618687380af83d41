/*
 * Runs the billing client against a local test double and checks its authorisation headers, its
 * single probe and the error kind given to each failure. A test builds a client on the double's
 * base URL, runs the call to its end through test::run, then compares the result with what the
 * double recorded. The double offers two views of the traffic: calls() leaves the probe out, while
 * server().requests() includes it. A reply scripted for a path takes the place of the normal
 * answer, so it has to be set before the call it is meant for.
 */
#include "vantrel/net/billing_client.hpp"

#include <gtest/gtest.h>

#include "net_fixture.hpp"
#include "vantrel/proto/billing/billing.hpp"
#include "vantrel/testing/billing_double.hpp"

namespace vantrel::net {
namespace {

using testing::BillingDouble;
using testing::ByteString;
using testing::TestReply;
using BillKind = BillingError::Kind;

// One repeated byte gives a token whose encoded form can be worked out by hand, so tests can spell
// out the whole header.
crypto::Key32 token_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return crypto::Key32(std::span<const std::uint8_t, 32>(bytes));
}

// Throws instead of using ASSERT_TRUE, because gtest's fatal assertions need a function that
// returns void.
BillingClient client_of(const std::string& url) {
  auto client = billing_client_new(url, ServiceClientOptions{nullptr, TlsTrust::system(), {}});
  if (!client) throw std::runtime_error("billing client");
  return std::move(*client);
}

TEST(BillingClientTest, BaseUrlLosesTrailingSlashesAndHeadersHaveBothForms) {
  EXPECT_EQ(client_of("http://127.0.0.1:9///").base_url, "http://127.0.0.1:9");
  EXPECT_EQ(client_of("///").base_url, "");
  // Unpadded base64 of 32 bytes has 43 characters: 42 carry six bits each, 252 in total, and the
  // last carries the remaining four.
  EXPECT_EQ(billing_auth_header(BillingAuthKind::Bearer, token_of(0)),
            "Bearer " + std::string(43, 'A'));
  EXPECT_EQ(billing_auth_header(BillingAuthKind::Seat, token_of(0)),
            "Seat " + std::string(43, 'A'));
  EXPECT_FALSE(billing_auth_header(BillingAuthKind::None, token_of(0)).has_value());
}

TEST(BillingClientE2e, PostsWithAuthorisationAndProbesOnlyOnce) {
  BillingDouble billing;
  auto client = client_of(billing.base_url() + "/");
  auto first = test::run(billing_post(client, std::string(testing::kBillingClosePath), std::nullopt,
                                      BillingAuthKind::Bearer, token_of(0xff)));
  ASSERT_TRUE(first);
  auto reply = proto::decode_billing_body<proto::AccountDeleteReply>(*first);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->flag);
  auto second = test::run(billing_post(client, std::string(testing::kBillingSeatReleasePath),
                                       proto::Bytes{1, 2}, BillingAuthKind::Seat, token_of(0xff)));
  ASSERT_TRUE(second);
  // Both posts went through one client, so the second must reuse what the first probe learned.
  EXPECT_EQ(billing.probe_count(), 1u);
  const auto calls = billing.calls();
  ASSERT_EQ(calls.size(), 2u);
  // With all 256 bits set, 42 characters have the value 63, which is '_' in the URL-safe alphabet.
  // The last holds 1111 padded to 111100, which is 60, or '8'.
  EXPECT_EQ(calls[0].authorization, "Bearer " + std::string(42, '_') + "8");
  EXPECT_EQ(calls[1].authorization, "Seat " + std::string(42, '_') + "8");
  EXPECT_EQ(calls[1].body, (ByteString{1, 2}));
  const auto requests = billing.server().requests();
  // Index 0 is the probe, so the posts sit at 1 and 2. The first post had no body and must
  // therefore carry no content type.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[1].header("Content-Type").has_value());
  EXPECT_EQ(requests[2].header("Content-Type"), "application/x-vantrel+postcard");
}

TEST(BillingClientE2e, FailuresMapToTheirKinds) {
  BillingDouble billing;
  struct Case {
    const char* name;
    TestReply reply;
    // Holds kind, reason and HTTP status. Reason is set only for Rejected and status only for
    // Status, so a 409 with reason 3 keeps the 3 and drops the 409.
    BillingError expected;
  };
  ByteString record_and_more{0, 0, 3, 0};
  const std::vector<Case> cases{
      {"reason 3", BillingDouble::refusal(409, 3), {BillKind::Rejected, 3, 0}},
      {"reason 21", BillingDouble::refusal(400, 21), {BillKind::Status, 0, 400}},
      {"a byte after the record",
       TestReply::with_body(400, record_and_more),
       {BillKind::Status, 0, 400}},
      {"empty 404", TestReply::with_body(404, {}), {BillKind::Status, 0, 404}},
      {"one byte over the cap",
       TestReply::with_body(200, ByteString(kBillingAnswerCap + 1, 0)),
       {BillKind::Invalid, 0, 0}},
  };
  auto client = client_of(billing.base_url());
  for (const auto& c : cases) {
    billing.script(std::string(testing::kBillingClosePath), {c.reply});
    auto answer = test::run(billing_post(client, std::string(testing::kBillingClosePath),
                                         std::nullopt, BillingAuthKind::Bearer, token_of(1)));
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.expected) << c.name;
  }
  // An answer of exactly the cap is accepted. billing_post hands back raw bytes, so the zeros need
  // not decode as any record.
  billing.script(std::string(testing::kBillingClosePath),
                 {TestReply::with_body(200, ByteString(kBillingAnswerCap, 0))});
  EXPECT_TRUE(test::run(billing_post(client, std::string(testing::kBillingClosePath), std::nullopt,
                                     BillingAuthKind::Bearer, token_of(1))));
  // Nothing listens on a stopped server's port.
  const std::string gone = billing.base_url();
  billing.server().stop();
  // This new client has not probed yet. The temporary lives until the full expression ends, which
  // is after test::run has returned.
  auto unreachable = test::run(billing_post(client_of(gone), "/v1/account/close", std::nullopt,
                                            BillingAuthKind::None, token_of(1)));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, BillKind::Unreachable);
}

TEST(BillingClientE2e, TheSponsorKeyIsAnUnauthorisedGetOfExactlyOneKey) {
  BillingDouble billing;
  auto client = client_of(billing.base_url());
  proto::HybridPublicKey key;
  key.bytes.fill(0x5a);

  // No key served yet: the service's refusal.
  auto refused = test::run(billing_sponsor_key(client));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (BillingError{BillKind::Rejected, 5, 0}));

  billing.set_sponsor_key(key);
  auto served = test::run(billing_sponsor_key(client));
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, key);
  const auto calls = billing.calls();
  // The refused fetch was recorded too, as call 0, so the served one is call 1.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].method, "GET");
  EXPECT_EQ(calls[1].path, testing::kBillingSponsorKeyPath);
  EXPECT_EQ(calls[1].authorization, "");
  EXPECT_TRUE(calls[1].body.empty());

  // A body one byte short of the key, or with a byte after it, is no key.
  auto body = proto::encode_billing_body(key);
  ASSERT_TRUE(body);
  ByteString whole(body->begin(), body->end());
  ByteString longer = whole;
  longer.push_back(0);
  for (const ByteString& bad : {ByteString(whole.begin(), whole.end() - 1), longer}) {
    billing.script(std::string(testing::kBillingSponsorKeyPath), {TestReply::with_body(200, bad)});
    auto answer = test::run(billing_sponsor_key(client));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, BillKind::Invalid);
  }
}

}  // namespace
}  // namespace vantrel::net
