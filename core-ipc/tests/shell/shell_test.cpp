// The application shell's records: their texts, their reading edges, and the rules of the update
// status and the legal links.

#include <gtest/gtest.h>

#include <stdlib.h>
#include "expect_reads.hpp"

#include <optional>
#include <random>
#include <string>

#include "vantrel/ipc/shell/shell.hpp"

namespace vantrel::ipc {
namespace {

using testing::expect_reads;

TEST(ShellRecords, GoldenTexts) {
  UpdateStatusView status{true,
                          "nsis",
                          "stable",
                          true,
                          UpdateControl::ForcedOn,
                          false,
                          true,
                          5,
                          update::Downloading{"2.1.0", std::nullopt}};
  LegalStatusView legal{"2026-01-01", "2025-06-01", 7, true,
                        proto::CheckoutConsent{"plan", "2025-06-01", true, false, 9}};
  struct Case {
    std::string text;
    const char* golden;
  };
  const Case cases[] = {
      {to_json(AppInfo{"Quenvale", "1.2.3", false, true}),
       R"({"name":"Quenvale","version":"1.2.3","cspSelftest":false,"titleBar":true})"},
      {to_json(BackendStatus::Untrusted), R"("untrusted")"},
      {to_json(BackendStatus::Same), R"("same")"},
      {to_json(BackgroundView{}),
       R"({"supported":false,"pushAvailable":false,"stayReachable":false,)"
       R"("batteryUnrestricted":false,"notificationsAllowed":false})"},
      {to_json(CrashStatusView{3, true, false}),
       R"({"pending":3,"sendEnabled":true,"canSend":false})"},
      {to_json(
           LegalInfoView{"2026-01-01", 16, legal_links("https://q.example"), "EU", std::nullopt}),
       R"({"version":"2026-01-01","minAge":16,"links":{"terms":"https://q.example/legal/terms",)"
       R"("eula":"https://q.example/legal/eula","privacy":"https://q.example/legal/privacy",)"
       R"("refunds":"https://q.example/legal/refunds",)"
       R"("minimumAge":"https://q.example/legal/minimum-age"},"region":"EU","regionChoice":null})"},
      {to_json(legal),
       R"({"version":"2026-01-01","acceptedVersion":"2025-06-01","acceptedAt":7,)"
       R"("needsAcceptance":true,"checkout":{"kind":"plan","terms_version":"2025-06-01",)"
       R"("immediate_start":true,"withdrawal_ack":false,"at":9}})"},
      {to_json(LegalStatusView{"2026-01-01", std::nullopt, std::nullopt, true, std::nullopt}),
       R"({"version":"2026-01-01","acceptedVersion":null,"acceptedAt":null,)"
       R"("needsAcceptance":true,"checkout":null})"},
      {to_json(MobilePendingItem{"compose", "d1"}), R"({"kind":"compose","draftId":"d1"})"},
      {to_json(NetworkPrefsView{true}), R"({"relayOnly":true})"},
      {to_json(ScreenProtectionView{false, false, true}),
       R"({"supported":false,"enabled":false,"forced":true})"},
      {to_json(StartupChange{true, false, true}),
       R"({"startAtLogin":true,"startMinimized":false,"reopenLastView":true})"},
      {to_json(StartupPrefsView{true, false, false, true, "inbox"}),
       R"({"supported":true,"startAtLogin":false,"startMinimized":false,"reopenLastView":true,)"
       R"("lastView":"inbox"})"},
      {to_json(UpdateState{update::Idle{}}), R"({"state":"idle"})"},
      {to_json(UpdateState{update::UpToDate{}}), R"({"state":"up_to_date"})"},
      {to_json(UpdateState{update::Available{"2.0"}}), R"({"state":"available","version":"2.0"})"},
      {to_json(UpdateState{update::Downloading{"2.0", 40}}),
       R"({"state":"downloading","version":"2.0","percent":40})"},
      {to_json(UpdateState{update::Ready{"2.0"}}), R"({"state":"ready","version":"2.0"})"},
      {to_json(UpdateState{update::Failed{"not_configured"}}),
       R"({"state":"failed","code":"not_configured"})"},
      {to_json(status),
       R"({"supported":true,"install":"nsis","channel":"stable","configured":true,)"
       R"("control":"forced_on","autoUpdate":false,"automatic":true,"lastChecked":5,)"
       R"("state":{"state":"downloading","version":"2.1.0","percent":null}})"},
      {to_json(VantrelMode{}),
       R"({"closeToTray":true,"startAtLogin":false,"deliverWhileLocked":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.golden);
}

TEST(ShellRecords, StartupChangeReadingEdges) {
  using S = StartupChange;
  struct Case {
    const char* text;
    std::optional<S> read;
    const char* error;
  };
  const Case cases[] = {
      {R"({"startAtLogin":true,"startMinimized":false,"reopenLastView":true,"x":1})",
       S{true, false, true}, ""},
      {"[false,true,false]", S{false, true, false}, ""},
      {"[true,true]", std::nullopt,
       "invalid length 2, expected struct StartupChange with 3 elements"},
      {"[true,true,true,true]", std::nullopt, "invalid length 4, expected fewer elements in array"},
      {R"({"startMinimized":true})", std::nullopt, "missing field `startAtLogin`"},
      {R"({"startAtLogin":true})", std::nullopt, "missing field `startMinimized`"},
      {R"({"startAtLogin":true,"startMinimized":true})", std::nullopt,
       "missing field `reopenLastView`"},
      {R"({"startAtLogin":1,"startMinimized":true,"reopenLastView":true})", std::nullopt,
       "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) expect_reads<S>(c.text, c.read, c.error);
}

TEST(ShellRecords, VantrelModeReadingEdges) {
  using M = VantrelMode;
  struct Case {
    const char* text;
    std::optional<M> read;
    const char* error;
  };
  const Case cases[] = {
      {"{}", M{true, false, true}, ""},
      {R"({"startAtLogin":true,"other":"x"})", M{true, true, true}, ""},
      {R"({"closeToTray":false,"deliverWhileLocked":false})", M{false, false, false}, ""},
      {"[]", M{true, false, true}, ""},
      {"[false]", M{false, false, true}, ""},
      {"[false,true,false]", M{false, true, false}, ""},
      {"[true,true,true,true]", std::nullopt, "invalid length 4, expected fewer elements in array"},
      {R"({"closeToTray":"yes"})", std::nullopt,
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"closeToTray":null})", std::nullopt, "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) expect_reads<M>(c.text, c.read, c.error);
}

TEST(ShellRecords, UpdateStateReadsBack) {
  const UpdateState states[] = {update::Idle{},
                                update::Checking{},
                                update::UpToDate{},
                                update::Available{"3"},
                                update::Downloading{"3", std::nullopt},
                                update::Downloading{"3", 255},
                                update::Ready{"3"},
                                update::Failed{"disk_full"}};
  for (const auto& s : states) {
    auto back = from_json_text<UpdateState>(to_json(s));
    ASSERT_TRUE(back) << to_json(s);
    EXPECT_EQ(*back, s);
  }
  expect_reads<UpdateState>(R"({"state":"downloading","version":"3","percent":256})", std::nullopt,
                            "invalid value: integer `256`, expected u8");
}

TEST(ShellRecords, RandomValuesReadBack) {
  std::mt19937_64 rng(50);
  const auto coin = [&] { return (rng() & 1) != 0; };
  for (int i = 0; i < 200; ++i) {
    StartupChange change{coin(), coin(), coin()};
    EXPECT_EQ(from_json_text<StartupChange>(to_json(change)), change);
    VantrelMode mode{coin(), coin(), coin()};
    EXPECT_EQ(from_json_text<VantrelMode>(to_json(mode)), mode);
  }
}

TEST(ShellRules, UpdateControlAndState) {
  EXPECT_EQ(update_control(config::UpdateMode::User, true),
            (UpdateDecision{UpdateControl::User, true}));
  EXPECT_EQ(update_control(config::UpdateMode::User, false),
            (UpdateDecision{UpdateControl::User, false}));
  for (bool own : {false, true}) {
    EXPECT_EQ(update_control(config::UpdateMode::Automatic, own),
              (UpdateDecision{UpdateControl::ForcedOn, true}));
    EXPECT_EQ(update_control(config::UpdateMode::Off, own),
              (UpdateDecision{UpdateControl::ForcedOff, false}));
  }

  UpdateFacts facts{"appimage", "beta", true, config::UpdateMode::Off, true, std::nullopt, {}};
  auto view = update_status_view(facts);
  EXPECT_EQ(view.state, UpdateState{update::Idle{}});
  EXPECT_TRUE(view.supported);
  EXPECT_EQ(view.control, UpdateControl::ForcedOff);
  EXPECT_TRUE(view.auto_update);
  EXPECT_FALSE(view.automatic);

  facts.configured = false;
  EXPECT_EQ(update_status_view(facts).state, UpdateState{update::Failed{"not_configured"}});
  facts.reported = update::Ready{"9"};
  EXPECT_EQ(update_status_view(facts).state, UpdateState{update::Ready{"9"}});

  facts.install = install_flavour(R"(C:\Program Files\WindowsApps\Quenvale\quenvale.exe)", "nsis");
  EXPECT_EQ(facts.install, "msix");
  EXPECT_FALSE(update_status_view(facts).supported);
}

TEST(ShellRules, InstallFlavour) {
  struct Case {
    const char* path;
    const char* flavour;
  };
  const Case cases[] = {
      {R"(C:\Program Files\WindowsApps\Q\q.exe)", "msix"},
      {"/opt/WindowsApps/q", "msix"},
      {R"(C:\Users\a\WindowsAppsX\q.exe)", "portable"},
      {R"(C:\Users\a\MyWindowsApps\q.exe)", "portable"},
      {R"(C:\Users\a\WindowsApps)", "portable"},  // the program itself, not a directory
      {"", "portable"},
  };
  for (const auto& c : cases) EXPECT_EQ(install_flavour(c.path, "portable"), c.flavour) << c.path;
}

TEST(ShellRules, LegalStatusAndAppInfo) {
  proto::LegalPrefs prefs;
  auto none = legal_status_view(prefs, "2026-01-01");
  EXPECT_TRUE(none.needs_acceptance);
  EXPECT_FALSE(none.accepted_version);
  EXPECT_FALSE(none.accepted_at);

  prefs.terms = proto::TermsAcceptance{"2026-01-01", 40, 16};
  prefs.checkout = proto::CheckoutConsent{"family", "2026-01-01", false, true, 41};
  auto same = legal_status_view(prefs, "2026-01-01");
  EXPECT_FALSE(same.needs_acceptance);
  EXPECT_EQ(same.accepted_at, 40u);
  EXPECT_EQ(same.checkout, prefs.checkout);
  EXPECT_TRUE(legal_status_view(prefs, "2026-02-01").needs_acceptance);

  ::unsetenv("VANTREL_CSP_SELFTEST");
  EXPECT_EQ(app_info("1.0", std::nullopt), (AppInfo{"Quenvale", "1.0", false, false}));
  EXPECT_EQ(app_info("1.0", false).title_bar, false);
  ::setenv("VANTREL_CSP_SELFTEST", "", 1);
  EXPECT_EQ(app_info("1.0", true), (AppInfo{"Quenvale", "1.0", true, true}));
  ::unsetenv("VANTREL_CSP_SELFTEST");
}

}  // namespace
}  // namespace vantrel::ipc
