// The organisation directory as an administrator's running session fetches and opens it from the
// policy double on 127.0.0.1: nothing before a publication, the opened directory after, a body
// that does not decode and one of another organisation refused, the service's code 3, and a
// state that is no administrator's.

#include "vantrel/api/session/org_directory.hpp"
#include "../business/policy_double_client.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "../business/software_store.hpp"
#include "shared_world.hpp"
#include "vantrel/api/business/org_creation.hpp"
#include "vantrel/crypto/org/org_directory.hpp"
#include "vantrel/crypto/org/policy_access.hpp"
#include "vantrel/platform/org_admin_keys.hpp"
#include "vantrel/testing/org_records.hpp"
#include "vantrel/testing/policy_double.hpp"

namespace vantrel::api {
namespace {
namespace org_directory_tests {

using proto::ErrorKind;

class OrgDirectoryFetch : public ::testing::Test {
 protected:
  static testing::SessionWorld& world() { return shared_session_world(); }

  void SetUp() override {
    testing::PolicyDouble::Options options;
    options.check_statements = true;
    service_ = std::make_unique<testing::PolicyDouble>(std::move(options));
    client_.emplace(policy_client_of(*service_).value());
    ASSERT_TRUE(business::create_org(admin_, store_, "Example Ltd", "example.com",
                                     proto::parse_user_address(testing::kOwnerUser).value(),
                                     now()));
    auto keys = platform::admin_device_keys(admin_, store_).value();
    const auto access = crypto::policy_access_key(keys.org.shared_key.view(), org_id());
    testing::PolicyAccess value{};
    std::copy(access.view().begin(), access.view().end(), value.begin());
    service_->add_org(org_id(), value);
    account_ = std::make_unique<Account>(world().unlock("org-directory"));
    auto started = world().start(*account_, quiet_session_config(service_->shared_clock()));
    ASSERT_TRUE(started) << proto::error_code(started.error());
    session_ = *started;
  }
  void TearDown() override {
    if (session_) world().stop(session_);
    session_.reset();
    account_.reset();
    service_.reset();
  }

  std::uint64_t now() const { return service_->shared_clock()->now_unix_millis() / 1000; }
  proto::OrgId org_id() const { return std::get<proto::AdminState>(*admin_.org).org.org_id; }
  KindResult<std::optional<proto::SignedOrgDirectory>> entries() {
    return world().run(org_directory_entries(session_, *client_, admin_, store_));
  }
  // A directory of version 1 signed by the organisation key and sealed under its shared key.
  proto::SealedOrgRecord sealed_directory(const proto::OrgId& org, const crypto::IdentityKey& owner,
                                          crypto::KeyView shared) {
    proto::OrgDirectory body;
    body.org_id = org;
    body.version = 1;
    body.issued_at = now();
    body.org_name = decltype(body.org_name)::copy("Example Ltd").value();
    (void)body.domains.push(decltype(body.domains)::value_type::copy("example.com").value());
    auto signed_directory = crypto::sign_org_directory(owner, std::move(body)).value();
    return crypto::seal_org_directory(shared, signed_directory).value();
  }
  void publish(const proto::SealedOrgRecord& sealed) {
    auto keys = platform::admin_device_keys(admin_, store_).value();
    auto publication =
        crypto::directory_access(keys.own, keys.org.shared_key.view(), sealed, now()).value();
    ASSERT_TRUE(world().run(net::publish_org_directory(*client_, std::move(publication))))
        << service_->last_refusal();
  }

  std::unique_ptr<testing::PolicyDouble> service_;
  std::optional<net::PolicyClient> client_;
  business::SoftwareStore store_;
  proto::BusinessState admin_;
  std::unique_ptr<Account> account_;
  SessionHandle session_;
};

TEST_F(OrgDirectoryFetch, NothingBeforeAPublicationAndTheOpenedDirectoryAfter) {
  auto none = entries();
  ASSERT_TRUE(none) << proto::error_code(none.error()) << " " << service_->last_refusal();
  EXPECT_FALSE(none->has_value());

  auto keys = platform::admin_device_keys(admin_, store_).value();
  publish(sealed_directory(org_id(), keys.org.org_key, keys.org.shared_key.view()));
  auto listed = entries();
  ASSERT_TRUE(listed) << proto::error_code(listed.error()) << " " << service_->last_refusal();
  ASSERT_TRUE(listed->has_value());
  EXPECT_EQ((*listed)->body.org_name.view(), "Example Ltd");
  EXPECT_EQ((*listed)->body.version, 1u);
}

TEST_F(OrgDirectoryFetch, RefusalsAnswerTheirKinds) {
  auto keys = platform::admin_device_keys(admin_, store_).value();
  // A directory sealed under another key: it does not open.
  crypto::Key32 other_shared;
  std::fill(other_shared.writable().begin(), other_shared.writable().end(), 0x42);
  publish(sealed_directory(org_id(), keys.org.org_key, other_shared.view()));
  EXPECT_EQ(entries().error(), ErrorKind::VerificationFailed);

  service_->set_fault(proto::org_directory_path(org_id()), testing::policy_error_reply(409, 3));
  EXPECT_EQ(entries().error(), ErrorKind::SyncStale);
  // A well-formed answer whose sealed directory does not decode.
  proto::OrgDirectoryRecord damaged;
  damaged.sealed = decltype(damaged.sealed)::from(proto::Bytes{0x00, 0xFF, 0x01}).value();
  service_->set_fault(proto::org_directory_path(org_id()),
                      testing::TestReply::with_body(200, proto::encode_versioned(damaged).value()));
  EXPECT_EQ(entries().error(), ErrorKind::VerificationFailed);
  service_->clear_faults();

  proto::BusinessState member;
  member.org = proto::MemberState{};
  EXPECT_EQ(world().run(org_directory_entries(session_, *client_, member, store_)).error(),
            ErrorKind::NotAdmin);
  EXPECT_EQ(world().run(org_directory_entries(nullptr, *client_, admin_, store_)).error(),
            ErrorKind::NotInitialized);
}

}  // namespace org_directory_tests
}  // namespace
}  // namespace vantrel::api
