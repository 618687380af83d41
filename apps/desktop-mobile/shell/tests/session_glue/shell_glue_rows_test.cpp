// The rows of this build's session-backed commands: inputs in the row's order, the first failure
// answers, and the success through the row's reply writer.

#include <gtest/gtest.h>

#include "shell/shell_fixture.hpp"
#include "vantrel/shell/contacts/contacts_commands.hpp"
#include "vantrel/shell/discovery/discovery.hpp"
#include "vantrel/shell/discovery/nearby.hpp"
#include "vantrel/shell/host/fake_desktop_services.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/legal/legal.hpp"
#include "vantrel/shell/mail/mail_source.hpp"
#include "vantrel/shell/mobile/mobile.hpp"
#include "vantrel/shell/notices/notices.hpp"
#include "vantrel/shell/session_glue/session_glue.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell {
namespace {

// One table entry: the command, the JSON body sent to it and the entire reply expected back.
// Replies are compared whole, so a change of field order or wording fails the row. The two
// pointers own nothing and must refer to literals or to strings that outlive the table.
struct Row {
  const char* command;
  const char* body;
  std::string reply;
};

// The text comes from state_failure_text, so the rows pin which state key a command reports and
// not how the sentence is worded. It goes between the quotes unescaped.
std::string no_state(const char* key, const char* command) {
  return "err:\"" + state_failure_text(key, command) + "\"";
}
// Spells the argument reader's sentence out, so its wording is pinned here. For key url and
// command legal_open it gives: err:"invalid args `url` for command `legal_open`: command
// legal_open missing required key url".
std::string missing(const char* key, const char* command) {
  return std::string("err:\"invalid args `") + key + "` for command `" + command + "`: command " +
         command + " missing required key " + key + "\"";
}
// Elements not listed are zero, so the eight that the last test takes for the address fingerprint
// are 7, 1, 2, 3 and four zeros.
constexpr proto::Digest32 kOwnDigest{7, 1, 2, 3};
// Getting this reply shows that the state lookup and the argument reading both passed and that the
// command body then found no session.
const std::string kNotInitialized =
    R"(err:{"code":"not_initialized","message":"No account has been set up on this device yet."})";

// SetUp registers commands but no states, so each test decides when a state appears. The states a
// test inspects are also held here by shared pointer, which lets it look at the same object the
// command changed.
class ShellGlueRows : public ::testing::Test {
 protected:
  void SetUp() override {
    add_legal_commands(registry_);
    add_notices_commands(registry_);
    add_mobile_commands(registry_);
    add_session_glue_commands(registry_);
    add_discovery_commands(registry_);
    add_contacts_commands(registry_);
  }
  // The Slot and the Mail are built over the same cell_, which no test here fills, so a
  // session-backed command finds its state but no session. Without the pending state legal_accept
  // would stop at its second lookup.
  void add_states(bool with_pending) {
    app_->states().add(std::make_shared<Slot>(Slot{cell_}));
    if (with_pending) app_->states().add(pending_);
    app_->states().add(std::make_shared<Mobile>());
    auto mail = std::make_shared<Mail>(cell_);
    // Puts the recording opener in place, so the URL given to legal_open can be read back from
    // opener_.
    mail->opener = opener_;
    app_->states().add(mail);
    // No session: the handle has no service.
    app_->states().add(handle_);
    // The provider yields a null service: the nearby commands get past their state lookup and then
    // answer not_initialized.
    app_->states().add(std::make_shared<DiscoveryState>(
        [] { return std::shared_ptr<net::NearbyService>(); }, DiscoveryState::SettingsReader{}));
    app_->states().add(std::make_shared<DirectoryShown>());
  }
  std::string call(const char* command, const char* body) {
    return testing::invoke(registry_, app_, command, body);
  }

  // The commands that wait on the network run as tasks of this runtime.
  rt::Runtime runtime_{rt::workers(2)};
  // Must stay below runtime_: it is built from that runtime's handle, and members are destroyed in
  // reverse, so the guard leaves the runtime before the runtime goes away.
  rt::Handle::EnterGuard entered_{runtime_.handle().enter()};
  CommandRegistry registry_;
  std::shared_ptr<testing::FakeShellApp> app_ = std::make_shared<testing::FakeShellApp>();
  std::shared_ptr<SessionCell> cell_ = std::make_shared<SessionCell>();
  std::shared_ptr<PendingTerms> pending_ = pending_terms_new();
  std::shared_ptr<testing::FakeOpener> opener_ = std::make_shared<testing::FakeOpener>();
  std::shared_ptr<ContactsHandle> handle_ = std::make_shared<ContactsHandle>();
};

// The bodies lack the required arguments, and legal_set_region even gets an array, so a reply
// about a state proves that states are looked up first. After the table the states are added one
// at a time, which fixes the order of lookups in commands that need two.
TEST_F(ShellGlueRows, AMissingStateAnswersBeforeAnyArgument) {
  const Row rows[] = {
      {"legal_status", "{}", no_state("s", "legal_status")},
      {"legal_info", "{}", no_state("s", "legal_info")},
      {"legal_accept", "{}", no_state("s", "legal_accept")},
      {"legal_set_region", "[]", no_state("s", "legal_set_region")},
      {"notices_mark", "{}", no_state("s", "notices_mark")},
      {"notices_seen", "{}", no_state("s", "notices_seen")},
      {"notices_reset", "{}", no_state("s", "notices_reset")},
      {"session_activity", "{}", no_state("s", "session_activity")},
      {"nearby_start", "{}", no_state("d", "nearby_start")},
      {"nearby_view", "{}", no_state("d", "nearby_view")},
      {"nearby_stop", "{}", no_state("d", "nearby_stop")},
      {"nearby_send_request", "{}", no_state("d", "nearby_send_request")},
      {"discovery_own_invites", "{}", no_state("h", "discovery_own_invites")},
      {"discovery_revoke_invite", "{}", no_state("h", "discovery_revoke_invite")},
      {"discovery_receive_introduction", "{}", no_state("h", "discovery_receive_introduction")},
      {"discovery_send_introduced_request", "{}",
       no_state("h", "discovery_send_introduced_request")},
      {"discovery_introduce", "{}", no_state("h", "discovery_introduce")},
      {"discovery_send_id_request", "{}", no_state("h", "discovery_send_id_request")},
      {"org_directory_request", "{}", no_state("h", "org_directory_request")},
      {"contacts_overview", "{}", no_state("h", "contacts_overview")},
  };
  // The command name is printed because a failure in any row reports the same source line.
  for (const Row& r : rows) EXPECT_EQ(call(r.command, r.body), r.reply) << r.command;
  // The slot satisfies s, so legal_accept moves on and stops at pending, still without looking at
  // its arguments.
  app_->states().add(std::make_shared<Slot>(Slot{cell_}));
  EXPECT_EQ(call("legal_accept", "{}"), no_state("pending", "legal_accept"));
  // This satisfies d only; nearby_send_request also needs the contacts handle, h.
  app_->states().add(std::make_shared<DiscoveryState>());
  EXPECT_EQ(call("nearby_send_request", "{}"), no_state("h", "nearby_send_request"));
  // With h present the directory request gets as far as its second state, shown.
  app_->states().add(std::make_shared<ContactsHandle>());
  EXPECT_EQ(call("org_directory_request", "{}"), no_state("shown", "org_directory_request"));
}

// All states are present, so an argument is the first thing that can fail. Commands with two
// arguments get a row for each one left out.
TEST_F(ShellGlueRows, TheFirstMissingArgumentAnswersAndTheBodyDoesNotRun) {
  add_states(true);
  const Row rows[] = {
      {"legal_accept", R"({"ageConfirmed":true})", missing("version", "legal_accept")},
      {"legal_accept", R"({"version":"2026-12-15"})", missing("ageConfirmed", "legal_accept")},
      {"legal_open", "{}", missing("url", "legal_open")},
      {"notices_mark", "{}", missing("id", "notices_mark")},
      {"nearby_send_request", R"({"note":""})", missing("token", "nearby_send_request")},
      {"nearby_send_request", R"({"token":"00"})", missing("note", "nearby_send_request")},
      {"recovery_phrase_shield", "{}", missing("on", "recovery_phrase_shield")},
      {"set_screen_protection", "{}", missing("enabled", "set_screen_protection")},
      {"discovery_revoke_invite", "{}", missing("id", "discovery_revoke_invite")},
      {"discovery_receive_introduction", "{}", missing("text", "discovery_receive_introduction")},
      {"discovery_send_introduced_request", R"({"note":""})",
       missing("userId", "discovery_send_introduced_request")},
      {"discovery_send_introduced_request", R"({"userId":"ben.abcd-efgh-jkmn"})",
       missing("note", "discovery_send_introduced_request")},
      // userId is read before to: it is the one named when both are missing.
      {"discovery_introduce", "{}", missing("userId", "discovery_introduce")},
      {"discovery_introduce", R"({"userId":"ben.abcd-efgh-jkmn"})",
       missing("to", "discovery_introduce")},
      {"discovery_send_id_request", R"({"note":""})",
       missing("userId", "discovery_send_id_request")},
      {"discovery_send_id_request", R"({"userId":"ben.abcd-efgh-jkmn"})",
       missing("note", "discovery_send_id_request")},
      {"org_directory_request", R"({"note":""})", missing("userId", "org_directory_request")},
      {"org_directory_request", R"({"userId":"ben.abcd-efgh-jkmn"})",
       missing("note", "org_directory_request")},
  };
  for (const Row& r : rows) EXPECT_EQ(call(r.command, r.body), r.reply) << r.command;
  // These three checks look for traces a command body would leave: stored terms, a raised phrase
  // shield, an opened URL.
  EXPECT_FALSE(pending_->terms.has_value());
  // The count is not held by the fixture, so zero also relies on other tests in the process
  // lowering the shields they raise, as the next test does with its on and off rows.
  EXPECT_EQ(phrase_shield_count(), 0u);
  EXPECT_TRUE(opener_->opened().empty());
  // A value of the wrong type is an invalid argument too. Searching backwards from position 0 can
  // match only at the start, so this is a prefix check.
  EXPECT_EQ(call("legal_set_region", R"({"code":5})").rfind("err:\"invalid args `code`", 0), 0u);
}

TEST_F(ShellGlueRows, SuccessesAndBodyErrorsThroughTheReplyWriters) {
  add_states(true);
  // Set before any command runs: legal_info at the end is expected to take region NZ from the
  // territory part of en_NZ.
  testing::EnvVar language("LANGUAGE", "en_NZ");
  const auto links = legal_document_urls();
  // Needs a name of its own, because the row keeps only the pointer; the c_str() of a temporary
  // would dangle before the loop reads it.
  const std::string terms_url = R"({"url":")" + links.terms + "\"}";
  const Row rows[] = {
      {"legal_status", "{}", kNotInitialized},
      {"legal_set_region", R"({"code":"NZ"})", kNotInitialized},
      {"notices_mark", R"({"id":"welcome"})", kNotInitialized},
      {"notices_reset", "{}", kNotInitialized},
      {"notices_seen", "{}", "ok:[]"},
      {"nearby_start", "{}", kNotInitialized},
      {"nearby_view", "{}", kNotInitialized},
      {"nearby_stop", "{}", kNotInitialized},
      {"nearby_send_request", R"({"token":"00","note":""})", kNotInitialized},
      {"discovery_own_invites", "{}", kNotInitialized},
      {"discovery_revoke_invite", R"({"id":"00"})", kNotInitialized},
      {"discovery_receive_introduction", R"({"text":"vantrel-intro:"})", kNotInitialized},
      {"discovery_send_introduced_request", R"({"userId":"ben.abcd-efgh-jkmn","note":""})",
       kNotInitialized},
      {"discovery_introduce", R"({"userId":"ben.abcd-efgh-jkmn","to":"cy.abcd-efgh-jkmn"})",
       kNotInitialized},
      {"discovery_send_id_request", R"({"userId":"ben.abcd-efgh-jkmn","note":""})",
       kNotInitialized},
      {"org_directory_request", R"({"userId":"ben.abcd-efgh-jkmn","note":""})",
       R"(err:{"code":"not_found","message":"Not found."})"},
      {"legal_accept", R"({"version":"2026-12-15","ageConfirmed":true})", "ok:null"},
      {"legal_open", terms_url.c_str(), "ok:null"},
      {"session_activity", "{}", "ok:null"},
      {"recovery_phrase_shield", R"({"on":true})", "ok:null"},
      {"recovery_phrase_shield", R"({"on":false})", "ok:null"},
      {"contacts_presence", "{}", R"(ok:{"sharing":false,"contacts":[]})"},
      {"contacts_overview", "{}", kNotInitialized},
      {"mobile_pending", "{}", "ok:[]"},
      {"screen_protection", "{}", R"(ok:{"supported":false,"enabled":false,"forced":false})"},
      {"set_screen_protection", R"({"enabled":false})",
       R"(err:{"code":"invalid_setting","message":"That setting is not one of the available choices."})"},
  };
  for (const Row& r : rows) EXPECT_EQ(call(r.command, r.body), r.reply) << r.command;
  // Without an account legal_accept still succeeds, by leaving the accepted terms in the pending
  // state.
  EXPECT_TRUE(pending_->terms.has_value());
  EXPECT_EQ(opener_->opened(), std::vector<std::string>{links.terms});
  const std::string info = call("legal_info", "{}");
  // The legal_set_region row was refused for want of an account, so no choice is stored and
  // regionChoice is null while the region itself is known.
  EXPECT_NE(info.find(R"("region":"NZ","regionChoice":null})"), std::string::npos) << info;

  // With a session's contacts service the overview is read from it.
  const proto::UserAddress own{"ada",
                               proto::fingerprint_from_prefix(std::span(kOwnDigest).first<8>())};
  // The service starts with no contacts, and its callback ignores what it is given. The digest is
  // the one the fingerprint in own was cut from, so address and digest agree.
  auto service = std::make_shared<api::ContactsService>(
      std::make_shared<mail::SharedContacts>(), own, kOwnDigest, [](const mail::ContactsState&) {});
  // The same contacts_overview that answered not_initialized in the table can now reach a service.
  // The lambda's copy of the pointer keeps that service alive as long as the provider is held.
  handle_->set_provider([service] { return service; });
  EXPECT_EQ(
      call("contacts_overview", "{}"),
      R"(ok:{"own_user_id":")" + proto::fmt_user_address(own) +
          R"(","contacts":[],"requests":[],"outgoing":[],"blocked":[],"blocked_people":[],"introductions":[]})");
}

}  // namespace
}  // namespace vantrel::shell
