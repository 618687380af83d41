// The offsite commands through the dispatcher on a real running session (its engine's store and
// mailbox), with the process's in-memory credential store: each reply and its one outcome event,
// the credential forms, the probe file, a pass run now, the sign-in refused for a destination
// that does not sign in, and every command without a session.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../invoke_fixture.hpp"
#include "../shell/shell_fixture.hpp"
#include "../support/running_session.hpp"
#include "vantrel/api/offsite/offsite_service.hpp"
#include "vantrel/proto/text/form_urlencoded.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/host/desktop_services.hpp"
#include "vantrel/shell/ipc/states.hpp"
#include "vantrel/shell/mail/mail_source.hpp"
#include "vantrel/shell/offsite/offsite_commands.hpp"
#include "vantrel/shell/startup/program.hpp"
#include "vantrel/testing/http_test_server.hpp"
#include "vantrel/testing/test_ca.hpp"

namespace vantrel::shell {
namespace {

namespace fs = std::filesystem;

// The browser of a sign-in: it follows the authorize address's redirect at once, handing the
// loopback listener a code with the address's state.
class BrowserStandIn final : public host::Opener {
 public:
  ~BrowserStandIn() override {
    if (visit_.joinable()) visit_.join();
  }
  std::expected<void, host::OpenError> open_url(std::string_view url) override {
    opened.emplace_back(url);
    std::string state;
    std::string redirect;
    for (const auto& [k, v] : proto::form_decode(std::string(url.substr(url.find('?') + 1)))) {
      if (k == "state") state = v;
      if (k == "redirect_uri") redirect = v;
    }
    const int port = std::atoi(redirect.c_str() + redirect.rfind(':') + 1);
    visit_ = std::thread([port, state] {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<std::uint16_t>(port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        const std::string request = "GET /sso/oidc?code=the-code&state=" + state +
                                    " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[512];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
      }
      ::close(fd);
    });
    return {};
  }
  std::expected<void, host::OpenError> open_path(std::string_view) override {
    return std::unexpected(host::OpenError{});
  }
  std::vector<std::string> opened;

 private:
  std::thread visit_;
};

class OffsiteCommands : public testing::RunningSessionSuite<OffsiteCommands> {
 protected:
  void SetUp() override {
    RunningSessionSuite::SetUp();
    credentials_ = platform::new_memory_credential_store();
    running_->app()->offsite =
        api::offsite::session_offsite_new(*running_->app(), {credentials_, false});
    states_->add(std::make_shared<Slot>(Slot{cell_}));
    mail_ = std::make_shared<Mail>(cell_);
    states_->add(mail_);
    add_offsite_commands(registry_);
    out_ = fs::temp_directory_path() / ("vantrel-offsite-commands-" + std::to_string(::getpid()));
    fs::remove_all(out_);
    fs::create_directories(out_);
  }
  void TearDown() override {
    // The next test starts from the account's default configuration.
    running_->attach();
    (void)call("offsite_configure", R"({"form":)" + form_json(false, "{folder}") + "}");
    running_->app()->offsite.reset();
    fs::remove_all(out_);
    RunningSessionSuite::TearDown();
  }

  std::string call(const std::string& command, const std::string& body = "{}") {
    return testing::invoke_and_wait(registry_, answers_,
                                    testing::json_invocation(answers_, command, body, states_));
  }
  std::string form_json(bool enabled, std::string_view path_template) const {
    return std::string(R"({"enabled":)") + (enabled ? "true" : "false") +
           R"(,"destination":{"kind":"folder","path":")" + out_.string() +
           R"("},"entra":null,"rules":[{"select":{"kind":"all"},"sent":true,"received":true,)"
           R"("attachments":true}],"pathTemplate":")" +
           std::string(path_template) +
           R"(","metadataSidecar":false,"deleteLocalAfterDays":null,"includeExisting":true})";
  }
  // The events named `event`, as level and code ("" for information).
  static std::vector<std::string> outcomes(const testing::InfoLog& log, std::string_view event) {
    std::vector<std::string> out;
    for (const auto& r : log.layer->named(event)) {
      std::string code;
      for (const auto& [k, v] : r.fields)
        if (k == "code") code = v;
      out.push_back(std::string(rt::log::level_name(r.level)) + (code.empty() ? "" : ":" + code));
    }
    return out;
  }

  rt::Runtime runtime_{rt::workers(2)};
  rt::Handle::EnterGuard entered_{runtime_.handle().enter()};
  std::shared_ptr<platform::CredentialStore> credentials_;
  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  std::shared_ptr<Mail> mail_;
  CommandRegistry registry_;
  testing::Answers answers_;
  fs::path out_;
};

TEST_F(OffsiteCommands, WithoutASessionEveryCommandIsNotInitialized) {
  testing::InfoLog log;
  const std::string not_initialized = "err:{\"code\":\"not_initialized\"";
  for (const char* command : {"offsite_view", "offsite_clear_credentials", "offsite_test",
                              "offsite_run_now", "offsite_sign_in"}) {
    EXPECT_TRUE(call(command).starts_with(not_initialized)) << command;
  }
  EXPECT_TRUE(call("offsite_configure", R"({"form":)" + form_json(true, "{year}") + "}")
                  .starts_with(not_initialized));
  EXPECT_TRUE(
      call("offsite_set_credentials", R"({"credentials":{"kind":"password","password":"x"}})")
          .starts_with(not_initialized));
  // The outcome events are written for not_initialized too; the view and run-now have none.
  for (const char* event : {"offsite_configured", "offsite_credentials_saved",
                            "offsite_credentials_cleared", "offsite_tested", "offsite_signed_in"}) {
    EXPECT_EQ(outcomes(log, event), std::vector<std::string>{"warn:not_initialized"}) << event;
  }
  // An argument the glue cannot read stops the command before the session is asked for.
  EXPECT_TRUE(call("offsite_configure", R"({"form":{"enabled":1}})").starts_with("err:"));
}

TEST_F(OffsiteCommands, ViewConfigureTestAndRunOnTheSession) {
  running_->attach();
  testing::InfoLog log;
  const std::string first = call("offsite_view");
  ASSERT_TRUE(first.starts_with("ok:{\"managedBy\":null,\"userMayConfigure\":true,")) << first;
  EXPECT_NE(first.find("\"credential\":\"none\",\"credentialSaved\":true"), std::string::npos);
  EXPECT_NE(first.find("\"active\":false,\"lastRunAt\":null"), std::string::npos) << first;

  const std::string saved =
      call("offsite_configure", R"({"form":)" + form_json(true, "{year}") + "}");
  ASSERT_TRUE(saved.starts_with("ok:")) << saved;
  EXPECT_NE(saved.find("\"enabled\":true"), std::string::npos);
  EXPECT_NE(saved.find("\"active\":true"), std::string::npos);
  EXPECT_EQ(outcomes(log, "offsite_configured"), std::vector<std::string>{"info"});

  const std::string refused =
      call("offsite_configure", R"({"form":)" + form_json(true, "{hour}") + "}");
  EXPECT_TRUE(refused.starts_with("err:{\"code\":\"invalid_settings\"")) << refused;
  EXPECT_EQ(outcomes(log, "offsite_configured"),
            (std::vector<std::string>{"info", "warn:invalid_settings"}));

  const std::string tested = call("offsite_test");
  ASSERT_TRUE(tested.starts_with("ok:")) << tested;
  EXPECT_TRUE(fs::exists(out_ / ".vantrel-write-check.txt"));
  EXPECT_EQ(outcomes(log, "offsite_tested"), std::vector<std::string>{"info"});

  // A pass on the session's own mailbox and store: the status shows it ran.
  const std::string ran = call("offsite_run_now");
  ASSERT_TRUE(ran.starts_with("ok:")) << ran;
  EXPECT_EQ(ran.find("\"lastRunAt\":null"), std::string::npos) << ran;
  EXPECT_NE(ran.find("\"lastError\":null"), std::string::npos) << ran;

  // A folder destination does not sign in: refused before any browser is opened.
  const std::string sign_in = call("offsite_sign_in");
  EXPECT_TRUE(sign_in.starts_with("err:{\"code\":\"invalid_settings\"")) << sign_in;
  EXPECT_EQ(outcomes(log, "offsite_signed_in"), std::vector<std::string>{"warn:invalid_settings"});
}

// The credential forms by kind: what is refused stores nothing, what is saved is formed by kind,
// and the reply never carries the secret.
TEST_F(OffsiteCommands, CredentialForms) {
  running_->attach();
  testing::InfoLog log;
  const std::string owner = running_->app()->offsite->owner();
  auto stored = [&](api::offsite::CredentialKind kind) -> std::optional<std::string> {
    auto got = credentials_->get(api::offsite::destination_kind_name(owner, kind));
    if (!got || !*got) return std::nullopt;
    return std::string((*got)->begin(), (*got)->end());
  };
  struct Case {
    const char* input;
    const char* reply;  // the start of the reply
    api::offsite::CredentialKind kind;
    std::optional<std::string> kept;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"s3","accessKeyId":"AK\nIA","secretAccessKey":"s"})",
       "err:{\"code\":\"invalid_settings\"", api::offsite::CredentialKind::S3, std::nullopt},
      {R"({"kind":"s3","accessKeyId":"  AKIA ","secretAccessKey":" s e "})",
       "ok:", api::offsite::CredentialKind::S3, "AKIA\n s e "},
      {R"({"kind":"sas","token":"??abc"})", "ok:", api::offsite::CredentialKind::Sas, "abc"},
      {R"({"kind":"sas","token":"a b"})", "err:{\"code\":\"invalid_settings\"",
       api::offsite::CredentialKind::Sas, "abc"},
      {R"({"kind":"password","password":" pass word "})",
       "ok:", api::offsite::CredentialKind::WebDav, " pass word "},
  };
  for (const auto& c : cases) {
    const std::string reply =
        call("offsite_set_credentials", std::string(R"({"credentials":)") + c.input + "}");
    EXPECT_TRUE(reply.starts_with(c.reply)) << c.input << " " << reply;
    EXPECT_EQ(reply.find("pass word"), std::string::npos);
    EXPECT_EQ(stored(c.kind), c.kept) << c.input;
  }
  EXPECT_EQ(outcomes(log, "offsite_credentials_saved"),
            (std::vector<std::string>{"warn:invalid_settings", "info", "info",
                                      "warn:invalid_settings", "info"}));
  ASSERT_TRUE(call("offsite_clear_credentials").starts_with("ok:"));
  EXPECT_FALSE(stored(api::offsite::CredentialKind::S3));
  EXPECT_FALSE(stored(api::offsite::CredentialKind::Sas));
  EXPECT_FALSE(stored(api::offsite::CredentialKind::WebDav));
  EXPECT_EQ(outcomes(log, "offsite_credentials_cleared"), std::vector<std::string>{"info"});
}

// The Entra sign-in of a OneDrive destination, copies still off: the browser opened on the
// authorize address, its redirect taken by the loopback listener, the code exchanged at the token
// endpoint (a TLS server of the test's own CA on 127.0.0.1) of the tenant "organizations" that an
// empty tenant becomes, the refresh token stored under the account's Entra key.
TEST_F(OffsiteCommands, SignInStoresTheRefreshToken) {
  running_->attach();
  testing::InfoLog log;
  vantrel::testing::TestCa ca;
  const auto leaf = ca.issue({}, {"127.0.0.1"});
  vantrel::testing::HttpTestServer tokens(
      [](const vantrel::testing::TestRequest&) {
        const std::string body =
            R"({"token_type":"Bearer","expires_in":3600,"access_token":"at-1","refresh_token":"rt-1"})";
        return vantrel::testing::TestReply::with_body(
            200, vantrel::testing::ByteString(body.begin(), body.end()));
      },
      vantrel::testing::TestTls{leaf.cert_pem, leaf.key_pem});
  api::offsite::OffsiteEndpoints endpoints;
  endpoints.entra_authority = tokens.base_url("127.0.0.1");
  endpoints.net.trust = net::TlsTrust::with_test_ca(ca.root_pem());
  running_->app()->offsite = api::offsite::session_offsite_new(
      *running_->app(), {credentials_, false}, std::move(endpoints));
  auto browser = std::make_shared<BrowserStandIn>();
  mail_->opener = browser;

  const std::string form =
      R"({"form":{"enabled":false,"destination":{"kind":"onedrive","folder":"Mail"},)"
      R"("entra":{"tenant":" ","clientId":"app-id"},"rules":[{"select":{"kind":"all"},)"
      R"("sent":true,"received":true,"attachments":true}],"pathTemplate":"{year}",)"
      R"("metadataSidecar":false,"deleteLocalAfterDays":null,"includeExisting":false}})";
  const std::string saved = call("offsite_configure", form);
  ASSERT_TRUE(saved.starts_with("ok:")) << saved;
  EXPECT_NE(saved.find("\"credential\":\"entra\",\"credentialSaved\":false"), std::string::npos);

  const std::string signed_in = call("offsite_sign_in");
  ASSERT_TRUE(signed_in.starts_with("ok:")) << signed_in;
  EXPECT_NE(signed_in.find("\"credential\":\"entra\",\"credentialSaved\":true"), std::string::npos)
      << signed_in;
  ASSERT_EQ(browser->opened.size(), 1u);
  EXPECT_TRUE(browser->opened[0].starts_with(tokens.base_url("127.0.0.1") +
                                             "/organizations/oauth2/v2.0/authorize?"))
      << browser->opened[0];
  const auto requests = tokens.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/organizations/oauth2/v2.0/token");
  const auto stored = credentials_->get(api::offsite::destination_kind_name(
      running_->app()->offsite->owner(), api::offsite::CredentialKind::Entra));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(std::string((*stored)->begin(), (*stored)->end()), "rt-1");
  EXPECT_EQ(outcomes(log, "offsite_signed_in"), std::vector<std::string>{"info"});
  EXPECT_EQ(signed_in.find("rt-1"), std::string::npos);
}

// The run log: a failure as a warning with its code, a pass that did something as information,
// nothing for busy, idle or all-zero passes.
TEST(OffsiteRunLog, OnlyFailuresAndPassesThatDidSomething) {
  testing::InfoLog log;
  using api::offsite::PassResult;
  using api::offsite::PassState;
  offsite_run_log(std::unexpected(proto::ErrorKind::StorageFailed));
  offsite_run_log(PassResult{PassState::Busy, {}});
  offsite_run_log(PassResult{PassState::Idle, {}});
  offsite_run_log(PassResult{PassState::Done, {api::offsite::OffsiteOutcome::Busy, 0, 0, 0}});
  offsite_run_log(PassResult{PassState::Done, {api::offsite::OffsiteOutcome::Auth, 2, 1, 0}});
  const auto failed = log.layer->named("offsite_run_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].fields, (decltype(failed[0].fields){{"code", "storage_failed"}}));
  const auto ran = log.layer->named("offsite_run");
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0].fields,
            (decltype(ran[0].fields){
                {"copied", "2"}, {"failed", "1"}, {"deleted", "0"}, {"error", "auth"}}));
}

}  // namespace
}  // namespace vantrel::shell
