/*
 * Sends the organisation address commands through the command registry and compares their complete
 * replies. One test walks through the commands before and after a session is attached, to separate
 * a session that is not ready from bad arguments. The other follows a single address through real
 * DNS lookups: first use, unchanged, moved to another holder, and accepted. The steps of that
 * second test build on each other, because each lookup is judged against the holder remembered
 * from the one before. Both share a suite whose session cell the commands read through the state
 * registry.
 */
#include "vantrel/shell/org_address/org_address_commands.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include "../support/running_session.hpp"
#include "invoke_fixture.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/ipc/sso/sso.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/shell/startup/program.hpp"
#include "vantrel/testing/directory_double.hpp"
#include "vantrel/testing/org_address_stage.hpp"
#include "vantrel/testing/scoped_env.hpp"

namespace vantrel::shell {
namespace {

// Builds the full error reply from the kind's own code and message, so a test can compare whole
// strings and notice a changed message as well as a changed code.
std::string error_of(proto::ErrorKind kind) {
  return std::string(R"(err:{"code":")") + std::string(proto::error_code(kind)) +
         R"(","message":")" + std::string(proto::error_message(kind)) + "\"}";
}

// The session and its cell come from the shared suite. This class adds the registry, the states
// the commands read, and a runtime for their tasks.
class OrgAddressCommands : public testing::RunningSessionSuite<OrgAddressCommands> {
 protected:
  void SetUp() override {
    RunningSessionSuite::SetUp();
    // A fatal assertion in the base SetUp only returns from that function. Without this check the
    // code below would go on with a session that was not set up.
    if (HasFatalFailure()) return;
    add_org_address_commands(registry_);
    auto states = std::make_shared<StateRegistry>();
    // The slot shares the suite's cell, so a session attached later in a test is visible to the
    // commands without registering anything again.
    states->add(std::make_shared<Slot>(Slot{cell_}));
    states->close();
    states_ = states;
  }
  // The running account's directory service, as the account names it.
  void set_account_server(std::string server) {
    // The change is made inside a coroutine because the session must be held while its server is
    // replaced. The address is passed as a parameter, not captured, so it lives in the coroutine's
    // own frame across the wait. If no session is held, nothing changes, so attach() has to come
    // first.
    rt::block_on(runtime_.handle(),
                 [](api::AppSession& app, std::string url) -> rt::awaitable<void> {
                   auto held = co_await api::with_app_session(app);
                   if (held && **held) (***held).server = std::move(url);
                 }(*running_->app(), std::move(server)));
  }
  std::string call(const std::string& command, const std::string& body = "{}") {
    return testing::invoke_and_wait(registry_, answers_,
                                    testing::json_invocation(answers_, command, body, states_));
  }

  rt::Runtime runtime_{rt::workers(2)};
  // Declared after the runtime, so the guard is released before the runtime it entered is
  // destroyed.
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
  // With no session attached, well-formed arguments make no difference: the five commands all give
  // this one answer.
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
  // Bad arguments are now told apart. A malformed address is InvalidAddress, while a well-formed
  // one with no change waiting is NotFound. Likewise "nobody" is no user id at all, but a
  // well-formed id of an unknown person gives empty lists and no error.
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
    // The body is part of the trace because two of the commands appear twice in this table.
    SCOPED_TRACE(std::string(c.command) + " " + c.body);
    EXPECT_EQ(call(c.command, c.body), c.reply);
  }
}

// The program's own resolver settings (the DNS server and the trust anchors named in its
// environment) over nsd serving a signed zone of two organisation keys; the bindings answered by
// the account's directory service.
TEST_F(OrgAddressCommands, AnAddressResolvesOverTheProgramsDnsSettingsAndItsMoveAwaitsReview) {
  // Missing tools fail the test on CI, where a skip could go unnoticed, and skip it on a
  // developer's machine.
  if (auto missing = vantrel::testing::DnsFixture::missing_tools(); !missing.empty()) {
    if (vantrel::testing::in_ci()) FAIL() << "not installed: " << missing.front();
    GTEST_SKIP() << missing.front() << " is not installed (apt-get install nsd ldnsutils)";
  }
  std::string folder = (std::filesystem::temp_directory_path() / "vantrel-org-XXXXXX").string();
  // mkdtemp writes the final name over the X characters, which is why folder is not const.
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  vantrel::testing::DirectoryDouble directory;
  // The stage works with the directory it is given, so it is declared after it and destroyed
  // before it.
  vantrel::testing::OrgAddressStage stage(directory, "acme.example", folder);
  ASSERT_TRUE(stage.running()) << stage.error();
  // A std::list builds each ScopedEnv in place and does not move it when more are added. The
  // settings stay in force for the rest of the test.
  std::list<vantrel::testing::ScopedEnv> env;
  for (const auto& [name, value] : stage.environment())
    env.emplace_back(name.c_str(), value.c_str());
  running_->attach();
  set_account_server(directory.base_url());

  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  // Both bindings lie in the past: this one an hour ago, and Bob's at now - 3500, 100 seconds
  // later, which makes his the newer.
  const std::string ann = stage.bind("ann@acme.example", "ann", "one", now - 3600);
  ASSERT_FALSE(ann.empty());
  // The expected reply goes through the program's own serializer, so the comparison covers all
  // fields and not just the interesting ones.
  ipc::OrgAddressResolution seen{"ann@acme.example",
                                 ann,
                                 ipc::AddressBindOutcome::FirstUse,
                                 ipc::AddressHosting::Hosted,
                                 ipc::DnssecState::Secure,
                                 std::nullopt,
                                 false,
                                 std::nullopt};
  // Blanks and capitals in the typed address are dropped, and the reply carries the plain form.
  EXPECT_EQ(call("org_resolve_address", R"({"address":" Ann@Acme.Example "})"),
            "ok:" + ipc::org_address_result_ser(seen));
  // The first lookup remembered Ann as the holder, so the same answer now counts as Unchanged. No
  // other field differs.
  seen.outcome = ipc::AddressBindOutcome::Unchanged;
  EXPECT_EQ(call("org_resolve_address", R"({"address":"ann@acme.example"})"),
            "ok:" + ipc::org_address_result_ser(seen));
  // Nobody holds this one: refused, and nothing waits for review.
  EXPECT_EQ(call("org_resolve_address", R"({"address":"cara@acme.example"})"),
            error_of(proto::ErrorKind::NotOnVantrel));
  EXPECT_EQ(call("org_rebind_warnings"), "ok:[]");

  // The second organisation key of the domain binds the address to Bob: held for review.
  const std::string bob = stage.bind("ann@acme.example", "bob", "two", now - 3500);
  ASSERT_FALSE(bob.empty());
  ipc::OrgRebindWarning warning{
      "ann@acme.example",
      ann,
      bob,
      false,
      true,
      "The organization key for ann@acme.example changed. Nothing is sent "
      "to this address until you review the change."};
  // The reply already names Bob as the user found, but the outcome is RebindPending and the
  // warning carries both ids, old and new.
  ipc::OrgAddressResolution moved{"ann@acme.example",
                                  bob,
                                  ipc::AddressBindOutcome::RebindPending,
                                  ipc::AddressHosting::Hosted,
                                  ipc::DnssecState::Secure,
                                  warning,
                                  false,
                                  std::nullopt};
  EXPECT_EQ(call("org_resolve_address", R"({"address":"ann@acme.example"})"),
            "ok:" + ipc::org_address_result_ser(moved));
  const std::string listed = call("org_rebind_warnings");
  // Only the new holder's id is looked for, which is enough to show that the pending change is
  // listed.
  EXPECT_NE(listed.find("\"new_user_id\":\"" + bob + "\""), std::string::npos) << listed;

  // Accepted: Bob is the address's holder from now on.
  EXPECT_TRUE(call("org_decide_rebind", R"({"address":"ann@acme.example","accept":true})")
                  .starts_with("ok:"));
  EXPECT_EQ(call("org_rebind_warnings"), "ok:[]");
  // The outcome is Unchanged and not FirstUse: accepting replaced the remembered holder with Bob,
  // so this lookup matches it.
  ipc::OrgAddressResolution taken{"ann@acme.example",
                                  bob,
                                  ipc::AddressBindOutcome::Unchanged,
                                  ipc::AddressHosting::Hosted,
                                  ipc::DnssecState::Secure,
                                  std::nullopt,
                                  false,
                                  std::nullopt};
  EXPECT_EQ(call("org_resolve_address", R"({"address":"ann@acme.example"})"),
            "ok:" + ipc::org_address_result_ser(taken));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vantrel::shell
