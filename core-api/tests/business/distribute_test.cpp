// An administrator's device publishing the organisation's anchor and policy to the policy double,
// which keeps a publication only when its statement is signed by one of the record's
// administrators and binds the body and the members' access value: the order of the two
// publications, what a member device opens from them, the refusals and service faults, and the
// members' receipts read back.

#include "vantrel/api/business/distribute.hpp"
#include "policy_double_client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "software_store.hpp"
#include "vantrel/api/business/org_creation.hpp"
#include "vantrel/crypto/org/org_anchor.hpp"
#include "vantrel/crypto/org/policy_access.hpp"
#include "vantrel/crypto/org/policy_apply.hpp"
#include "vantrel/crypto/org/sealed_records.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/platform/org_admin_keys.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/testing/org_records.hpp"
#include "vantrel/testing/policy_double.hpp"

namespace vantrel::api::business {
namespace {
namespace distribute_tests {

using proto::ErrorKind;

// A fixed time, so the issue and signing times found in the publications can be compared exactly.
constexpr std::uint64_t kNow = 1'800'000'000;

// The founder (the record's first administrator) in another role.
void set_own_role(proto::OrgRecord& record, proto::AdminRole role) {
  // Takes the list out, changes its first entry and builds the bounded list again. The record's
  // version is left alone, so a changed role does not alter the version a distribution reports.
  auto admins = record.admins.items();
  admins[0].role = role;
  record.admins = decltype(record.admins)::from(std::move(admins)).value();
}

class PolicyDistributionTest : public ::testing::Test {
 public:  // the cases' set-up steps reach the members
  // Also called by hand for each case of the refusals table, so it has to clear the state and
  // replace the double instead of relying on a new fixture.
  void SetUp() override {
    state_ = {};
    vantrel::testing::PolicyDouble::Options options;
    // Makes the double check each statement against the keys and access value registered below. A
    // wrong signature then shows up as a refusal.
    options.check_statements = true;
    service_ = std::make_unique<vantrel::testing::PolicyDouble>(std::move(options));
    // Has to run before admin_device_keys, which reads the keys that founding the organisation
    // leaves in state_ and store_.
    auto setup = create_org(state_, store_, "Example Ltd", "example.com",
                            proto::parse_user_address(vantrel::testing::kOwnerUser).value(), kNow);
    ASSERT_TRUE(setup) << proto::error_kind_name(setup.error());
    auto keys = platform::admin_device_keys(state_, store_);
    ASSERT_TRUE(keys);
    shared_ = crypto::Key32(keys->org.shared_key.view());
    // The access value is derived from the shared key and the organisation's id. The double is
    // given only this value, so it can check access without holding the key that opens the
    // publications.
    const auto access = crypto::policy_access_key(shared_.view(), org_id());
    std::copy(access.view().begin(), access.view().end(), access_.begin());
    service_->add_org(org_id(), access_);
    service_->set_admin_keys(org_id(), {keys->own.public_key()});
    // Moves the key out of `keys`, so it must come after the public key was registered from it.
    // The tests need it to sign approvals and to compare public keys.
    own_key_ = std::make_unique<crypto::IdentityKey>(std::move(keys->own));
  }

  // std::get throws unless state_ holds an AdminState. org_id() and path() go through here too, so
  // they cannot be used once a test has put a MemberState in its place.
  proto::AdminState& admin() { return std::get<proto::AdminState>(*state_.org); }
  proto::OrgId org_id() { return admin().org.org_id; }
  // Version 1 of a policy, approved by the founder.
  void set_policy(std::uint64_t max_attachment_bytes) {
    // The document has to be complete before it is approved: the signature covers the
    // organisation, version 1 and the document, and a later change would no longer match it.
    auto& policy = admin().org.policy;
    policy.version = 1;
    policy.issued_at = kNow;
    policy.document.content.max_attachment_bytes = max_attachment_bytes;
    auto approval = crypto::sign_policy_approval(*own_key_, org_id(), 1, policy.document).value();
    // Cleared first, so the founder's approval is the only one.
    policy.approvals = {};
    ASSERT_TRUE(
        policy.approvals.push(proto::Approval{*approval.admin_key, 1, *approval.signature}));
  }
  net::PolicyClient client() { return policy_client_of(*service_).value(); }
  // Runs the distribution to its end and makes a new client for each call. `time` is the moment
  // the statements are signed with.
  KindResult<PolicyDistribution> distribute(std::uint64_t time = kNow) {
    return rt::block_on(runtime_.handle(), distribute_policy(state_, store_, client(), time));
  }
  // With no rest this is the bundle's path, and "/anchor" added to it gives the anchor's.
  std::string path(std::string_view rest = "") {
    return proto::policy_path(org_id()) + std::string(rest);
  }

  rt::Runtime runtime_{rt::workers(1)};
  std::unique_ptr<vantrel::testing::PolicyDouble> service_;
  SoftwareStore store_;
  proto::BusinessState state_;
  crypto::Key32 shared_;
  vantrel::testing::PolicyAccess access_{};
  std::unique_ptr<crypto::IdentityKey> own_key_;
};

// Swaps the log set-up for a capturing layer while it lives. On destruction it sets Warn with no
// layers and does not bring back an earlier set-up, so two of these should not overlap.
class LogCapture {
 public:
  LogCapture() : layer_(std::make_shared<rt::log::CaptureLayer>()) {
    rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {layer_});
  }
  ~LogCapture() { rt::log::replace(rt::log::Filter::level(rt::log::Level::Warn), {}); }
  // Gives the version of each publishing event in log order, as text. An event without that field
  // adds nothing, so a missing version shows up as a shorter list.
  std::vector<std::string> published_versions() const {
    std::vector<std::string> out;
    for (const auto& r : layer_->named("org_policy_published"))
      for (const auto& [k, v] : r.fields)
        if (k == "version") out.push_back(v);
    return out;
  }

 private:
  std::shared_ptr<rt::log::CaptureLayer> layer_;
};

TEST_F(PolicyDistributionTest, AnchorFirstThenTheBundleAMemberDeviceOpensAndVerifies) {
  set_policy(4096);
  LogCapture log;
  auto published = distribute();
  ASSERT_TRUE(published) << proto::error_kind_name(published.error()) << " "
                         << service_->last_refusal();
  // The pair holds the policy's version and the organisation record's version, which count
  // separately.
  EXPECT_EQ(*published, (PolicyDistribution{1, admin().org.version}));
  // The order matters: the anchor carries the signing key with which a member device verifies the
  // bundle, so it has to be there first.
  EXPECT_EQ(service_->published_paths(), (std::vector<std::string>{path("/anchor"), path()}));
  EXPECT_EQ(log.published_versions(), std::vector<std::string>{"1"});

  // The anchor as a member device opens it with the shared key of its enrolment link.
  auto anchor_publication = service_->publication(path("/anchor"));
  ASSERT_TRUE(anchor_publication);
  auto sealed_anchor = crypto::org_anchor_decode(anchor_publication->published.view());
  ASSERT_TRUE(sealed_anchor);
  // Opening needs the shared key and the organisation's id, both of which a member device has.
  auto anchor = crypto::open_org_anchor(shared_.view(), org_id(), *sealed_anchor);
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->body.issued_at, kNow);
  EXPECT_EQ(*anchor->body.signing_key, admin().org.org_key);
  ASSERT_EQ(anchor->body.admin_keys.size(), 1u);
  EXPECT_EQ(anchor->body.admin_keys[0], own_key_->public_key());

  // The bundle: sealed under the shared key, signed by the organisation's signing key, carrying
  // the record's policy and its approval, and its statement's wake token the members' own.
  auto bundle_publication = service_->publication(path());
  ASSERT_TRUE(bundle_publication);
  const auto& statement = bundle_publication->authority.statement;
  const auto* action = std::get_if<proto::PublishBundle>(&statement.action);
  ASSERT_TRUE(action);
  EXPECT_EQ(action->version, 1u);
  // The digest is taken over the published, sealed bytes, so the service can check the body
  // without opening it.
  EXPECT_EQ(action->bundle_digest, crypto::blake3_hash(bundle_publication->published.view()));
  // The statement names only the hash of the access value, not the value itself.
  EXPECT_EQ(action->access_hash, crypto::blake3_hash(access_));
  EXPECT_EQ(action->wake_token, crypto::policy_wake_token(shared_.view(), org_id()));
  EXPECT_EQ(statement.signed_at, kNow);
  auto bundle = crypto::policy_bundle_decode(bundle_publication->published.view());
  ASSERT_TRUE(bundle);
  auto opened = crypto::open_policy_seal(shared_.view(), *bundle, org_id());
  ASSERT_TRUE(opened);
  // Opening the seal shows only that the sender had the shared key, which members have as well.
  // The signature under org_key ties the bundle to the organisation.
  EXPECT_TRUE(crypto::verify_policy_bundle(*opened, admin().org.org_key));
  EXPECT_EQ(opened->body.document.content.max_attachment_bytes, 4096u);
  ASSERT_EQ(opened->body.approvals.size(), 1u);
  EXPECT_EQ(*opened->body.approvals[0].admin_key, own_key_->public_key());

  // org_bundle_for_distribution gives the same policy in the same wire form.
  auto again = org_bundle_for_distribution(state_, store_);
  ASSERT_TRUE(again);
  auto reopened = crypto::open_policy_seal(shared_.view(),
                                           crypto::policy_bundle_decode(*again).value(), org_id());
  ASSERT_TRUE(reopened);
  // Compares the opened bodies, so the test does not depend on the two sealed forms being equal
  // byte for byte.
  EXPECT_EQ(reopened->body, opened->body);
}

// SetUp creates an organisation without a policy. Distributing then succeeds with policy version
// 0, while asking for the bundle itself is NotFound.
TEST_F(PolicyDistributionTest, WithoutAPolicyOnlyTheAnchorIsPublished) {
  LogCapture log;
  auto published = distribute();
  ASSERT_TRUE(published) << proto::error_kind_name(published.error());
  EXPECT_EQ(*published, (PolicyDistribution{0, admin().org.version}));
  EXPECT_EQ(service_->published_paths(), std::vector<std::string>{path("/anchor")});
  EXPECT_EQ(log.published_versions(), std::vector<std::string>{"0"});
  EXPECT_EQ(org_bundle_for_distribution(state_, store_).error(), ErrorKind::NotFound);
}

// Each case changes one thing in a working set-up and names both the answer and the publications
// that the double kept.
TEST_F(PolicyDistributionTest, RefusalsAndFaultsAnswerTheirKindAndStopBeforeTheBundle) {
  struct Case {
    const char* what;
    std::function<void(PolicyDistributionTest&)> setup;
    KindResult<PolicyDistribution> expected;
    // An empty string stands for the bundle, so {""} means the bundle alone and {} means nothing
    // was published.
    std::vector<std::string> published;  // rests of the paths
  };
  // Version 1 of the policy from set_policy, and version 1 of the newly founded organisation's
  // record.
  const auto ok = KindResult<PolicyDistribution>(PolicyDistribution{1, 1});
  const auto err = [](ErrorKind k) { return KindResult<PolicyDistribution>(std::unexpect, k); };
  const auto role = [](proto::AdminRole r) {
    return [r](PolicyDistributionTest& t) { set_own_role(t.admin().org, r); };
  };
  // The path is worked out when the set-up step runs and not when the table is built, because each
  // case has its own state and its own double.
  const auto fault = [](std::string rest, unsigned status, std::uint32_t code) {
    return [rest, status, code](PolicyDistributionTest& t) {
      t.service_->set_fault(t.path(rest), vantrel::testing::policy_error_reply(status, code));
    };
  };
  // A 409 with code 3 counts as already published, so the distribution goes on and succeeds. The
  // double does not list the faulted path, so with the fault on "/anchor" only the bundle, {""},
  // is seen. Other failures at the anchor stop before the bundle, while one at the bundle leaves
  // the anchor in place.
  const Case cases[] = {
      {"a policy admin publishes", role(proto::AdminRole::PolicyAdmin), ok, {"/anchor", ""}},
      {"a seat admin publishes", role(proto::AdminRole::SeatAdmin), ok, {"/anchor", ""}},
      {"an auditor may not", role(proto::AdminRole::Auditor), err(ErrorKind::NotAdmin), {}},
      {"a member's state",
       [](PolicyDistributionTest& t) { t.state_.org = proto::MemberState{}; },
       err(ErrorKind::NotAdmin),
       {}},
      {"the device key is gone",
       [](PolicyDistributionTest& t) { t.store_.forget(); },
       err(ErrorKind::HardwareUnavailable),
       {}},
      {"the anchor is already there", fault("/anchor", 409, 3), ok, {""}},
      {"the bundle is already there", fault("", 409, 3), ok, {"/anchor"}},
      {"the anchor is refused", fault("/anchor", 404, 2), err(ErrorKind::NotFound), {}},
      {"the bundle is refused", fault("", 429, 5), err(ErrorKind::RateLimited), {"/anchor"}},
      {"the service does not know this administrator",
       [](PolicyDistributionTest& t) {
         // A newly made key takes the place of the founder's, so the statement is signed by a key
         // the double does not know and the anchor is already refused.
         t.service_->set_admin_keys(t.org_id(), {crypto::generate_identity_key()->public_key()});
       },
       err(ErrorKind::ServerRejected),
       {}},
      {"the service is down",
       [](PolicyDistributionTest& t) {
         // The connection closes without a single byte of reply, which has to read as an
         // unreachable service and not as a refusal.
         t.service_->set_fault(
             t.path("/anchor"),
             vantrel::testing::TestReply::raw_bytes("", vantrel::testing::TestReply::After::Close));
       },
       err(ErrorKind::ServerUnreachable),
       {}},
  };
  for (const auto& c : cases) {
    // Gives the case a new organisation and a new double. Without it, an earlier case's fault,
    // role or publications would carry over.
    SetUp();
    set_policy(1024);
    c.setup(*this);
    // Taken after the case's own set-up step, so only changes made by distribute() count.
    const auto before = state_;
    EXPECT_EQ(distribute(), c.expected) << c.what;
    std::vector<std::string> expected_paths;
    for (const auto& rest : c.published) expected_paths.push_back(path(rest));
    EXPECT_EQ(service_->published_paths(), expected_paths) << c.what;
    // Holds for successes as well as failures: publishing leaves no mark in the state.
    EXPECT_EQ(state_, before) << c.what;
  }
}

// The two publications are not one unit. When the second fails the first is not taken back, so
// members may see a new anchor while the bundle is still to come.
TEST_F(PolicyDistributionTest, ABundleThatTimesOutLeavesTheAnchorPublished) {
  set_policy(1024);
  // The double accepts the request but never completes an answer, so this case ends only when the
  // client's time limit runs out.
  service_->set_fault(path(), vantrel::testing::TestReply::raw_bytes(
                                  "", vantrel::testing::TestReply::After::Stall));
  EXPECT_EQ(distribute().error(), ErrorKind::ServerUnreachable);
  EXPECT_EQ(service_->published_paths(), std::vector<std::string>{path("/anchor")});
}

TEST_F(PolicyDistributionTest, TheMembersReceiptsAreReadBackAndAnAuditorMayReadThem) {
  set_policy(1024);
  ASSERT_TRUE(distribute());
  // A member device confirms version 1 as the watch does.
  auto device_key =
      std::make_shared<const crypto::IdentityKey>(crypto::generate_identity_key().value());
  // The member's side of the exchange: its own device key, a device id and the access value that
  // SetUp registered with the double.
  net::PolicyCredential credential{device_key, proto::DeviceId{0x3C}, access_};
  auto receipt = crypto::write_policy_receipt(*device_key, org_id(), 1, credential.device_id);
  ASSERT_TRUE(receipt);
  auto sent = rt::block_on(
      runtime_.handle(),
      net::send_policy_receipt(client(), org_id(), {1, receipt->signature}, credential));
  ASSERT_TRUE(sent);

  // The role changes only after distribute(), because an auditor may read receipts but not
  // publish.
  set_own_role(admin().org, proto::AdminRole::Auditor);
  auto listed =
      rt::block_on(runtime_.handle(), policy_receipts(state_, store_, client(), kNow + 60));
  ASSERT_TRUE(listed) << proto::error_kind_name(listed.error()) << " " << service_->last_refusal();
  ASSERT_EQ(listed->entries.size(), 1u);
  EXPECT_EQ(listed->entries[0].device_id, credential.device_id);
  EXPECT_EQ(listed->entries[0].version, 1u);
  // Rebuilds the receipt from the organisation, version and device id and checks the listed
  // signature against the device's key, so a receipt listed under another device or version would
  // fail.
  EXPECT_TRUE(crypto::policy_receipt_verify(
      proto::PolicyReceipt{org_id(), 1, credential.device_id, listed->entries[0].signature},
      device_key->public_key().bytes));

  // From here on org_id() would throw, so the last call works from state_ alone. A member is
  // refused with NotAdmin.
  state_.org = proto::MemberState{};
  EXPECT_EQ(
      rt::block_on(runtime_.handle(), policy_receipts(state_, store_, client(), kNow)).error(),
      ErrorKind::NotAdmin);
}

}  // namespace distribute_tests
}  // namespace
}  // namespace vantrel::api::business
