// The appearance and profile commands as the program registers them, over the settings state and
// the session slot of the test's own cell: without an account the application's settings take
// an appearance change; with one, the session's settings and its identity record do.

#include "vantrel/shell/settings/settings_commands.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "../support/running_session.hpp"
#include "invoke_fixture.hpp"
#include "vantrel/api/own_state/own_records.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/ipc/json/writer.hpp"
#include "vantrel/proto/account/app_settings.hpp"
#include "vantrel/shell/settings/settings_state.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell {
namespace {

const std::string kInvalid =
    R"(err:{"code":"invalid_settings","message":")" +
    std::string(ipc::CommandError::from_kind(proto::ErrorKind::InvalidSettings).message) + "\"}";

class SettingsCommands : public testing::RunningSessionSuite<SettingsCommands> {
 protected:
  void SetUp() override {
    RunningSessionSuite::SetUp();
    add_settings_commands(registry_);
    add_profile_commands(registry_);
    settings_ = settings_state_new(cell_);
    auto states = std::make_shared<StateRegistry>();
    states->add(settings_);
    states->add(std::make_shared<Slot>(Slot{cell_}));
    states->close();
    states_ = states;
  }
  std::string call(const std::string& command, const std::string& body = "{}") {
    return testing::invoke_and_wait(registry_, answers_,
                                    testing::json_invocation(answers_, command, body, states_));
  }
  std::string set_appearance(const std::string& mode, const std::string& custom = "null") {
    return call("settings_set_appearance",
                R"({"appearance":{"mode":)" + mode + R"(,"custom":)" + custom + "}}");
  }

  rt::Runtime runtime_{rt::workers(2)};
  rt::Handle::EnterGuard entered_{runtime_.handle().enter()};
  testing::Answers answers_;
  CommandRegistry registry_;
  std::shared_ptr<SettingsState> settings_;
  std::shared_ptr<const StateRegistry> states_;
};

TEST_F(SettingsCommands, AppearanceIsReadAndChangedInTheSettingsInUse) {
  const std::string dark = R"({"kind":"dark"})";
  const std::string light = R"({"kind":"light"})";
  const std::string scheduled = R"({"kind":"scheduled","light_from":420,"dark_from":1200})";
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
  EXPECT_EQ(set_appearance(R"({"kind":"scheduled","light_from":60,"dark_from":1440})"), kInvalid);
  EXPECT_EQ(call("settings_appearance"), view(light));
  EXPECT_NE(call("settings_set_appearance", "{}").find("`appearance`"), std::string::npos);

  // With a session its settings take the change, through their store; the same again saves
  // nothing.
  running_->attach(proto::default_app_settings());
  EXPECT_EQ(call("settings_appearance"), view(dark));
  EXPECT_EQ(set_appearance(scheduled), "ok:null");
  ASSERT_EQ(running_->saves->size(), 1u);
  EXPECT_EQ(running_->saves->back().sections.appearance.mode,
            proto::ModeView(proto::ModeScheduled{420, 1200}));
  EXPECT_EQ(set_appearance(scheduled), "ok:null");
  EXPECT_EQ(running_->saves->size(), 1u);
  EXPECT_EQ(call("settings_appearance"), view(scheduled));
}

TEST_F(SettingsCommands, ALockedThemeRefusesOnlyAChangeOfTheCustomTheme) {
  proto::AppSettings themed = proto::default_app_settings();
  themed.custom_theme = proto::Theme{};
  running_->attach(themed);
  api::Session& session = running_->session();
  running_->app()->settings->set_policy_provider(running_->app()->session);
  proto::PolicyDocument locked;
  locked.appearance.company_theme.emplace();
  locked.appearance.allow_member_theme = false;
  {
    std::lock_guard lock(session.org_state->policy_mutex);
    session.org_state->document = locked;
  }
  EXPECT_EQ(
      set_appearance(R"({"kind":"light"})"),
      R"(err:{"code":"policy_restricted","message":")" +
          std::string(ipc::CommandError::from_kind(proto::ErrorKind::PolicyRestricted).message) +
          "\"}");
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
  EXPECT_EQ(call("settings_account"), R"(ok:{"account":null,"devices":[]})");
  ipc::AccountView summary;
  summary.account =
      ipc::AccountInfoView{"hana@example.org", "d1", "passphrase", true, "https://127.0.0.1:1"};
  running_->app()->settings->set_pending_slot(summary);
  EXPECT_EQ(call("settings_account"),
            R"(ok:{"account":{"user_id":"hana@example.org","device_id":"d1",)"
            R"("key_protection":"passphrase","registered":true,"server":"https://127.0.0.1:1"},)"
            R"("devices":[]})");
}

TEST_F(SettingsCommands, SettingsSectionCommandsPrivacyBeforeAndAfterUnlock) {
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
  const auto shows = [&](const std::vector<std::string>& parts) {
    const std::string view = call("settings_privacy");
    for (const auto& part : parts) {
      EXPECT_NE(view.find(part), std::string::npos) << part << " in " << view;
    }
  };
  // No account: the application's defaults and its in-memory mailbox take the change (no
  // session's store saves).
  const std::size_t earlier_saves = running_->saves->size();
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
  EXPECT_EQ(set(privacy(false, "all", "31536001", true, false)), kInvalid);
  shows({R"("readReceipts":true)", R"("attachments":"on_demand")",
         R"("defaultDisappearSecs":86400)"});
  EXPECT_EQ(set(privacy(true, "last90_days", "31536000", true, false)), "ok:null");
  shows({R"("attachments":"last90_days")", R"("defaultDisappearSecs":31536000)"});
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
  const auto force = [&](proto::PolicyToggle toggle) {
    proto::PolicyDocument policy;
    policy.content.threat_intel = toggle;
    std::lock_guard lock(session.org_state->policy_mutex);
    session.org_state->document = policy;
  };
  force(proto::PolicyToggle::Off);
  shows({R"("reputationLookups":false)", R"("reputationFixed":false)"});
  EXPECT_EQ(
      set(privacy(false, "all", "null", true, true)),
      R"(err:{"code":"policy_restricted","message":")" +
          std::string(ipc::CommandError::from_kind(proto::ErrorKind::PolicyRestricted).message) +
          "\"}");
  EXPECT_TRUE(running_->saves->empty());
  EXPECT_EQ(set(privacy(false, "all", "3600", false, false)), "ok:null");
  ASSERT_EQ(running_->saves->size(), 1u);
  EXPECT_EQ(running_->saves->back().sections.disappear.default_secs, 3600u);
  EXPECT_FALSE(running_->saves->back().sections.presence.on);
  force(proto::PolicyToggle::On);
  shows({R"("reputationLookups":true)", R"("reputationFixed":true)"});
  EXPECT_EQ(set(privacy(false, "all", "3600", true, false)), "ok:null");
  EXPECT_EQ(running_->saves->size(), 1u);
  EXPECT_FALSE(running_->app()->settings->current().sections.content.on);
}

TEST_F(SettingsCommands, SettingsSectionCommandsDiscoveryBeforeAndAfterUnlock) {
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
  for (int i = 0; i < 64; ++i) wide += "\u00e9";
  EXPECT_EQ(set(discovery(false, true, false, false, wide)), "ok:null");
  EXPECT_EQ(set(discovery(false, true, false, false, longest + "n")), kInvalid);
  EXPECT_EQ(set(discovery(false, true, false, false, "", longest + "n")), kInvalid);
  EXPECT_EQ(set(discovery(false, true, false, false, longest, longest)), "ok:null");
  EXPECT_EQ(call("settings_discovery"),
            "ok:" + discovery(false, true, false, false, longest, longest));
  EXPECT_NE(set(R"({"qrCode":true})").find("`discovery`"), std::string::npos);
  EXPECT_NE(call("settings_set_discovery", "{}").find("`discovery`"), std::string::npos);

  // With a session its settings take the change, through their store. An organisation that
  // disables introductions and invite links refuses turning either on, never turning it off.
  proto::AppSettings quiet = proto::default_app_settings();
  quiet.sections.discovery.introductions = false;
  running_->attach(quiet);
  api::Session& session = running_->session();
  running_->app()->settings->set_policy_provider(running_->app()->session);
  proto::PolicyDocument closed;
  ASSERT_TRUE(closed.contacts.discovery_off.push(proto::DiscoveryMethod::Introductions));
  ASSERT_TRUE(closed.contacts.discovery_off.push(proto::DiscoveryMethod::InviteLinks));
  {
    std::lock_guard lock(session.org_state->policy_mutex);
    session.org_state->document = closed;
  }
  const std::string restricted =
      R"(err:{"code":"policy_restricted","message":")" +
      std::string(ipc::CommandError::from_kind(proto::ErrorKind::PolicyRestricted).message) + "\"}";
  EXPECT_EQ(call("settings_discovery"), "ok:" + discovery(true, true, false, false, ""));
  EXPECT_EQ(set(discovery(true, true, true, false, "")), restricted);
  EXPECT_TRUE(running_->saves->empty());
  EXPECT_EQ(set(discovery(true, false, false, false, "Hana")), "ok:null");
  ASSERT_EQ(running_->saves->size(), 1u);
  EXPECT_FALSE(running_->saves->back().sections.discovery.invite_links);
  EXPECT_EQ(running_->saves->back().sections.discovery.profile_name, "Hana");
  EXPECT_EQ(set(discovery(true, true, false, false, "Hana")), restricted);
  // The same again saves nothing; without the policy the switches turn on again.
  EXPECT_EQ(set(discovery(true, false, false, true, "Hana")), "ok:null");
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
  EXPECT_NE(call("profile_set_name", "{}").find("`name`"), std::string::npos);
  running_->attach();
  const std::string handle = running_->session().own_address.handle;
  const auto saved_name = [&] {
    return api::own_state::identity_record_snapshot(running_->session()).display_name;
  };

  struct Case {
    const char* name;
    const char* shown;  // none: refused, the name unchanged
  };
  const std::string long_name(64, 'n');
  const std::string too_long(65, 'n');
  const std::string padded = "  " + long_name + "\t ";
  const Case cases[] = {
      {"  Hana Ito  ", "Hana Ito"}, {padded.c_str(), long_name.c_str()},
      {too_long.c_str(), nullptr},  {"Hana\tIto", nullptr},
      {"Hana\xC2\x85Ito", nullptr}, {"   ", ""},
  };
  std::string expected = saved_name();
  for (const Case& c : cases) {
    std::string body = R"({"name":)";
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
  EXPECT_NE(call("profile_get").find(R"("shownName":")" + handle + "\""), std::string::npos);
}

class ThemeCommands : public SettingsCommands {
 protected:
  static proto::Theme theme() {
    proto::Theme t;
    t.meta = {"Night owl", proto::Base::Dark};
    const proto::ThemeColor white{255, 255, 255}, black{0, 0, 0};
    t.color = {black, black, black, white, white, white, white, white, white, white, white};
    t.type = {"inter", "system", "Noto Sans", 14, {1.25}};
    t.layout = {proto::Density::Comfortable, 6, proto::Shadow::None, proto::Panes::Three,
                proto::Side::Left,           2};
    t.a11y = {true, proto::Toggle::System};
    return t;
  }
  std::string with_theme(const std::string& command, const proto::Theme& t) {
    return call(command, R"({"theme":)" + ipc::to_json(t) + "}");
  }
};

TEST_F(ThemeCommands, CheckParseAndFileReplies) {
  proto::Theme t = theme();
  EXPECT_EQ(with_theme("theme_check", t), "ok:[]");
  t.color.text_muted = {0x40, 0x40, 0x40};  // dark grey on black
  const std::string warned = with_theme("theme_check", t);
  EXPECT_EQ(warned.rfind(R"(ok:[{"foreground":"text_muted","background":"background","ratio":)", 0),
            0u)
      << warned;

  const auto file = theme_to_file(t);
  ASSERT_TRUE(file);
  EXPECT_EQ(with_theme("theme_to_file", t), "ok:" + ipc::to_json(*file));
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
  proto::Theme big = t;
  big.type.base_size_px = 21;
  big.layout.radius_px = 30;
  EXPECT_EQ(with_theme("theme_check", big),
            failure("`type.base_size_px` must be between 12 and 20"));
  EXPECT_EQ(with_theme("theme_to_file", big),
            failure("`type.base_size_px` must be between 12 and 20"));
  EXPECT_EQ(call("theme_parse", R"({"text":"[meta]\nname = \"x\"\n"})"),
            failure("the theme file is not valid: missing field `base`"));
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
  wrong.type.line_height = {2.5};
  EXPECT_EQ(set_appearance(R"({"kind":"custom"})", ipc::to_json(wrong)), kInvalid);
  EXPECT_EQ(call("settings_appearance"),
            R"(ok:{"mode":{"kind":"custom"},"custom":)" + custom + "}");
}

}  // namespace
}  // namespace vantrel::shell
