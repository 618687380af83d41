// Publishing an organisation address binding against the directory double: what is refused
// before anything is sent, the answers that count as published, and the request as sent.

#include "vantrel/api/account/binding_publish.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vantrel/api/account/install.hpp"
#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/proto/directory/directory_records.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/testing/account_fixture.hpp"
#include "vantrel/testing/directory_double.hpp"
#include "vantrel/testing/fixed_identity.hpp"
#include "vantrel/testing/org_records.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;
using ::vantrel::testing::fixed_identity;

// In seconds, and the start of every valid window here except where a test sets its own.
constexpr std::uint64_t kIssued = 1'700'000'000;

// The publisher is filled in by hand rather than from an installed account, so each test can
// change one field and see what that alone does.
class BindingPublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = net::directory_client_new(directory_.base_url());
    ASSERT_TRUE(client);
    publisher_.registered = true;
    publisher_.identity_key = member_;
    // The address comes from the member's key and the name "ada" together, and a binding must be
    // issued to exactly this address to be accepted.
    publisher_.user_address = crypto::user_fingerprint(member_.public_key().view(), "ada");
    publisher_.client = std::move(*client);
  }
  // Issued to the publisher's own account, or to `user`.
  proto::OrgBinding issued(std::string_view mail, std::uint64_t window) {
    return issued(mail, window, publisher_.user_address);
  }
  // The window is a length in seconds added to kIssued. The checks are EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  proto::OrgBinding issued(std::string_view mail, std::uint64_t window,
                           const proto::UserAddress& user) {
    auto address = proto::parse_mail_address(mail);
    EXPECT_TRUE(address);
    auto b = crypto::sign_org_binding(org_, *address, user, kIssued, kIssued + window);
    EXPECT_TRUE(b);
    return *b;
  }
  // A binding the organisation signed with any window, even one its own signer refuses.
  proto::OrgBinding signed_with_window(std::uint64_t from, std::uint64_t until) {
    // Starts from a valid binding only to fill in the other fields; its signature is replaced
    // below.
    proto::OrgBinding b = issued("ada@example.org", 100);
    b.valid_from = from;
    b.valid_until = until;
    // The bytes must be taken after the new window is set, since the signature covers it. In the
    // other order the binding would fail on its signature and the window rule would go untested.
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
  // Keeps only requests whose target contains "/binding", so other traffic to the directory does
  // not upset the counts.
  std::vector<::vantrel::testing::TestRequest> binding_requests() {
    std::vector<::vantrel::testing::TestRequest> out;
    for (auto& r : directory_.server().requests())
      if (r.target.find("/binding") != std::string::npos) out.push_back(r);
    return out;
  }

  crypto::IdentityKey member_ = fixed_identity(21);
  crypto::IdentityKey org_ = fixed_identity(22);
  ::vantrel::testing::DirectoryDouble directory_;
  // Members are destroyed in reverse order, so the publisher with its client goes first, then the
  // runtime, and the directory double last.
  rt::Runtime runtime_{rt::workers(1)};
  BindingPublisher publisher_;
};

TEST_F(BindingPublishTest, PublishesUnderTheDomainWithoutAuthorization) {
  // 34,560,000 seconds is 400 days of 86,400 seconds, the longest window accepted.
  auto r = publish(signed_with_window(kIssued, kIssued + 34'560'000));
  ASSERT_TRUE(r) << proto::error_code(r.error());
  EXPECT_EQ(*r, "ada@example.org");
  // Capitals in the address are folded to lower case in the answer.
  EXPECT_EQ(*publish(issued("Ada@Example.ORG", 60)), "ada@example.org");
  auto sent = binding_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].target, "/v1/org/example.org/binding");
  EXPECT_FALSE(sent[0].header("Authorization"));
  auto body = proto::decode_directory_body<proto::BindingPublishRequest>(sent[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->member_key, member_.public_key());
  // Checked ten seconds into the window, with the member's key, on the binding as it was sent and
  // not on the one handed to publish.
  const auto verified =
      crypto::verify_bound_address(body->binding, member_.public_key().view(), kIssued + 10);
  EXPECT_TRUE(verified);
}

// The business entry point answers the organisation address record besides the address: the
// binding as published, the organisation key's digest, the account's key and the business
// state's organisation. A state with no organisation is internal, after the publication.
TEST_F(BindingPublishTest, TheBusinessEntryPointAnswersTheOrganisationAddressRecord) {
  // Issues a fresh binding for each address, so the three calls differ only in the address and in
  // the business state set before them.
  auto business_publish = [&](std::string_view mail) {
    return rt::block_on(runtime_.handle(), business_binding_publish(publisher_, issued(mail, 60)));
  };
  const proto::OrgRecord org = ::vantrel::testing::sample_org_record();
  // An administrator's state holds the organisation record, which supplies both the id and the
  // name checked below.
  publisher_.business =
      proto::BusinessState{proto::OrgStanding(::vantrel::testing::sample_admin_state(org))};
  auto admin = business_publish("b@example.org");
  ASSERT_TRUE(admin) << proto::error_code(admin.error());
  EXPECT_EQ(admin->address, "b@example.org");
  EXPECT_EQ(admin->binding.mail_address.view(), "b@example.org");
  const OrgAddressRecord& record = admin->record;
  // The record carries the binding in encoded form, so it is decoded again to compare it with the
  // one returned beside it.
  auto carried = proto::decode_versioned<proto::OrgBinding>(record.binding);
  ASSERT_TRUE(carried);
  EXPECT_EQ(*carried, admin->binding);
  EXPECT_LE(record.binding.size(), kOrgAddressBindingMax);
  EXPECT_EQ(record.org_key_digest, crypto::digest32(org_.public_key().view()));
  EXPECT_EQ(record.member_key, member_.public_key());
  EXPECT_EQ(record.org_id, org.org_id);
  EXPECT_EQ(record.org_name, org.name.view());

  // A member's state supplies the organisation's id but no name, so org_name is empty. The id is
  // filled with 0x5A to make it recognisable in the record.
  auto member_state = ::vantrel::testing::sample_member_state(false);
  member_state.membership.org_id.fill(0x5A);
  publisher_.business = proto::BusinessState{proto::OrgStanding(member_state)};
  auto member = business_publish("c@example.org");
  ASSERT_TRUE(member) << proto::error_code(member.error());
  EXPECT_EQ(member->record.org_id, member_state.membership.org_id);
  EXPECT_EQ(member->record.org_name, "");

  publisher_.business = proto::BusinessState{};
  auto none = business_publish("d@example.org");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrorKind::Internal);
  // Three publications for b, c and d: the last one reached the directory although the call ended
  // in an error, so a caller must not read that error as "not published".
  EXPECT_EQ(binding_requests().size(), 3u);
}

TEST_F(BindingPublishTest, RefusalsBeforeAnyRequest) {
  // Differs from the publisher in both key and name, so the binding issued to it is properly
  // signed but belongs to someone else.
  const auto other = crypto::user_fingerprint(fixed_identity(23).public_key().view(), "bob");
  proto::OrgBinding tampered = issued("ada@example.org", 100);
  tampered.valid_until += 1;  // no longer what the organisation signed
  struct Case {
    const char* what;
    proto::OrgBinding binding;
    bool registered;
    ErrorKind error;
  };
  // Each row breaks one condition. The 400-day and empty windows are signed over their actual
  // values, so it is the window that is refused; 34,560,001 is a single second too many.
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
    // Set for every row, because the first one turns the flag off for the shared publisher.
    publisher_.registered = c.registered;
    auto r = publish(c.binding);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // Covers all five rows at once: none of the refusals may have reached the directory.
  EXPECT_TRUE(binding_requests().empty());
}

TEST_F(BindingPublishTest, AnswersThatCountAsPublished) {
  using ::vantrel::testing::TestReply;
  struct Case {
    TestReply reply;
    // Empty means the answer counts as published.
    std::optional<ErrorKind> error;
  };
  // Success is a 204 with no body or a 200 whose body is exactly one zero byte. Another value or
  // an extra byte fails verification even with status 200, while 404 and 500 map to errors of
  // their own.
  const Case cases[] = {
      {TestReply::with_body(204, {}), std::nullopt},
      {TestReply::with_body(200, {0x00}), std::nullopt},
      {TestReply::with_body(200, {0x01}), ErrorKind::VerificationFailed},
      {TestReply::with_body(200, {0x00, 0x00}), ErrorKind::VerificationFailed},
      {TestReply::with_body(404, {}), ErrorKind::NotFound},
      {TestReply::with_body(500, {}), ErrorKind::ServerRejected},
  };
  for (const auto& c : cases) {
    // Sets the answer for this one path before each publication, so every row sees its own reply.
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

// An installed account the directory never registered (its registration still pending): the
// publisher made from it carries the flag, and a binding this account could countersign is
// refused before any signing or request. The same binding publishes once the flag is set.
class BindingPublishAccountTest : public ::vantrel::testing::AccountFixture {
 protected:
  ::vantrel::testing::DirectoryDouble directory_;
  rt::Runtime runtime_{rt::workers(1)};
};

TEST_F(BindingPublishAccountTest, AnUnregisteredAccountIsRefusedBeforeSigning) {
  auto pending = confirmed_pending("acct", "ada", "binding-pass", directory_.base_url());
  auto account = install_new_account(pending);
  ASSERT_TRUE(account) << proto::error_code(account.error());
  ASSERT_FALSE(account->registered);
  auto publisher = binding_publisher(*account);
  ASSERT_TRUE(publisher);
  EXPECT_FALSE(publisher->registered);
  // The key is there, so the refusal that follows comes from the registration flag and not from a
  // missing identity.
  ASSERT_TRUE(publisher->identity_key);

  const crypto::IdentityKey org = fixed_identity(22);
  auto address = proto::parse_mail_address("ada@example.org");
  ASSERT_TRUE(address);
  // Issued to this account's own address with a window of one hour, so nothing in the binding
  // itself gives a reason to refuse it.
  auto binding =
      crypto::sign_org_binding(org, *address, account->user_address, kIssued, kIssued + 3600);
  ASSERT_TRUE(binding);
  auto refused = rt::block_on(runtime_.handle(), family_binding_publish(*publisher, *binding));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrorKind::NotRegistered);
  // The business entry point applies the same check, and answers NotRegistered although no
  // business state was set up here.
  auto business = rt::block_on(runtime_.handle(), business_binding_publish(*publisher, *binding));
  ASSERT_FALSE(business);
  EXPECT_EQ(business.error(), ErrorKind::NotRegistered);
  // Looks at every request and not only at bindings, so installing the account and making the
  // publisher sent nothing either.
  EXPECT_TRUE(directory_.server().requests().empty());

  // The only change between the refused calls and the one that succeeds; publisher, binding and
  // directory stay the same.
  publisher->registered = true;
  auto published = rt::block_on(runtime_.handle(), family_binding_publish(*publisher, *binding));
  ASSERT_TRUE(published) << proto::error_code(published.error());
  EXPECT_EQ(*published, "ada@example.org");
}

}  // namespace
}  // namespace vantrel::api
