// Publishing an organisation address binding against the directory double: what is refused
// before anything is sent, the answers that count as published, and the request as sent.

#include "vantrel/api/account/binding_publish.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/proto/directory/directory_records.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/testing/directory_double.hpp"
#include "vantrel/testing/fixed_identity.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;
using ::vantrel::testing::fixed_identity;

constexpr std::uint64_t kIssued = 1'700'000'000;

class BindingPublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = net::directory_client_new(directory_.base_url());
    ASSERT_TRUE(client);
    publisher_.registered = true;
    publisher_.identity_key = member_;
    publisher_.user_address = crypto::user_fingerprint(member_.public_key().view(), "ada");
    publisher_.client = std::move(*client);
  }
  proto::OrgBinding issued(std::string_view mail, std::uint64_t window,
                           std::optional<proto::UserAddress> user = std::nullopt) {
    auto address = proto::parse_mail_address(mail);
    EXPECT_TRUE(address);
    auto b = crypto::sign_org_binding(org_, *address, user.value_or(publisher_.user_address),
                                      kIssued, kIssued + window);
    EXPECT_TRUE(b);
    return *b;
  }
  // A binding the organisation signed with any window, even one its own signer refuses.
  proto::OrgBinding signed_with_window(std::uint64_t from, std::uint64_t until) {
    proto::OrgBinding b = issued("ada@example.org", 100);
    b.valid_from = from;
    b.valid_until = until;
    auto bytes = proto::org_binding_signing_bytes(b);
    EXPECT_TRUE(bytes);
    auto signature = crypto::sign_hybrid(org_, *bytes);
    EXPECT_TRUE(signature);
    b.org_signature = *signature;
    return b;
  }
  KindResult<std::string> publish(proto::OrgBinding binding) {
    return rt::block_on(runtime_.handle(), family_binding_publish(publisher_, std::move(binding)));
  }
  std::vector<::vantrel::testing::TestRequest> binding_requests() {
    std::vector<::vantrel::testing::TestRequest> out;
    for (auto& r : directory_.server().requests())
      if (r.target.find("/binding") != std::string::npos) out.push_back(r);
    return out;
  }

  crypto::IdentityKey member_ = fixed_identity(21);
  crypto::IdentityKey org_ = fixed_identity(22);
  ::vantrel::testing::DirectoryDouble directory_;
  rt::Runtime runtime_{rt::workers(1)};
  BindingPublisher publisher_;
};

TEST_F(BindingPublishTest, PublishesUnderTheDomainWithoutAuthorization) {
  auto r = publish(signed_with_window(kIssued, kIssued + 34'560'000));
  ASSERT_TRUE(r) << proto::error_code(r.error());
  EXPECT_EQ(*r, "ada@example.org");
  EXPECT_EQ(*publish(issued("Ada@Example.ORG", 60)), "ada@example.org");
  auto sent = binding_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].target, "/v1/org/example.org/binding");
  EXPECT_FALSE(sent[0].header("Authorization"));
  auto body = proto::decode_directory_body<proto::BindingPublishRequest>(sent[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->member_key, member_.public_key());
  const auto verified =
      crypto::verify_bound_address(body->binding, member_.public_key().view(), kIssued + 10);
  EXPECT_TRUE(verified);

  auto business = rt::block_on(runtime_.handle(),
                               business_binding_publish(publisher_, issued("b@example.org", 60)));
  ASSERT_TRUE(business);
  EXPECT_EQ(business->address, "b@example.org");
  EXPECT_EQ(business->binding.mail_address.view(), "b@example.org");
}

TEST_F(BindingPublishTest, RefusalsBeforeAnyRequest) {
  const auto other = crypto::user_fingerprint(fixed_identity(23).public_key().view(), "bob");
  proto::OrgBinding tampered = issued("ada@example.org", 100);
  tampered.valid_until += 1;  // no longer what the organisation signed
  struct Case {
    const char* what;
    proto::OrgBinding binding;
    bool registered;
    ErrorKind error;
  };
  const Case cases[] = {
      {"not registered", issued("ada@example.org", 100), false, ErrorKind::NotRegistered},
      {"one second over 400 days", signed_with_window(kIssued, kIssued + 34'560'001), true,
       ErrorKind::VerificationFailed},
      {"an empty window", signed_with_window(kIssued, kIssued), true,
       ErrorKind::VerificationFailed},
      {"another user's binding", issued("ada@example.org", 100, other), true,
       ErrorKind::VerificationFailed},
      {"a changed window", tampered, true, ErrorKind::VerificationFailed},
  };
  for (const auto& c : cases) {
    publisher_.registered = c.registered;
    auto r = publish(c.binding);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  EXPECT_TRUE(binding_requests().empty());
}

TEST_F(BindingPublishTest, AnswersThatCountAsPublished) {
  using ::vantrel::testing::TestReply;
  struct Case {
    TestReply reply;
    std::optional<ErrorKind> error;
  };
  const Case cases[] = {
      {TestReply::with_body(204, {}), std::nullopt},
      {TestReply::with_body(200, {0x00}), std::nullopt},
      {TestReply::with_body(200, {0x01}), ErrorKind::VerificationFailed},
      {TestReply::with_body(200, {0x00, 0x00}), ErrorKind::VerificationFailed},
      {TestReply::with_body(404, {}), ErrorKind::NotFound},
      {TestReply::with_body(500, {}), ErrorKind::ServerRejected},
  };
  for (const auto& c : cases) {
    directory_.set_fault("/v1/org/example.org/binding", c.reply);
    auto r = publish(issued("ada@example.org", 100));
    if (!c.error) {
      EXPECT_TRUE(r) << c.reply.status << " " << proto::error_code(r.error());
    } else {
      ASSERT_FALSE(r) << c.reply.status;
      EXPECT_EQ(r.error(), *c.error) << c.reply.status;
    }
  }
}

}  // namespace
}  // namespace vantrel::api
