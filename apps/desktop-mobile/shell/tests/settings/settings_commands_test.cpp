// The appearance and profile commands as the program registers them, over the settings state and
// the session slot of the test's own cell: without an account the application's settings take
// an appearance change; with one, the session's settings and its identity record do.

#include "vantrel/shell/settings/settings_commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <utility>
#include <vector>

#include "../support/running_session.hpp"
#include "invoke_fixture.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/compose/session_compose.hpp"
#include "vantrel/api/own_state/own_records.hpp"
#include "vantrel/api/own_state/profile.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/ipc/compose/drafts.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/ipc/json/writer.hpp"
#include "vantrel/proto/account/app_settings.hpp"
#include "vantrel/proto/billing/billing.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/scan/images/reencode.hpp"
#include "vantrel/shell/host/fake_desktop_services.hpp"
#include "vantrel/shell/mail/mail_source.hpp"
#include "vantrel/shell/settings/settings_state.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell {
namespace {

// The whole reply for a value the settings checks refuse. Refusals by the argument reader are
// tested differently, by looking for the argument's name in backquotes.
const std::string kInvalid =
    R"(err:{"code":"invalid_settings","message":")" +
    std::string(ipc::CommandError::from_kind(proto::ErrorKind::InvalidSettings).message) + "\"}";

// A test begins without a session, so its first commands work on the application's settings;
// running_->attach then makes a session current and the same registered states answer from it.
// running_->saves lists what the session's store was asked to save, so its size tells whether a
// change was written or skipped. The profile and theme fixtures below build on this one.
class SettingsCommands : public testing::RunningSessionSuite<SettingsCommands> {
 protected:
  // The base comes first, since the states are built over its cell_. Settings, slot and mail share
  // that one cell, which is why a session attached later is seen by all three. Nothing can be
  // added after close.
  void SetUp() override {
    RunningSessionSuite::SetUp();
    add_settings_commands(registry_);
    add_profile_commands(registry_);
    settings_ = settings_state_new(cell_);
    auto states = std::make_shared<StateRegistry>();
    states->add(settings_);
    states->add(std::make_shared<Slot>(Slot{cell_}));
    auto mail = std::make_shared<Mail>(cell_);
    // The test keeps its own pointer to the dialogs, to set the answer they give and to read what
    // they were asked.
    mail->dialogs = dialogs_;
    states->add(mail);
    states->close();
    states_ = states;
  }
  std::string call(const std::string& command, const std::string& body = "{}") {
    return testing::invoke_and_wait(registry_, answers_,
                                    testing::json_invocation(answers_, command, body, states_));
  }
  // Both arguments go in as raw JSON, so the default for custom is the JSON null and not a string.
  std::string set_appearance(const std::string& mode, const std::string& custom = "null") {
    return call("settings_set_appearance",
                R"({"appearance":{"mode":)" + mode + R"(,"custom":)" + custom + "}}");
  }

  rt::Runtime runtime_{rt::workers(2)};
  // Declared after runtime_, whose handle it enters, and so destroyed before it.
  rt::Handle::EnterGuard entered_{runtime_.handle().enter()};
  testing::Answers answers_;
  CommandRegistry registry_;
  std::shared_ptr<SettingsState> settings_;
  std::shared_ptr<testing::FakeDialogs> dialogs_ = std::make_shared<testing::FakeDialogs>();
  std::shared_ptr<const StateRegistry> states_;
};

TEST_F(SettingsCommands, AppearanceIsReadAndChangedInTheSettingsInUse) {
  const std::string dark = R"({"kind":"dark"})";
  const std::string light = R"({"kind":"light"})";
  const std::string scheduled = R"({"kind":"scheduled","light_from":420,"dark_from":1200})";
  // The expected reply while no custom theme is stored; mode is raw JSON again.
  const auto view = [](const std::string& mode) {
    return R"(ok:{"mode":)" + mode + R"(,"custom":null})";
  };
  // No account: the application's settings (the defaults), changed in memory.
  EXPECT_EQ(call("settings_appearance"), view(dark));
  EXPECT_EQ(set_appearance(light), "ok:null");
  EXPECT_EQ(call("settings_appearance"), view(light));
  EXPECT_TRUE(running_->saves->empty());

  // A schedule must begin each look before minute 1,440; a refused change keeps the stored one.
  EXPECT_EQ(set_appearance(R"({"kind":"scheduled","light_from":1440,"dark_from":60})"), kInvalid);
  // The two calls put 1440 first in light_from and then in dark_from, with a valid 60 in the
  // other, so each field is shown to be checked. The last minute allowed is 1439, which is 23:59.
  EXPECT_EQ(set_appearance(R"({"kind":"scheduled","light_from":60,"dark_from":1440})"), kInvalid);
  EXPECT_EQ(call("settings_appearance"), view(light));
  // Here the argument itself is absent, so the reader refuses the call and names it.
  EXPECT_NE(call("settings_set_appearance", "{}").find("`appearance`"), std::string::npos);

  // With a session its settings take the change, through their store; the same again saves
  // nothing.
  running_->attach(proto::default_app_settings());
  // The session brings its own settings: the light look chosen before unlocking is not carried
  // over.
  EXPECT_EQ(call("settings_appearance"), view(dark));
  EXPECT_EQ(set_appearance(scheduled), "ok:null");
  ASSERT_EQ(running_->saves->size(), 1u);
  // Compares the stored record and not just the reply: light from minute 420, 07:00, and dark from
  // 1200, 20:00.
  EXPECT_EQ(running_->saves->back().sections.appearance.mode,
            proto::ModeView(proto::ModeScheduled{420, 1200}));
  EXPECT_EQ(set_appearance(scheduled), "ok:null");
  EXPECT_EQ(running_->saves->size(), 1u);
  EXPECT_EQ(call("settings_appearance"), view(scheduled));
}

TEST_F(SettingsCommands, ALockedThemeRefusesOnlyAChangeOfTheCustomTheme) {
  proto::AppSettings themed = proto::default_app_settings();
  // A default theme is enough, since it only matters that one is stored: a later change with
  // custom null then means removing it, and that is what the lock forbids.
  themed.custom_theme = proto::Theme{};
  running_->attach(themed);
  api::Session& session = running_->session();
  // Connects the settings to the session's organisation policy, so that the document placed below
  // is consulted when a change is made.
  running_->app()->settings->set_policy_provider(running_->app()->session);
  proto::PolicyDocument locked;
  locked.appearance.company_theme.emplace();
  locked.appearance.allow_member_theme = false;
  {
    // The document is swapped under its mutex, as commands may run on the runtime's own threads.
    // The braces release the mutex before the next call, which has to read the policy itself.
    std::lock_guard lock(session.org_state->policy_mutex);
    session.org_state->document = locked;
  }
  EXPECT_EQ(
      set_appearance(R"({"kind":"light"})"),
      R"(err:{"code":"policy_restricted","message":")" +
          std::string(ipc::CommandError::from_kind(proto::ErrorKind::PolicyRestricted).message) +
          "\"}");
  // The light mode was not saved either: a refused change is dropped whole.
  EXPECT_TRUE(running_->saves->empty());
  {
    std::lock_guard lock(session.org_state->policy_mutex);
    session.org_state->document.reset();
  }
  // Without the lock the theme may go.
  EXPECT_EQ(set_appearance(R"({"kind":"light"})"), "ok:null");
  ASSERT_EQ(running_->saves->size(), 1u);
  EXPECT_FALSE(running_->saves->back().custom_theme.has_value());
}

TEST_F(SettingsCommands, SettingsSectionCommandsAccountIsTheSessionsSummary) {
  EXPECT_EQ(call("settings_account"), R"(ok:{"account":null,"devices":[]})");
  running_->attach();
  // A session alone does not fill this view; the account appears only once a summary has been put
  // in the slot below.
  EXPECT_EQ(call("settings_account"), R"(ok:{"account":null,"devices":[]})");
  ipc::AccountView summary;
  // The values are positional: user id, device id, key protection, registered and server, as the
  // reply below spells out.
  summary.account =
      ipc::AccountInfoView{"hana@example.org", "d1", "passphrase", true, "https://127.0.0.1:1"};
  running_->app()->settings->set_pending_slot(summary);
  EXPECT_EQ(call("settings_account"),
            R"(ok:{"account":{"user_id":"hana@example.org","device_id":"d1",)"
            R"("key_protection":"passphrase","registered":true,"server":"https://127.0.0.1:1"},)"
            R"("devices":[]})");
}

TEST_F(SettingsCommands, SettingsSectionCommandsPrivacyBeforeAndAfterUnlock) {
  // Builds a privacy object from its five settings. keep is quoted here, while disappear goes in
  // raw, so that both a number and null can be passed.
  const auto privacy = [](bool receipts, const std::string& keep, const std::string& disappear,
                          bool lookups, bool online) {
    return std::string(R"({"readReceipts":)") + (receipts ? "true" : "false") +
           R"(,"attachments":")" + keep + R"(","defaultDisappearSecs":)" + disappear +
           R"(,"reputationLookups":)" + (lookups ? "true" : "false") + R"(,"showOnlineStatus":)" +
           (online ? "true" : "false") + "}";
  };
  const auto set = [&](const std::string& body) {
    return call("settings_set_privacy", R"({"privacy":)" + body + "}");
  };
  // Reads the view once and looks for each part separately, so a check names only the fields it is
  // about and does not depend on their order.
  const auto shows = [&](const std::vector<std::string>& parts) {
    const std::string view = call("settings_privacy");
    for (const auto& part : parts) {
      EXPECT_NE(view.find(part), std::string::npos) << part << " in " << view;
    }
  };
  // No account: the application's defaults and its in-memory mailbox take the change (no
  // session's store saves).
  const std::size_t earlier_saves = running_->saves->size();
  // reputationFixed is null as long as no organisation decides; the forced cases below turn it to
  // false and to true.
  shows({"ok:{", R"("readReceipts":false)", R"("attachments":"all")",
         R"("defaultDisappearSecs":null)", R"("reputationLookups":false)",
         R"("reputationFixed":null)", R"("showOnlineStatus":true)"});
  EXPECT_EQ(set(privacy(true, "on_demand", "86400", true, false)), "ok:null");
  shows({R"("readReceipts":true)", R"("attachments":"on_demand")",
         R"("defaultDisappearSecs":86400)", R"("reputationLookups":true)",
         R"("showOnlineStatus":false)"});
  // A disappearing time of 1 s to one year; a refused one changes neither the record nor the
  // mailbox's choices.
  EXPECT_EQ(set(privacy(false, "all", "0", true, false)), kInvalid);
  // One year is 365 times 86400, or 31536000 seconds. This is one second more; the exact year is
  // accepted a few lines below.
  EXPECT_EQ(set(privacy(false, "all", "31536001", true, false)), kInvalid);
  // Both refused requests also asked for receipts off and attachments all. Neither shows, so the
  // values are checked before any of them is applied.
  shows({R"("readReceipts":true)", R"("attachments":"on_demand")",
         R"("defaultDisappearSecs":86400)"});
  EXPECT_EQ(set(privacy(true, "last90_days", "31536000", true, false)), "ok:null");
  shows({R"("attachments":"last90_days")", R"("defaultDisappearSecs":31536000)"});
  // This object lacks readReceipts and is refused by a reply naming that member. In the next call
  // an unknown attachments value is reported under the argument as a whole.
  EXPECT_NE(set(R"({"attachments":"all"})").find("readReceipts"), std::string::npos);
  EXPECT_NE(set(privacy(true, "sometimes", "null", true, true)).find("`privacy`"),
            std::string::npos);
  EXPECT_EQ(running_->saves->size(), earlier_saves);

  // With a session: an organisation that forces lookups off refuses turning them on; a change
  // that keeps them as stored goes through. Forced on, asking for on is accepted and the stored
  // choice stays off.
  running_->attach(proto::default_app_settings());
  api::Session& session = running_->session();
  running_->app()->settings->set_policy_provider(running_->app()->session);
  // Each call installs a fresh document, so only the toggle passed applies and the previous one is
  // gone. The lock ends with the lambda, before the command that follows.
  const auto force = [&](proto::PolicyToggle toggle) {
    proto::PolicyDocument policy;
    policy.content.threat_intel = toggle;
    std::lock_guard lock(session.org_state->policy_mutex);
    session.org_state->document = policy;
  };
  force(proto::PolicyToggle::Off);
  // The first value is the one in force, and the second says that the organisation fixed it.
  shows({R"("reputationLookups":false)", R"("reputationFixed":false)"});
  // The request turns look-ups on while they are stored off, which the policy forbids. The changes
  // sent along with it are not saved either.
  EXPECT_EQ(
      set(privacy(false, "all", "null", true, true)),
      R"(err:{"code":"policy_restricted","message":")" +
          std::string(ipc::CommandError::from_kind(proto::ErrorKind::PolicyRestricted).message) +
          "\"}");
  EXPECT_TRUE(running_->saves->empty());
  // Look-ups stay off as stored, so the policy has nothing to refuse and the other changes are
  // written in one save.
  EXPECT_EQ(set(privacy(false, "all", "3600", false, false)), "ok:null");
  ASSERT_EQ(running_->saves->size(), 1u);
  EXPECT_EQ(running_->saves->back().sections.disappear.default_secs, 3600u);
  EXPECT_FALSE(running_->saves->back().sections.presence.on);
  force(proto::PolicyToggle::On);
  shows({R"("reputationLookups":true)", R"("reputationFixed":true)"});
  EXPECT_EQ(set(privacy(false, "all", "3600", true, false)), "ok:null");
  // The request repeats the stored values except for the look-ups, and those are not taken over
  // while they are forced, so nothing is left to save.
  EXPECT_EQ(running_->saves->size(), 1u);
  // The record still says off, although the view above reports on.
  EXPECT_FALSE(running_->app()->settings->current().sections.content.on);
}

TEST_F(SettingsCommands, SettingsSectionCommandsDiscoveryBeforeAndAfterUnlock) {
  // Gives the text for the request and also for the expected reply, so its fields must stay in the
  // order of the reply.
  const auto discovery = [](bool qr, bool invites, bool intros, bool pub, const std::string& name,
                            const std::string& org = "") {
    return std::string(R"({"qrCode":)") + (qr ? "true" : "false") + R"(,"inviteLinks":)" +
           (invites ? "true" : "false") + R"(,"introductions":)" + (intros ? "true" : "false") +
           R"(,"publicProfile":)" + (pub ? "true" : "false") + R"(,"profileName":")" + name +
           R"(","profileOrg":")" + org + R"("})";
  };
  const auto set = [&](const std::string& body) {
    return call("settings_set_discovery", R"({"discovery":)" + body + "}");
  };
  // No account: the application's defaults, changed in memory only (no session's store saves);
  // a public profile is always stored off.
  const std::size_t earlier_saves = running_->saves->size();
  EXPECT_EQ(call("settings_discovery"), "ok:" + discovery(true, true, true, false, ""));
  EXPECT_EQ(set(discovery(false, true, false, true, "Hana", "Quill")), "ok:null");
  EXPECT_EQ(call("settings_discovery"),
            "ok:" + discovery(false, true, false, false, "Hana", "Quill"));
  EXPECT_EQ(running_->saves->size(), earlier_saves);

  // Texts up to 64 characters (not bytes); a refused change keeps the one in use.
  const std::string longest(64, 'n');
  std::string wide;
  // This letter takes two bytes in UTF-8, so 64 of them make 128 bytes. The text passes only if
  // the limit counts characters.
  for (int i = 0; i < 64; ++i) wide += "\u00e9";
  EXPECT_EQ(set(discovery(false, true, false, false, wide)), "ok:null");
  // 65 characters, first in the name and then in the organisation, so each field's limit is tested
  // by itself.
  EXPECT_EQ(set(discovery(false, true, false, false, longest + "n")), kInvalid);
  EXPECT_EQ(set(discovery(false, true, false, false, "", longest + "n")), kInvalid);
  EXPECT_EQ(set(discovery(false, true, false, false, longest, longest)), "ok:null");
  EXPECT_EQ(call("settings_discovery"),
            "ok:" + discovery(false, true, false, false, longest, longest));
  // An object with members missing and an absent object are both reported under the argument's
  // name.
  EXPECT_NE(set(R"({"qrCode":true})").find("`discovery`"), std::string::npos);
  EXPECT_NE(call("settings_set_discovery", "{}").find("`discovery`"), std::string::npos);

  // With a session its settings take the change, through their store. An organisation that
  // disables introductions and invite links refuses turning either on, never turning it off.
  proto::AppSettings quiet = proto::default_app_settings();
  // With introductions stored off, switching them on is a real change for the policy to refuse.
  // Invite links keep their default, on, so switching them off is a change it has to allow.
  quiet.sections.discovery.introductions = false;
  running_->attach(quiet);
  api::Session& session = running_->session();
  running_->app()->settings->set_policy_provider(running_->app()->session);
  proto::PolicyDocument closed;
  // The results are asserted because the refusals below need both methods in the list.
  ASSERT_TRUE(closed.contacts.discovery_off.push(proto::DiscoveryMethod::Introductions));
  ASSERT_TRUE(closed.contacts.discovery_off.push(proto::DiscoveryMethod::InviteLinks));
  {
    std::lock_guard lock(session.org_state->policy_mutex);
    session.org_state->document = closed;
  }
  const std::string restricted =
      R"(err:{"code":"policy_restricted","message":")" +
      std::string(ipc::CommandError::from_kind(proto::ErrorKind::PolicyRestricted).message) + "\"}";
  // Invite links still show as on: the view gives the stored setting, and the policy acts when a
  // change is asked for.
  EXPECT_EQ(call("settings_discovery"), "ok:" + discovery(true, true, false, false, ""));
  EXPECT_EQ(set(discovery(true, true, true, false, "")), restricted);
  EXPECT_TRUE(running_->saves->empty());
  // Invite links go off and the name is set in the same request; neither runs into the policy.
  EXPECT_EQ(set(discovery(true, false, false, false, "Hana")), "ok:null");
  ASSERT_EQ(running_->saves->size(), 1u);
  EXPECT_FALSE(running_->saves->back().sections.discovery.invite_links);
  EXPECT_EQ(running_->saves->back().sections.discovery.profile_name, "Hana");
  // Invite links are stored off by now, so true counts as switching them on. In the first refused
  // request the introductions were the change.
  EXPECT_EQ(set(discovery(true, true, false, false, "Hana")), restricted);
  // The same again saves nothing; without the policy the switches turn on again.
  EXPECT_EQ(set(discovery(true, false, false, true, "Hana")), "ok:null");
  // The request differed from the record only in publicProfile, which is stored off whatever is
  // asked, so there was nothing to write.
  EXPECT_EQ(running_->saves->size(), 1u);
  {
    std::lock_guard lock(session.org_state->policy_mutex);
    session.org_state->document.reset();
  }
  EXPECT_EQ(set(discovery(true, true, true, false, "Hana")), "ok:null");
  ASSERT_EQ(running_->saves->size(), 2u);
  EXPECT_EQ(call("settings_discovery"), "ok:" + discovery(true, true, true, false, "Hana"));
}

TEST_F(SettingsCommands, TheDisplayNameIsTrimmedCheckedAndSavedToTheSession) {
  EXPECT_NE(call("profile_get").find(R"("code":"not_initialized")"), std::string::npos);
  EXPECT_NE(call("profile_set_name", R"({"name":"Hana"})").find(R"("code":"not_initialized")"),
            std::string::npos);
  // There is no session here either, but the reply names the argument: it is read before the
  // session is looked for.
  EXPECT_NE(call("profile_set_name", "{}").find("`name`"), std::string::npos);
  running_->attach();
  // This is what shownName falls back to when the display name is empty.
  const std::string handle = running_->session().own_address.handle;
  // Reads the identity record directly from the session, so the saved name is checked apart from
  // what the reply claims.
  const auto saved_name = [&] {
    return api::own_state::identity_record_snapshot(running_->session()).display_name;
  };

  struct Case {
    const char* name;
    const char* shown;  // none: refused, the name unchanged
  };
  const std::string long_name(64, 'n');
  const std::string too_long(65, 'n');
  // 68 characters as sent and 64 once trimmed, so it is accepted only if the limit is applied
  // after trimming.
  const std::string padded = "  " + long_name + "\t ";
  // Accepted are names that are fine once trimmed, and blanks alone, which trim to an empty name.
  // Refused are 65 characters, a tab inside the name, and the bytes C2 85, the UTF-8 form of the
  // control character U+0085. The pointers refer to the strings above, which must outlive the
  // table.
  const Case cases[] = {
      {"  Hana Ito  ", "Hana Ito"}, {padded.c_str(), long_name.c_str()},
      {too_long.c_str(), nullptr},  {"Hana\tIto", nullptr},
      {"Hana\xC2\x85Ito", nullptr}, {"   ", ""},
  };
  // Moves on only when a case is accepted, so after a refusal the check at the end of the loop
  // expects the previous name still to be stored.
  std::string expected = saved_name();
  for (const Case& c : cases) {
    std::string body = R"({"name":)";
    // Escapes the name, since JSON does not allow a raw tab inside a string; pasted in directly,
    // that case would fail as malformed JSON and not as a name.
    ipc::append_json_string(body, c.name);
    const std::string reply = call("profile_set_name", body + "}");
    if (c.shown == nullptr) {
      EXPECT_NE(reply.find(R"("code":"invalid_settings")"), std::string::npos) << c.name;
    } else {
      expected = c.shown;
      std::string display = R"("displayName":)";
      ipc::append_json_string(display, expected);
      EXPECT_NE(reply.find(display), std::string::npos) << reply;
      const std::string shown = expected.empty() ? handle : expected;
      EXPECT_NE(reply.find(R"("shownName":")" + shown + "\""), std::string::npos) << reply;
    }
    EXPECT_EQ(saved_name(), expected) << c.name;
  }
  // The last case left the name empty, so the handle is shown.
  EXPECT_NE(call("profile_get").find(R"("shownName":")" + handle + "\""), std::string::npos);
}

// ---- saved searches -----------------------------------------------------------------------------

TEST_F(SettingsCommands, SearchListCommandsListPinUnpinAndDelete) {
  const auto save = [&](const std::string& name, const std::string& query) {
    return call("search_save",
                R"({"name":")" + name + R"(","request":{"query":")" + query + "\"}}");
  };
  const auto pin = [&](int id, bool pinned) {
    return call("search_pin", R"({"id":)" + std::to_string(id) + R"(,"pinned":)" +
                                  (pinned ? "true" : "false") + "}");
  };
  const std::string not_found =
      R"(err:{"code":"not_found","message":")" +
      std::string(ipc::CommandError::from_kind(proto::ErrorKind::NotFound).message) + "\"}";
  // The expected form of one saved search: filters left out of the request come back as null.
  const auto saved = [](int id, const std::string& name, const std::string& query) {
    return R"({"id":)" + std::to_string(id) + R"(,"name":")" + name + R"(","request":{"query":")" +
           query +
           R"(","from":null,"dateFrom":null,"dateTo":null,"hasAttachment":null,"label":null,)"
           R"("folder":null}})";
  };

  // No account: the application's settings, in memory.
  EXPECT_EQ(call("search_saved"), "ok:[]");
  EXPECT_EQ(call("search_pinned"), "ok:[]");
  // Nothing is saved yet, so the id is unknown; pinning needs an existing saved search.
  EXPECT_EQ(pin(1, true), not_found);
  EXPECT_EQ(save("Weekly", "report"), "ok:" + saved(1, "Weekly", "report"));
  EXPECT_EQ(call("search_saved"), "ok:[" + saved(1, "Weekly", "report") + "]");

  // With a session: its settings, through their store.
  running_->attach(proto::default_app_settings());
  // The search saved before unlocking stays with the application's settings. The session starts
  // empty and numbers its searches from 1 again.
  EXPECT_EQ(call("search_saved"), "ok:[]");
  // Asserted because the steps below rely on the ids 1 to 3. The blanks around the name are
  // trimmed before it is stored.
  ASSERT_EQ(save("  Weekly  ", "report"), "ok:" + saved(1, "Weekly", "report"));
  ASSERT_EQ(save("Bills", "invoice"), "ok:" + saved(2, "Bills", "invoice"));
  ASSERT_EQ(save("Trips", "flight"), "ok:" + saved(3, "Trips", "flight"));
  EXPECT_EQ(call("search_saved"), "ok:[" + saved(1, "Weekly", "report") + "," +
                                      saved(2, "Bills", "invoice") + "," +
                                      saved(3, "Trips", "flight") + "]");
  // A starting point for the checks below, so they need not know how many saves came before.
  const std::size_t saves = running_->saves->size();

  // Pinning a pinned search moves it to the end; unpinning one not pinned saves nothing.
  for (int id : {3, 1, 3}) EXPECT_EQ(pin(id, true), "ok:null");
  // Step by step the list is [3], then [3,1]; the second pin of 3 takes it from the front and puts
  // it last, which gives [1,3].
  EXPECT_EQ(call("search_pinned"), "ok:[1,3]");
  EXPECT_EQ(pin(2, false), "ok:null");
  // Three for the three pins, the repeated one included as it changed the order; unpinning 2 added
  // none.
  EXPECT_EQ(running_->saves->size(), saves + 3);
  EXPECT_EQ(pin(1, false), "ok:null");
  EXPECT_EQ(call("search_pinned"), "ok:[3]");
  EXPECT_EQ(running_->saves->back().sections.pinned_searches.ids, std::vector<std::uint32_t>{3});

  // An unknown id changes nothing; a pinned search deleted leaves the pinned list; its id is not
  // handed out again.
  EXPECT_EQ(pin(9, true), not_found);
  EXPECT_EQ(call("search_delete_saved", R"({"id":9})"), not_found);
  const std::size_t before_delete = running_->saves->size();
  EXPECT_EQ(call("search_delete_saved", R"({"id":3})"), "ok:null");
  // Search 3 was saved and pinned, and both traces go in a single save.
  EXPECT_EQ(running_->saves->size(), before_delete + 1);
  EXPECT_EQ(call("search_pinned"), "ok:[]");
  EXPECT_EQ(call("search_delete_saved", R"({"id":3})"), not_found);
  EXPECT_EQ(running_->saves->size(), before_delete + 1);
  // The largest id left is 2, yet the new search gets 4, so ids are not worked out from the
  // searches that remain.
  EXPECT_EQ(save("Later", "x"), "ok:" + saved(4, "Later", "x"));

  // The argument readers refuse what is not an unsigned 32-bit id or a boolean.
  EXPECT_NE(call("search_pin", R"({"id":-1,"pinned":true})").find("`id`"), std::string::npos);
  // This is 2 to the power of 32, one more than the largest id that fits.
  EXPECT_NE(call("search_pin", R"({"id":4294967296,"pinned":true})").find("`id`"),
            std::string::npos);
  EXPECT_NE(call("search_pin", R"({"id":1,"pinned":"yes"})").find("`pinned`"), std::string::npos);
  EXPECT_NE(call("search_delete_saved", "{}").find("`id`"), std::string::npos);
}

TEST_F(SettingsCommands, SearchListCommandsPinnedLeavesOutIdsWithoutASavedSearch) {
  // A synced record can hold pinned ids whose saved searches another device deleted.
  proto::AppSettings synced = proto::default_app_settings();
  synced.sections.searches.saved.push_back(proto::SavedSearch{2, "Bills", {}});
  // The counter is ahead of the only saved id, as it is once later searches have been deleted.
  synced.sections.searches.counter = 7;
  // Only 2 has a saved search, and it stands between two ids that have none, so the filter must
  // drop entries on both sides of it.
  synced.sections.pinned_searches.ids = {7, 2, 5};
  running_->attach(synced);
  EXPECT_EQ(call("search_pinned"), "ok:[2]");
  // The record itself keeps them until a change.
  EXPECT_EQ(running_->app()->settings->current().sections.pinned_searches.ids,
            (std::vector<std::uint32_t>{7, 2, 5}));
  // With 2 gone no saved search is left, so the pinned view is empty whatever ids the record still
  // carries.
  EXPECT_EQ(call("search_delete_saved", R"({"id":2})"), "ok:null");
  EXPECT_EQ(call("search_pinned"), "ok:[]");
  EXPECT_EQ(call("search_saved"), "ok:[]");
}

// A saved search takes every folder a search takes, a user folder's "folder:N" among them, both
// without a session and in a session's stored settings; what a search refuses is refused.
TEST_F(SettingsCommands, SavedSearchesTakeEveryFolderASearchTakes) {
  const auto save = [&](const std::string& name, const std::string& folder) {
    return call("search_save", R"({"name":")" + name +
                                   R"(","request":{"query":"report","folder":")" + folder + "\"}}");
  };
  // The first pass runs without a session and the second attaches one, whose list starts empty, so
  // the same names can be saved again.
  for (const bool session : {false, true}) {
    if (session) running_->attach(proto::default_app_settings());
    for (const char* folder : {"folder:7", "folder:+12", "archive"}) {
      EXPECT_NE(
          save(std::string("In ") + folder, folder).find(R"("folder":")" + std::string(folder)),
          std::string::npos)
          << folder;
    }
    // Among these are a prefix without a number, a negative number, a number one past the 32-bit
    // range and a prefix that is not a folder's.
    for (const char* folder : {"Inbox", "folder:", "folder:-1", "folder:4294967296", "label:3"}) {
      EXPECT_EQ(save("Refused", folder), kInvalid) << folder;
    }
    EXPECT_NE(call("search_saved").find(R"("name":"In folder:7")"), std::string::npos);
  }
  // The session's store holds them as saved.
  const auto& stored = running_->saves->back().sections.searches.saved;
  // Three and not six, since the first pass saved into the application's settings; the five
  // refused folders left nothing behind.
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].request.folder, "folder:7");
  // The folder text is kept as given, plus sign included, and not rewritten as folder:12.
  EXPECT_EQ(stored[1].request.folder, "folder:+12");
}

// ---- the settings sections ----------------------------------------------------------------------

TEST_F(SettingsCommands, SettingsSectionsReadTheSessionsStoredStates) {
  const std::string not_initialized =
      R"(err:{"code":"not_initialized","message":")" +
      std::string(ipc::UiError::from_kind(proto::ErrorKind::NotInitialized).message) + "\"}";
  EXPECT_EQ(call("settings_sections"), not_initialized);
  running_->attach();
  // A session without a stored plan shows neither section and offers the upgrade.
  EXPECT_EQ(call("settings_sections"),
            R"(ok:{"family":false,"organization":false,"upgrade":true})");
  // A family plan stored by the billing flow shows the family section.
  const mail::EngineHandle& engine = api::session_engine(running_->session());
  // Writes a plan directly into the session's store. Without a tier the plan carries no status,
  // which the last check uses to return to the first reply.
  const auto store_plan = [&](std::optional<proto::PlanTier> tier) {
    proto::PlanState plan;
    if (tier) {
      plan.status.emplace();
      plan.status->state = proto::SubscriptionState::Active;
      plan.status->plan = *tier;
    }
    // Waits until the plan is stored, so the next command reads it. A failed assertion inside a
    // lambda leaves only the lambda, so the test itself would go on.
    ASSERT_TRUE(rt::block_on(runtime_.handle(), api::records::save_plan_state(engine, plan)));
  };
  store_plan(proto::PlanTier::Family);
  EXPECT_EQ(call("settings_sections"), R"(ok:{"family":true,"organization":false,"upgrade":true})");
  // The organisation section takes the place of the family one; the stored plan is read again on
  // each call.
  store_plan(proto::PlanTier::Business);
  EXPECT_EQ(call("settings_sections"), R"(ok:{"family":false,"organization":true,"upgrade":true})");
  store_plan(std::nullopt);
  EXPECT_EQ(call("settings_sections"),
            R"(ok:{"family":false,"organization":false,"upgrade":true})");
}

// ---- the profile ------------------------------------------------------------------------------

class ProfileCommands : public SettingsCommands {
 protected:
  // Sends the picture as a raw body and not as JSON, so it builds the invocation itself instead of
  // using call. The responder comes from answers_, where invoke_and_wait picks up the reply.
  std::string upload(std::vector<std::uint8_t> bytes) {
    RawBody body;
    body.bytes = std::move(bytes);
    return testing::invoke_and_wait(
        registry_, answers_,
        Invocation("profile_set_avatar", {"main", "main"}, std::move(body), states_,
                   answers_.responder("profile_set_avatar")));
  }
  // Draws a picture and encodes it. The plain one is a grey ramp in which a pixel's value is its
  // column, cut to a byte: in a picture 300 wide, column 299 becomes 43. The noisy one hardly
  // compresses, which is how a test gets a very large PNG.
  static std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h, bool jpeg = false,
                                           bool noisy = false) {
    scan::images::RgbImage img{w, h, {}};
    // Widened before multiplying, so the product is not computed in 32 bits.
    img.rgb.resize(std::size_t{w} * h * 3);
    // The fixed seed gives the same noise, and so the same file, on every run.
    std::mt19937 gen(17);
    for (std::size_t i = 0; i < img.rgb.size(); ++i) {
      img.rgb[i] = noisy ? static_cast<std::uint8_t>(gen()) : static_cast<std::uint8_t>(i / 3 % w);
    }
    return jpeg ? scan::images::encode_rgb_jpeg(img, 90).value()
                : scan::images::encode_rgb_png(img).value();
  }
  std::optional<proto::Bytes> stored_avatar() {
    return api::own_state::identity_record_snapshot(running_->session()).avatar;
  }
  // The side of the stored avatar as it decodes.
  std::uint32_t stored_side() {
    auto avatar = stored_avatar();
    // 0 stands for no stored avatar. One that does not decode also gives 0, but fails the test as
    // well.
    if (!avatar) return 0;
    auto img = scan::images::decode_rgb_image(*avatar);
    EXPECT_TRUE(img);
    if (!img) return 0;
    EXPECT_EQ(img->width, img->height);
    return img->width;
  }
  // Saves through the session's compose store and waits for it, so the signature exists before a
  // command names it. The name is also used as the body text.
  void save_signature(const std::string& name) {
    std::function<api::compose::ComposeResult<ipc::SignatureItemView>(api::compose::ComposeStore&,
                                                                      std::uint64_t)>
        op = [name](api::compose::ComposeStore& s, std::uint64_t) {
          return api::compose::save_snippet(s, ipc::SnippetKind::Signature, name,
                                            "<p>" + name + "</p>");
        };
    auto session = running_->app()->session;
    ASSERT_TRUE(rt::block_on(
        runtime_.handle(),
        api::compose::session_compose<ipc::SignatureItemView>(session, std::move(op))));
  }
  // Only the code part of a refusal, for checks that leave the message aside.
  static std::string code_of(proto::ErrorKind kind) {
    return R"("code":")" + std::string(proto::error_code(kind)) + "\"";
  }
};

TEST_F(ProfileCommands, AvatarsAreBoundedDecodedAndStoredAsSquares) {
  // Before unlock the body's bounds are checked first; then the session.
  std::vector<std::uint8_t> over(api::own_state::kMaxAvatarUpload + 1, 0);
  // One byte over the limit. The bytes are no picture and there is no session, yet the size is
  // what is reported.
  EXPECT_NE(upload(over).find(code_of(proto::ErrorKind::AttachmentTooLarge)), std::string::npos);
  // A JSON body where picture bytes are expected is refused as invalid, also ahead of the missing
  // session.
  EXPECT_NE(call("profile_set_avatar", "{}").find(code_of(proto::ErrorKind::InvalidSettings)),
            std::string::npos);
  // A genuine picture within the limit passes those checks, which leaves the missing session as
  // the reason.
  EXPECT_NE(upload(picture(4, 4)).find(code_of(proto::ErrorKind::NotInitialized)),
            std::string::npos);
  EXPECT_NE(call("profile_clear_avatar").find(code_of(proto::ErrorKind::NotInitialized)),
            std::string::npos);

  running_->attach();
  // Clearing works when nothing is stored, and it gives the cases a known start without an avatar,
  // matching side 0.
  ASSERT_EQ(call("profile_clear_avatar").rfind("ok:", 0), 0u);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint32_t side;  // 0: refused with `refusal`, the stored avatar unchanged
    proto::ErrorKind refusal = proto::ErrorKind::InvalidSettings;
  };
  const std::vector<std::uint8_t> png = picture(300, 120);
  std::vector<Case> cases;
  // The expected side is the shorter edge, at most 256: 300 by 120 gives 120, 400 by 300 gives 300
  // cut to 256, and 40 by 90 gives 40.
  cases.push_back({"a PNG cropped to its centred square, kept at its shorter side", png, 120});
  cases.push_back({"a wider one shrunk to 256", picture(400, 300), 256});
  cases.push_back({"a small JPEG kept at its side", picture(40, 90, true), 40});
  // The first half of a good PNG still begins like one, so it is refused only if the picture is
  // really decoded.
  cases.push_back({"a truncated PNG", {png.begin(), png.begin() + png.size() / 2}, 0});
  cases.push_back({"not a picture", {'%', 'P', 'D', 'F', '-', '1', '.', '7'}, 0});
  cases.push_back({"empty", {}, 0});
  // 2500 by 2500 pixels of three bytes are 18750000 bytes, and noise keeps the PNG near that size.
  // It tests a large upload that is still within the limit.
  cases.push_back({"a picture of about 19 MB", picture(2500, 2500, false, true), 256});
  // The side that should be stored after each case. A refused case does not touch it, so the
  // comparison at the end of the loop also shows that the earlier avatar survived.
  std::uint32_t side = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the bytes are moved into the upload.
    const std::size_t size = c.bytes.size();
    const std::string reply = upload(std::move(c.bytes));
    if (c.side == 0) {
      EXPECT_NE(reply.find(code_of(c.refusal)), std::string::npos) << reply;
    } else {
      // Checks the case itself: a picture over the limit would be refused for its size and say
      // nothing about scaling.
      ASSERT_LE(size, api::own_state::kMaxAvatarUpload);
      EXPECT_NE(reply.find(R"("avatar":"data:image/)"), std::string::npos) << reply.substr(0, 200);
      side = c.side;
      ASSERT_TRUE(stored_avatar());
      EXPECT_LE(stored_avatar()->size(), api::own_state::kMaxStoredAvatar);
    }
    EXPECT_EQ(stored_side(), side);
  }
  const std::string cleared = call("profile_clear_avatar");
  EXPECT_NE(cleared.find(R"("avatar":null)"), std::string::npos) << cleared;
  EXPECT_FALSE(stored_avatar());
}

TEST_F(ProfileCommands, SignatureDefaultsNameTheOwnAddressAndSavedSignatures) {
  EXPECT_NE(call("profile_set_signatures", R"({"identity":"x","defaults":{}})")
                .find(code_of(proto::ErrorKind::NotInitialized)),
            std::string::npos);
  running_->attach();
  save_signature("Work");
  save_signature("Home");
  // The command expects the identity in exactly this formatted form.
  const std::string own = proto::fmt_user_address(running_->session().identity->own_address);
  const auto set = [&](const std::string& identity, const std::string& defaults) {
    return call("profile_set_signatures",
                R"({"identity":")" + identity + R"(","defaults":)" + defaults + "}");
  };
  // The expected list holds the own address alone. The two values go in as raw JSON, so a name
  // brings its quotes and null does not.
  const auto entry = [&](const std::string& new_message, const std::string& reply) {
    return R"("identities":[{"identity":")" + own + R"(","newMessage":)" + new_message +
           R"(,"reply":)" + reply + "}]";
  };
  std::string upper = own;
  // The cast matters: toupper is undefined for negative values, which a plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  std::string reply = set(own, R"({"newMessage":"Work","reply":"Home"})");
  EXPECT_NE(reply.find(entry(R"("Work")", R"("Home")")), std::string::npos) << reply;
  // Only the own address, exactly; only a saved signature, exactly; a refusal keeps the entry.
  for (const auto& [identity, defaults] : std::vector<std::pair<std::string, std::string>>{
           {"someone@example.org", R"({"newMessage":"Work"})"},
           {upper, R"({"newMessage":"Work"})"},
           {own, R"({"newMessage":"work"})"},
           {own, R"({"reply":"Unknown"})"}}) {
    // An unknown identity and an unknown signature get the same answer, so the printed pair tells
    // which case failed.
    EXPECT_NE(set(identity, defaults).find(code_of(proto::ErrorKind::NotFound)), std::string::npos)
        << identity << " " << defaults;
  }
  EXPECT_NE(call("profile_get").find(entry(R"("Work")", R"("Home")")), std::string::npos);
  // A missing member counts as null; an unknown one is refused by the reader.
  reply = set(own, R"({"reply":"Work"})");
  // The entry is replaced and not merged: newMessage was Work before and becomes null, because
  // this request does not mention it.
  EXPECT_NE(reply.find(entry("null", R"("Work")")), std::string::npos) << reply;
  EXPECT_NE(set(own, R"({"forward":"Work"})").find("`defaults`"), std::string::npos);
  // Both null removes the identity's entry.
  reply = set(own, R"({"newMessage":null,"reply":null})");
  // The reply still lists the own address, now with nulls, while the record checked next holds no
  // entry at all.
  EXPECT_NE(reply.find(entry("null", "null")), std::string::npos) << reply;
  EXPECT_TRUE(api::own_state::identity_record_snapshot(running_->session()).identities.empty());
}

class ThemeCommands : public SettingsCommands {
 protected:
  // A theme that passes the checks without a warning; the tests spoil a field of a copy and so
  // know which field causes the reply.
  static proto::Theme theme() {
    proto::Theme t;
    t.meta = {"Night owl", proto::Base::Dark};
    const proto::ThemeColor white{255, 255, 255}, black{0, 0, 0};
    // Black comes first and white after it, which gives white text on black, the strongest
    // contrast there is.
    t.color = {black, black, black, white, white, white, white, white, white, white, white};
    t.type = {"inter", "system", "Noto Sans", 14, {1.25}};
    t.layout = {proto::Density::Comfortable, 6, proto::Shadow::None, proto::Panes::Three,
                proto::Side::Left,           2};
    t.a11y = {true, proto::Toggle::System};
    return t;
  }
  // Sends the theme in the program's own JSON form, so the tests need not spell out its fields.
  std::string with_theme(const std::string& command, const proto::Theme& t) {
    return call(command, R"({"theme":)" + ipc::to_json(t) + "}");
  }
};

TEST_F(ThemeCommands, CheckParseAndFileReplies) {
  proto::Theme t = theme();
  EXPECT_EQ(with_theme("theme_check", t), "ok:[]");
  t.color.text_muted = {0x40, 0x40, 0x40};  // dark grey on black
  // Weak contrast is a warning within an ok reply and not a failure. The comparison stops before
  // the ratio, so its value is not pinned.
  const std::string warned = with_theme("theme_check", t);
  EXPECT_EQ(warned.rfind(R"(ok:[{"foreground":"text_muted","background":"background","ratio":)", 0),
            0u)
      << warned;

  const auto file = theme_to_file(t);
  ASSERT_TRUE(file);
  // The file text is sent as a JSON string, hence the conversion that quotes and escapes it.
  EXPECT_EQ(with_theme("theme_to_file", t), "ok:" + ipc::to_json(*file));
  // Parsing the text must give back the same theme, and the same warning with it.
  const std::string parsed = call("theme_parse", R"({"text":)" + ipc::to_json(*file) + "}");
  EXPECT_EQ(
      parsed.rfind(
          R"(ok:{"theme":)" + ipc::to_json(t) + R"(,"warnings":[{"foreground":"text_muted")", 0),
      0u)
      << parsed;

  // Failures: invalid_theme with the rule and its field, or the reader's message.
  const auto failure = [](const std::string& message) {
    return R"(err:{"code":"invalid_theme","message":")" + message + "\"}";
  };
  // Two fields are changed, but both replies name only the type size, so one failure is reported
  // at a time.
  proto::Theme big = t;
  big.type.base_size_px = 21;
  big.layout.radius_px = 30;
  EXPECT_EQ(with_theme("theme_check", big),
            failure("`type.base_size_px` must be between 12 and 20"));
  EXPECT_EQ(with_theme("theme_to_file", big),
            failure("`type.base_size_px` must be between 12 and 20"));
  EXPECT_EQ(call("theme_parse", R"({"text":"[meta]\nname = \"x\"\n"})"),
            failure("the theme file is not valid: missing field `base`"));
  // One character more than the 16384 allowed. Spaces alone are no theme, but the size is what is
  // reported, so it is judged before the content.
  EXPECT_EQ(call("theme_parse", R"({"text":")" + std::string(16385, ' ') + "\"}"),
            failure("the theme file is larger than 16384 bytes"));
}

TEST_F(ThemeCommands, ACheckedThemeIsStoredAsTheCustomAppearance) {
  const std::string custom = ipc::to_json(theme());
  ASSERT_EQ(set_appearance(R"({"kind":"custom"})", custom), "ok:null");
  EXPECT_EQ(call("settings_appearance"),
            R"(ok:{"mode":{"kind":"custom"},"custom":)" + custom + "}");
  // A theme that fails the checks is not stored: invalid_settings, the stored theme kept.
  proto::Theme wrong = theme();
  // The valid theme has 1.25 here. Where theme_check names the field at fault, setting the
  // appearance answers with the general refusal.
  wrong.type.line_height = {2.5};
  EXPECT_EQ(set_appearance(R"({"kind":"custom"})", ipc::to_json(wrong)), kInvalid);
  EXPECT_EQ(call("settings_appearance"),
            R"(ok:{"mode":{"kind":"custom"},"custom":)" + custom + "}");
}

// Saving to a file: a theme that fails the checks shows no dialog; the dialog proposes the
// theme's name; the file holds exactly the theme file text, which reads back as the theme; a
// cancel writes nothing and a failed write leaves the chosen file as it was.
TEST_F(ThemeCommands, SaveToFileWritesTheThemeFileWhereTheDialogSays) {
  namespace fs = std::filesystem;
  // The process id keeps parallel runs apart, and the folder is removed first in case an earlier
  // run left one under the same name.
  const fs::path dir = fs::temp_directory_path() / ("theme-save-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Opened in binary, so the file is compared byte for byte.
  const auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), {}};
  };
  proto::Theme wrong = theme();
  wrong.type.base_size_px = 21;
  EXPECT_EQ(
      with_theme("theme_save_to_file", wrong),
      R"(err:{"code":"invalid_theme","message":"`type.base_size_px` must be between 12 and 20"})");
  EXPECT_TRUE(dialogs_->saves.empty());

  const fs::path target = dir / "night.toml";
  { std::ofstream(target) << "the older file"; }
  // No answer has been set for the dialog, which counts as a cancel: the command succeeds with
  // false and the older file stays.
  EXPECT_EQ(with_theme("theme_save_to_file", theme()), "ok:false");
  // Asserted, since the next lines read the first recorded dialog.
  ASSERT_EQ(dialogs_->saves.size(), 1u);
  EXPECT_EQ(dialogs_->saves[0].first, "Night owl.toml");
  EXPECT_EQ(dialogs_->saves[0].second.name, "Theme");
  EXPECT_EQ(dialogs_->saves[0].second.extensions, std::vector<std::string>{"toml"});
  EXPECT_EQ(read(target), "the older file");

  dialogs_->save_answer = target.string();
  EXPECT_EQ(with_theme("theme_save_to_file", theme()), "ok:true");
  // The older text is gone completely; the file was replaced, not added to.
  EXPECT_EQ(read(target), *theme_to_file(theme()));
  const auto back = theme_parse(read(target));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->theme, theme());

  // The temporary file's place is taken by a folder: storage_failed, the saved theme kept whole.
  fs::create_directory(dir / "night.toml.tmp");
  // The text is first written to a .tmp file beside the target. The folder under that name makes
  // this step fail before the target is touched, so the theme saved earlier can still be read.
  EXPECT_EQ(with_theme("theme_save_to_file", theme()),
            "err:" + ipc::to_json(ipc::CommandError::from_kind(proto::ErrorKind::StorageFailed)));
  EXPECT_EQ(read(target), *theme_to_file(theme()));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vantrel::shell
