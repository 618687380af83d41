#include "vantrel/shell/org_address/org_address_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/running_session.hpp"
#include "invoke_fixture.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell {
namespace {

std::string error_of(proto::ErrorKind kind) {
  return std::string(R"(err:{"code":")") + std::string(proto::error_code(kind)) +
         R"(","message":")" + std::string(proto::error_message(kind)) + "\"}";
}

class OrgAddressCommands : public testing::RunningSessionSuite<OrgAddressCommands> {
 protected:
  void SetUp() override {
    RunningSessionSuite::SetUp();
    if (HasFatalFailure()) return;
    add_org_address_commands(registry_);
    auto states = std::make_shared<StateRegistry>();
    states->add(std::make_shared<Slot>(Slot{cell_}));
    states->close();
    states_ = states;
  }
  std::string call(const std::string& command, const std::string& body = "{}") {
    return testing::invoke_and_wait(registry_, answers_,
                                    testing::json_invocation(answers_, command, body, states_));
  }

  rt::Runtime runtime_{rt::workers(2)};
  rt::Handle::EnterGuard entered_{runtime_.handle().enter()};
  testing::Answers answers_;
  CommandRegistry registry_;
  std::shared_ptr<const StateRegistry> states_;
};

TEST_F(OrgAddressCommands, EachCommandAnswersFromTheRunningSessionAndNamesBadArguments) {
  struct Case {
    const char* command;
    std::string body;
    std::string reply;
  };
  const std::string not_initialized = error_of(proto::ErrorKind::NotInitialized);
  for (const Case& c : {
           Case{"org_resolve_address", R"({"address":"ann@example.org"})", not_initialized},
           Case{"org_rebind_warnings", "{}", not_initialized},
           Case{"org_decide_rebind", R"({"address":"ann@example.org","accept":true})",
                not_initialized},
           Case{"org_own_addresses", "{}", not_initialized},
           Case{"org_contact_addresses", R"({"userId":"ada.0123-4567-89ab"})", not_initialized},
       }) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(call(c.command, c.body), c.reply);
  }

  running_->attach();
  for (const Case& c : {
           Case{"org_rebind_warnings", "{}", "ok:[]"},
           Case{"org_decide_rebind", R"({"address":"not an address","accept":false})",
                error_of(proto::ErrorKind::InvalidAddress)},
           Case{"org_decide_rebind", R"({"address":"ann@example.org","accept":true})",
                error_of(proto::ErrorKind::NotFound)},
           Case{"org_contact_addresses", R"({"userId":"nobody"})",
                error_of(proto::ErrorKind::InvalidUserId)},
           Case{"org_contact_addresses", R"({"userId":"ada.0123-4567-89ab"})",
                R"(ok:{"addresses":[],"warnings":[]})"},
       }) {
    SCOPED_TRACE(std::string(c.command) + " " + c.body);
    EXPECT_EQ(call(c.command, c.body), c.reply);
  }
}

}  // namespace
}  // namespace vantrel::shell
