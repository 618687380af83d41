// The support commands through the dispatcher, with no account unlocked: the contact cache is
// refreshed from the directory double (on 127.0.0.1, named by VANTREL_DIRECTORY_URL) before the
// session is asked for, the e-mail address needs no session, and every other command answers
// not_initialized; arguments the glue cannot read are refused before anything runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "../invoke_fixture.hpp"
#include "vantrel/api/support/support_contact.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/ipc/states.hpp"
#include "vantrel/shell/startup/program.hpp"
#include "vantrel/shell/support/support_commands.hpp"
#include "vantrel/testing/directory_double.hpp"
#include "vantrel/testing/no_authenticators.hpp"
#include "vantrel/testing/scoped_env.hpp"

namespace vantrel::shell {
namespace {

// Fixture whose session slot has no unlocked account, with the support commands registered and a
// directory double that knows one contact. Members are built in declaration order: directory_ must
// precede env_, which reads its base URL, and runtime_ must precede entered_, which enters it.
class SupportCommands : public ::testing::Test {
 protected:
  SupportCommands()
      : runtime_(rt::workers(2)),
        entered_(runtime_.handle().enter()),
        env_("VANTREL_DIRECTORY_URL", directory_.base_url().c_str()) {
    // The contact cache outlives the fixture object, so it is emptied here and again in the
    // destructor. A contact left by an earlier test would hide whether the commands ask the
    // directory.
    api::support::support_contact_reset();
    proto::SupportContactAnswer answer;
    answer.mail_address =
        proto::BoundedString<proto::kMailAddressMaxLen>::copy("help@quenvale.test").value();
    answer.address =
        proto::BoundedString<proto::kUserAddressMaxLen>::copy("help.abcd-efgh-jkmn").value();
    directory_.set_support_contact(answer);
    auto slot = std::make_shared<api::SessionSlot>(
        std::filesystem::temp_directory_path() / "vantrel-support-commands-unused", nullptr,
        std::make_shared<vantrel::testing::NoAuthenticators>());
    auto cell = std::make_shared<SessionCell>();
    cell->set(slot);
    states_->add(std::make_shared<Slot>(Slot{cell}));
    add_support_commands(registry_);
  }
  ~SupportCommands() override { api::support::support_contact_reset(); }

  // Runs one command to its end and gives its answer as text: "ok:" with the JSON result, or
  // "err:" with the JSON error.
  std::string call(const std::string& command, const std::string& body = "{}") {
    return testing::invoke_and_wait(registry_, answers_,
                                    testing::json_invocation(answers_, command, body, states_));
  }

  vantrel::testing::DirectoryDouble directory_;
  rt::Runtime runtime_;
  rt::Handle::EnterGuard entered_;
  vantrel::testing::ScopedEnv env_;
  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  CommandRegistry registry_;
  testing::Answers answers_;
};

TEST_F(SupportCommands, WithoutASessionOnlyTheAddressIsAnswered) {
  EXPECT_EQ(call("support_email"), "ok:\"help@quenvale.test\"");
  // The prefix stops after the code, so the wording of the message behind it can change without
  // breaking the test.
  const std::string not_initialized = "err:{\"code\":\"not_initialized\"";
  for (const char* command :
       {"support_status", "support_request_contact", "support_contact_text", "support_tickets"}) {
    EXPECT_TRUE(call(command).starts_with(not_initialized)) << command;
  }
  // The remaining commands get readable arguments, so that their refusal comes from the missing
  // session and not from the argument parsing.
  EXPECT_TRUE(call("support_diagnostics", R"({"locale":"en-GB"})").starts_with(not_initialized));
  EXPECT_TRUE(call("support_ticket", R"({"id":"00000000000000000000000000000001"})")
                  .starts_with(not_initialized));
  const std::string ticket =
      R"({"ticket":{"category":"other","severity":"normal","subject":"Hi","description":"x",)"
      R"("diagnostics":null}})";
  EXPECT_TRUE(call("support_open", ticket).starts_with(not_initialized));
  // The refreshes ran before the session check: one request, the answer cached.
  ASSERT_TRUE(api::support::support_config());
  EXPECT_EQ(proto::fmt_user_address(*api::support::support_contact_account()),
            "help.abcd-efgh-jkmn");
  std::size_t asked = 0;
  // The comparison adds 0 or 1, so the sum counts the contact requests alone. One request for all
  // the calls above means the later refreshes were served by the cache.
  for (const auto& r : directory_.server().requests()) asked += r.target == "/v1/support-contact";
  EXPECT_EQ(asked, 1u);
}

TEST_F(SupportCommands, UnreadableArgumentsAreRefusedByTheGlue) {
  // The first body lacks the locale and the second lacks the category, severity and description.
  // The third differs from the readable ticket above by an `extra` field and by having no
  // `diagnostics`.
  for (const auto& [command, body] :
       {std::pair<const char*, const char*>{"support_diagnostics", "{}"},
        {"support_open", R"({"ticket":{"subject":"x"}})"},
        {"support_open", R"({"ticket":{"category":"other",)"
                         R"("severity":"normal","subject":"x",)"
                         R"("description":"y","extra":1}})"}}) {
    const std::string answer = call(command, body);
    EXPECT_TRUE(answer.starts_with("err:")) << command << " " << answer;
    // "err:" alone would also match the session refusal, so that code is ruled out: the arguments
    // are read before the session is looked at.
    EXPECT_EQ(answer.find("not_initialized"), std::string::npos) << command << " " << answer;
  }
}

}  // namespace
}  // namespace vantrel::shell
