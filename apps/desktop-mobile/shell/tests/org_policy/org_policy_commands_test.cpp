#include "vantrel/shell/org_policy/org_policy_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../support/running_session.hpp"
#include "invoke_fixture.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/session/policy/slot.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/shell/shell/endpoints.hpp"
#include "vantrel/shell/startup/program.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/org_world.hpp"
#include "vantrel/testing/policy_double.hpp"

namespace vantrel::shell {
namespace {

using vantrel::testing::shared_org_world;

std::string error_of(proto::ErrorKind kind) {
  return std::string(R"(err:{"code":")") + std::string(proto::error_code(kind)) +
         R"(","message":")" + std::string(proto::error_message(kind)) + "\"}";
}

// The member's session and the organisation's policy service on 127.0.0.1 (its clock at the wall
// time, as the session's is), the anchor and a first bundle published.
class OrgPolicyCommands : public testing::RunningSessionSuite<OrgPolicyCommands> {
 protected:
  void SetUp() override {
    RunningSessionSuite::SetUp();
    if (HasFatalFailure()) return;
    add_org_policy_commands(registry_);
    auto states = std::make_shared<StateRegistry>();
    states->add(std::make_shared<Slot>(Slot{cell_}));
    states->close();
    states_ = states;
    vantrel::testing::PolicyDouble::Options options;
    options.start_unix_secs = unix_now_secs();
    service_ = std::make_unique<vantrel::testing::PolicyDouble>(options);
    service_->add_org(shared_org_world().org_id(), shared_org_world().access());
    service_->publish_anchor(shared_org_world().org_id(),
                             shared_org_world().anchor_bytes(1, now()));
    publish(1, 9000);
  }
  void TearDown() override {
    service_.reset();
    RunningSessionSuite::TearDown();
  }

  std::uint64_t now() const { return service_->shared_clock()->now_unix_secs(); }
  void publish(std::uint64_t version, std::uint64_t max_attachment) {
    proto::PolicyDocument d;
    d.content.max_attachment_bytes = max_attachment;
    service_->publish_bundle(shared_org_world().org_id(), version,
                             shared_org_world().bundle_bytes(version, now(), d));
  }
  std::string link(std::uint64_t expires_at) const {
    return shared_org_world().enroll_link(service_->base_url(), expires_at);
  }
  std::string call(const std::string& command, const std::string& body = "{}") {
    return testing::invoke_and_wait(registry_, answers_,
                                    testing::json_invocation(answers_, command, body, states_));
  }
  static std::string link_arg(const std::string& text) { return R"({"link":")" + text + "\"}"; }

  rt::Runtime runtime_{rt::workers(2)};
  rt::Handle::EnterGuard entered_{runtime_.handle().enter()};
  testing::Answers answers_;
  CommandRegistry registry_;
  std::shared_ptr<const StateRegistry> states_;
  std::unique_ptr<vantrel::testing::PolicyDouble> service_;
};

TEST_F(OrgPolicyCommands, RefusedLinksAnswerTheirErrors) {
  // Without a running session.
  EXPECT_EQ(call("managed_view"), "ok:null");
  EXPECT_EQ(call("org_enroll", link_arg(link(unix_now_secs() + 600))),
            error_of(proto::ErrorKind::NotInitialized));
  running_->attach();
  EXPECT_EQ(call("managed_view"), "ok:null");  // no organisation
  const std::string good = link(unix_now_secs() + 600);
  struct Case {
    const char* name;
    std::string text;
    proto::ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"base64 padding", good + "=", proto::ErrorKind::InvalidLink},
      {"upper-case prefix", "VANTREL-ORG-ENROLL:" + good.substr(19), proto::ErrorKind::InvalidLink},
      {"the prefix alone", "vantrel-org-enroll:", proto::ErrorKind::InvalidLink},
      {"expired a second ago", link(unix_now_secs() - 1), proto::ErrorKind::InviteExpired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("org_enroll", link_arg(c.text)), error_of(c.kind));
  }
  EXPECT_EQ(call("managed_view"), "ok:null");
  EXPECT_EQ(service_->server().request_count(), 0u);
}

// A session of its own: the device it enrols stays enrolled for the suite's other tests.
class OrgPolicyEnrolment : public OrgPolicyCommands {};

TEST_F(OrgPolicyEnrolment, ALinkEnrolsTheDeviceWhichThenFollowsThePolicy) {
  running_->attach();
  // Surrounding white space is trimmed.
  EXPECT_EQ(call("org_enroll", link_arg("  " + link(unix_now_secs() + 600) + "\\n")),
            R"(ok:"Example Ltd")");
  const auto view = call("managed_view");
  EXPECT_NE(view.find(R"("org":"Example Ltd")"), std::string::npos) << view;
  EXPECT_NE(view.find(R"("version":1)"), std::string::npos) << view;
  EXPECT_NE(view.find(R"("lock":null)"), std::string::npos) << view;
  // Enrolling again keeps the one watch, which takes the next bundle from its held poll.
  EXPECT_EQ(call("org_enroll", link_arg(link(unix_now_secs() + 600))), R"(ok:"Example Ltd")");
  ASSERT_TRUE(vantrel::testing::eventually([&] { return service_->held_fetches() == 1; }));
  publish(2, 4000);
  // The held poll answered with version 2, and the watch holds its next one (which it may have
  // started before this reads the count).
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] { return call("managed_view").find(R"("version":2)") != std::string::npos; }));
  ASSERT_TRUE(vantrel::testing::eventually([&] { return service_->held_fetches() == 1; }));
  // The lock's end of the watch, before the service goes.
  rt::block_on(running_->app()->session->runtime, api::end_app_session_task(*running_->app()));
}

}  // namespace
}  // namespace vantrel::shell
