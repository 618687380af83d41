// The member's directory view over a running session and the organisation's policy service on
// 127.0.0.1: no organisation, an enrolled member before any publication, the published listing
// with the own entry marked, and what each view leaves in the shown user ids.

#include "vantrel/shell/org_directory/org_directory_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/running_session.hpp"
#include "invoke_fixture.hpp"
#include "vantrel/crypto/org/org_directory.hpp"
#include "vantrel/crypto/org/policy_access.hpp"
#include "vantrel/net/policy/policy_client.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/shell/discovery/discovery.hpp"
#include "vantrel/shell/org_policy/org_policy_commands.hpp"
#include "vantrel/shell/shell/endpoints.hpp"
#include "vantrel/shell/startup/program.hpp"
#include "vantrel/testing/org_world.hpp"
#include "vantrel/testing/policy_double.hpp"

namespace vantrel::shell {
namespace {

using vantrel::testing::shared_org_world;

// The policy double stands in for the organisation's service, and the VANTREL_POLICY_URL variable
// points the program at it. A test enrols the session, publishes a directory as an administrator
// would, and then reads it back through the command.
class OrgDirectoryView : public testing::RunningSessionSuite<OrgDirectoryView> {
 protected:
  void SetUp() override {
    RunningSessionSuite::SetUp();
    if (HasFatalFailure()) return;
    add_org_policy_commands(registry_);
    auto states = std::make_shared<StateRegistry>();
    states->add(std::make_shared<Slot>(Slot{cell_}));
    // The commands and the test hold the same object, so the test can both seed the shown ids and
    // read what a view left there.
    states->add(shown_);
    states->close();
    states_ = states;
    vantrel::testing::PolicyDouble::Options options;
    // The double starts at the present time, so stamps taken from now() agree with the system time
    // used for the enrolment link.
    options.start_unix_secs = unix_now_secs();
    service_ = std::make_unique<vantrel::testing::PolicyDouble>(options);
    service_->add_org(shared_org_world().org_id(), shared_org_world().access());
    // The organisation is added first, then its trust anchor and a first policy bundle, so that
    // enrolling finds them in place. No directory is published here, which the none_published step
    // relies on.
    service_->publish_anchor(shared_org_world().org_id(),
                             shared_org_world().anchor_bytes(1, now()));
    service_->publish_bundle(shared_org_world().org_id(), 1,
                             shared_org_world().bundle_bytes(1, now(), proto::PolicyDocument{}));
    ::setenv("VANTREL_POLICY_URL", service_->base_url().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VANTREL_POLICY_URL");
    // The variable is cleared before the service goes, so it doesn't keep naming a closed address
    // for a later test in the same process.
    service_.reset();
    RunningSessionSuite::TearDown();
  }
  // Time is read from the service's own clock, so what the test signs carries the time the service
  // itself goes by.
  std::uint64_t now() const { return service_->shared_clock()->now_unix_secs(); }
  std::string call(const std::string& command, const std::string& body = "{}") {
    return testing::invoke_and_wait(registry_, answers_,
                                    testing::json_invocation(answers_, command, body, states_));
  }
  nlohmann::json view() {
    const std::string reply = call("org_directory_view");
    EXPECT_TRUE(reply.starts_with("ok:")) << reply;
    // An error reply is not JSON, so it is not parsed. The caller gets a null value and its own
    // comparison fails as well.
    return reply.starts_with("ok:") ? nlohmann::json::parse(reply.substr(3)) : nlohmann::json{};
  }
  std::vector<std::string> shown() {
    // Commands run on the runtime's worker threads and may write the list, so it is copied under
    // its mutex.
    std::lock_guard lock(shown_->mutex);
    return shown_->user_ids;
  }
  // The organisation's directory of `users` (address, user id) as its administrators publish it.
  void publish_directory(const std::vector<std::pair<std::string, std::string>>& users) {
    // The body is signed by the owner, sealed under the organisation's policy key, wrapped in an
    // access request by administrator admin_a, and uploaded. The order matters: the signature lies
    // inside the seal. Assertions here only leave this function, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    proto::OrgDirectory body;
    body.org_id = shared_org_world().org_id();
    body.version = 1;
    body.issued_at = now();
    body.org_name = decltype(body.org_name)::copy("Example Ltd").value();
    ASSERT_TRUE(body.domains.push(decltype(body.domains)::value_type::copy("example.com").value()));
    for (const auto& [address, user] : users) {
      proto::DirectoryEntry e;
      e.mail_address = decltype(e.mail_address)::copy(address).value();
      e.user_address = decltype(e.user_address)::copy(user).value();
      e.display_name = decltype(e.display_name)::copy("Someone").value();
      ASSERT_TRUE(body.entries.push(std::move(e)));
    }
    // Kept in a named variable because shared is a view into its policy key. A view into a
    // temporary would dangle on the next line.
    const proto::OrgIdentity identity = shared_org_world().identity();
    const auto shared = identity.policy_key.view();
    auto signed_directory = crypto::sign_org_directory(shared_org_world().owner, body);
    ASSERT_TRUE(signed_directory) << int(signed_directory.error().code()) << " "
                                  << signed_directory.error().name;
    auto sealed = crypto::seal_org_directory(shared, *signed_directory);
    ASSERT_TRUE(sealed);
    auto publication = crypto::directory_access(shared_org_world().admin_a, shared, *sealed, now());
    ASSERT_TRUE(publication);
    net::PolicyClientOptions options;
    options.deployment = nullptr;
    auto client =
        net::policy_client_with(service_->base_url(), service_->shared_clock(), options).value();
    // If the upload fails, the message shows the double's last reason for refusing.
    ASSERT_TRUE(rt::block_on(runtime_.handle(),
                             net::publish_org_directory(client, std::move(*publication))))
        << service_->last_refusal();
  }

  rt::Runtime runtime_{rt::workers(2)};
  rt::Handle::EnterGuard entered_{runtime_.handle().enter()};
  testing::Answers answers_;
  CommandRegistry registry_;
  std::shared_ptr<DirectoryShown> shown_ = std::make_shared<DirectoryShown>();
  std::shared_ptr<const StateRegistry> states_;
  std::unique_ptr<vantrel::testing::PolicyDouble> service_;
};

TEST_F(OrgDirectoryView, TheMemberSeesTheListingWithItsOwnEntryAndTheShownIdsFollowEachView) {
  running_->attach();
  // A leftover id is planted so that the empty list below proves the view cleared it. An untouched
  // list would have been empty anyway.
  shown_->user_ids = {"left.0123-4567-89ab"};
  // No organisation at all: not_member, and nothing is shown any more.
  EXPECT_EQ(call("org_directory_view"), R"(ok:{"status":"not_member","directory":null})");
  EXPECT_TRUE(shown().empty());

  const std::string link =
      shared_org_world().enroll_link(service_->base_url(), unix_now_secs() + 600);
  // Enrolling answers with the organisation's name as a JSON string.
  ASSERT_EQ(call("org_enroll", nlohmann::json{{"link", link}}.dump()), R"(ok:"Example Ltd")");
  // Membership without a publication has its own status, distinct from not_member above.
  EXPECT_EQ(view()["status"], "none_published");

  // The own entry needs the running session's real address, since is_self depends on the entry
  // matching it.
  const std::string own = proto::fmt_user_address(running_->app()->session->own_address);
  const std::string other = "bob.0123-4567-89ac";
  ASSERT_NO_FATAL_FAILURE(publish_directory({{"bob@example.com", other}, {"me@example.com", own}}));
  const nlohmann::json listed = view();
  ASSERT_EQ(listed["status"], "listed") << listed.dump();
  const auto& entries = listed["directory"]["entries"];
  ASSERT_EQ(entries.size(), 2u);
  // The whole object is compared, so an added or missing field fails too.
  EXPECT_EQ(entries[0], (nlohmann::json{{"address", "bob@example.com"},
                                        {"user_id", other},
                                        {"name", "Someone"},
                                        {"is_self", false},
                                        {"is_contact", false}}));
  EXPECT_EQ(entries[1]["is_self"], true);
  EXPECT_EQ(entries[1]["is_contact"], false);
  EXPECT_EQ(listed["directory"]["version"], 1);
  // The shown ids follow the order of the entries and include the member's own.
  EXPECT_EQ(shown(), (std::vector<std::string>{other, own}));

  // A failing view keeps what the last one showed.
  service_->set_fault(proto::org_directory_path(shared_org_world().org_id()),
                      vantrel::testing::TestReply::with_body(503, {}));
  // The service answers 503 for the directory path. Unlike not_member, which is a definite answer
  // and clears the ids, an error says nothing about the listing.
  EXPECT_TRUE(call("org_directory_view").starts_with("err:"));
  EXPECT_EQ(shown(), (std::vector<std::string>{other, own}));
  service_->clear_faults();
  // The session is ended on the runtime it was started with, not on the one this suite uses for
  // commands.
  rt::block_on(running_->app()->session->runtime, api::end_app_session_task(*running_->app()));
}

}  // namespace
}  // namespace vantrel::shell
