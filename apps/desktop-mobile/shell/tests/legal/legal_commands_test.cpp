/*
 * Drives the legal commands through a command registry with a fake app, and checks reply texts,
 * stored settings and log events. The session starts unattached and a test attaches it when
 * needed: an acceptance made before that waits in the shared pending terms until
 * apply_pending_terms moves it into the settings, and one made afterwards is written directly. The
 * fixture's own clock and fake opener make times and opened addresses predictable. The last two
 * tests need no session and call the settings operations and the language tag parser directly.
 */
#include "vantrel/shell/legal/legal.hpp"

#include <gtest/gtest.h>

#include "../support/running_session.hpp"
#include "shell/shell_fixture.hpp"
#include "vantrel/shell/host/fake_desktop_services.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell {
namespace {

using testing::FakeShellApp;

// The replies are compared whole, so the code and the message shown to the user are both fixed by
// these tests.
const std::string kInvalidSetting =
    R"(err:{"code":"invalid_setting","message":"That setting is not one of the available choices."})";
const std::string kNotInitialized =
    R"(err:{"code":"not_initialized","message":"No account has been set up on this device yet."})";
const std::string kNotFound = R"(err:{"code":"not_found","message":"Not found."})";

// Every event from info up, captured for the scope, as "event key=value ...".
class InfoLog : public testing::InfoLog {
 public:
  // Keeps the events in recorded order and appends fields after the name, so an event without
  // fields is its bare name, such as "terms_accepted".
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& r : layer->records()) {
      std::string line = r.event;
      for (const auto& [k, v] : r.fields) line += " " + k + "=" + v;
      out.push_back(line);
    }
    return out;
  }
};

// Each test gets its own registry, states and clock. Without a call to running_->attach() the
// commands see no session.
class LegalCommands : public testing::RunningSessionSuite<LegalCommands> {
 protected:
  void SetUp() override {
    RunningSessionSuite::SetUp();
    // A fatal failure in the base set-up returns from that function alone, so it must be checked
    // here before its results are used.
    if (HasFatalFailure()) return;
    add_legal_commands(registry_);
    // Built on the same cell_ as mail_, so the commands that use either state look at one session.
    app_->states().add(std::make_shared<Slot>(Slot{cell_}));
    // Reads clock_ at the time of each acceptance, so a test moves time by changing the member.
    // The lambda holds this, so it must not be called after the fixture is gone.
    pending_->now = [this] { return clock_; };
    app_->states().add(pending_);
    // The fake records addresses in place of opening them, which OnlyADocumentAddressIsOpened
    // relies on.
    mail_->opener = opener_;
    app_->states().add(mail_);
  }

  // Returns the reply as text starting with "ok:" or "err:". The default body suits commands
  // without inputs.
  std::string call(std::string command, std::string body = "{}") {
    return testing::invoke(registry_, app_, std::move(command), std::move(body));
  }
  // Needs an attached session, as it dereferences the running app. It returns a copy, so a later
  // change shows up in a new call and not in an old result.
  proto::LegalPrefs stored() const { return legal_section_read(*running_->app()->settings); }

  CommandRegistry registry_;
  std::shared_ptr<FakeShellApp> app_ = std::make_shared<FakeShellApp>();
  std::shared_ptr<PendingTerms> pending_ = pending_terms_new();
  std::shared_ptr<Mail> mail_ = std::make_shared<Mail>(cell_);
  std::shared_ptr<testing::FakeOpener> opener_ = std::make_shared<testing::FakeOpener>();
  std::uint64_t clock_ = 1'700'000'000;
};

TEST_F(LegalCommands, AnAcceptanceDuringOnboardingReachesTheFirstSessionWithItsOwnTime) {
  InfoLog log;
  const std::string accept = R"({"version":"2026-12-15","ageConfirmed":true})";
  EXPECT_EQ(call("legal_accept", accept), "ok:null");
  // The same version accepted 50 seconds later, to tell which of the two times is kept: the later
  // one, 1'700'000'050.
  clock_ += 50;
  EXPECT_EQ(call("legal_accept", accept), "ok:null");  // the second one is kept
  EXPECT_EQ(log.events(), (std::vector<std::string>{"terms_accepted", "terms_accepted"}));

  // Time passes again before the session exists. If the acceptance were stamped when applied, it
  // would read 1'700'001'050 and not the expected 1'700'000'050.
  clock_ += 1000;
  running_->attach();
  // Moves the waiting acceptance into the new session's settings with one save, and clears it so
  // that it cannot be applied again.
  apply_pending_terms(*running_->slot(), *running_->app());
  ASSERT_TRUE(stored().terms.has_value());
  EXPECT_EQ(*stored().terms, (proto::TermsAcceptance{"2026-12-15", 1'700'000'050, 16}));
  EXPECT_EQ(running_->saves->size(), 1u);
  EXPECT_FALSE(pending_->terms.has_value());
  // A second bring-up finds nothing pending.
  apply_pending_terms(*running_->slot(), *running_->app());
  EXPECT_EQ(running_->saves->size(), 1u);
  // One event beyond the two acceptances, so the repeated bring-up has not logged a second
  // application.
  EXPECT_EQ(log.events().size(), 3u);

  const std::string status = call("legal_status");
  EXPECT_EQ(
      status,
      R"(ok:{"version":"2026-12-15","acceptedVersion":"2026-12-15","acceptedAt":1700000050,"needsAcceptance":false,"checkout":null})");
}

TEST_F(LegalCommands, OnlyTheCurrentVersionWithTheAgeConfirmedIsAccepted) {
  InfoLog log;
  // The first body differs from the current version by a trailing space, which shows that the
  // version is compared exactly and not trimmed.
  for (const char* body : {R"({"version":"2026-12-15 ","ageConfirmed":true})",
                           R"({"version":"2026-12-16","ageConfirmed":true})",
                           R"({"version":"2026-12-15","ageConfirmed":false})"}) {
    EXPECT_EQ(call("legal_accept", body), kInvalidSetting) << body;
  }
  // The age is read after the version; the body does not run.
  EXPECT_EQ(call("legal_accept", R"({"version":"2026-12-15"})")
                .rfind("err:\"invalid args `ageConfirmed`", 0),
            0u);
  // Neither the refusals nor the missing input may log an acceptance or leave one pending.
  EXPECT_TRUE(log.events().empty());
  EXPECT_FALSE(pending_->terms.has_value());
}

TEST_F(LegalCommands, WithASessionTheAcceptanceIsWrittenAtOnce) {
  proto::AppSettings old;
  // An older version with an early time, so the status reports it as accepted but still asks for
  // the current one.
  old.sections.legal.terms = proto::TermsAcceptance{"2025-01-01", 5, 16};
  running_->attach(old);
  EXPECT_EQ(
      call("legal_status"),
      R"(ok:{"version":"2026-12-15","acceptedVersion":"2025-01-01","acceptedAt":5,"needsAcceptance":true,"checkout":null})");
  EXPECT_EQ(call("legal_accept", R"({"version":"2026-12-15","ageConfirmed":true})"), "ok:null");
  EXPECT_EQ(stored().terms->version, "2026-12-15");
  // With a session the pending store is bypassed, so a later bring-up has nothing to apply.
  EXPECT_FALSE(pending_->terms.has_value());
}

// Unlike accepting and reading the information, these two commands need the settings of a session.
TEST_F(LegalCommands, WithoutASessionStatusAndRegionAreNotInitialized) {
  EXPECT_EQ(call("legal_status"), kNotInitialized);
  EXPECT_EQ(call("legal_set_region", R"({"code":"GB"})"), kNotInitialized);
}

TEST_F(LegalCommands, RegionsAreNormalisedOrRefused) {
  // Not used by the steps in the table; it supplies the detected region DE for the last check,
  // once the choice is cleared.
  testing::EnvVar language("LANGUAGE", "de_DE.UTF-8");
  running_->attach();
  // A null reply means that the refusal is expected, with one warning logged. stored is the region
  // after the step, and it carries over from one case to the next.
  struct Case {
    const char* body;
    const char* reply;
    std::optional<std::string> stored;
  };
  // The order matters: "USA" and "1A" expect GB because the earlier cases stored it and a refusal
  // leaves it in place. " gb " is trimmed and raised to GB, "uk" becomes GB, and blank text clears
  // the choice just as null does.
  const Case cases[] = {
      {R"({"code":" gb "})", "ok:null", "GB"}, {R"({"code":"uk"})", "ok:null", "GB"},
      {R"({"code":"USA"})", nullptr, "GB"},    {R"({"code":"1A"})", nullptr, "GB"},
      {R"({"code":"fr"})", "ok:null", "FR"},   {R"({"code":null})", "ok:null", std::nullopt},
      {R"({"code":"ca"})", "ok:null", "CA"},   {R"({"code":"   "})", "ok:null", std::nullopt},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so the count covers this step alone.
    testing::WarnLog warn;
    const std::string got = call("legal_set_region", c.body);
    EXPECT_EQ(got, c.reply ? std::string(c.reply) : kInvalidSetting) << c.body;
    EXPECT_EQ(warn.layer->named("region_set_failed").size(), c.reply ? 0u : 1u) << c.body;
    // Holds after clearing too: a cleared choice is kept as a record without a code, not removed.
    ASSERT_TRUE(stored().region.has_value());
    EXPECT_EQ(stored().region->code, c.stored) << c.body;
  }
  // The cleared choice falls back to the detected region.
  const std::string info = call("legal_info");
  EXPECT_NE(info.find(R"("region":"DE","regionChoice":null)"), std::string::npos) << info;
}

TEST_F(LegalCommands, AnEarlierRemoteRegionLosesAndALocalSetAlwaysWins) {
  proto::AppSettings s;
  // The clock stands at 1'700'000'000, so by time alone the local choice would look older than
  // this one. It must still replace it.
  s.sections.legal.region = proto::RegionChoice{"FR", 4'000'000'000};  // later than the clock
  running_->attach(s);
  EXPECT_EQ(call("legal_set_region", R"({"code":"IT"})"), "ok:null");
  const auto local = stored();
  EXPECT_EQ(local.region->code, "IT");
  proto::LegalPrefs remote;
  // One second either side of the local time shows the merge rule: the later choice wins, so ES
  // loses at one less and wins at one more.
  remote.region = proto::RegionChoice{"ES", local.region->at - 1};
  EXPECT_EQ(legal_section_merge(local, remote).region->code, "IT");
  remote.region->at = local.region->at + 1;
  EXPECT_EQ(legal_section_merge(local, remote).region->code, "ES");
}

TEST_F(LegalCommands, InfoWithoutASessionUsesTheInterfaceLanguage) {
  // French in Canada, so the expected region CA must come from the second part of the tag and not
  // from the language.
  testing::EnvVar language("LANGUAGE", "fr_CA");
  const auto links = legal_document_urls();
  EXPECT_EQ(call("legal_info"),
            "ok:{\"version\":\"2026-12-15\",\"minAge\":16,\"links\":{\"terms\":\"" + links.terms +
                "\",\"eula\":\"" + links.eula + "\",\"privacy\":\"" + links.privacy +
                "\",\"refunds\":\"" + links.refunds + "\",\"minimumAge\":\"" + links.minimum_age +
                "\"},\"region\":\"CA\",\"regionChoice\":null}");
}

TEST_F(LegalCommands, OnlyADocumentAddressIsOpened) {
  const std::string terms = legal_document_urls().terms;
  std::string upper = terms;
  // toupper is undefined for negative values other than EOF, and a plain char may be negative,
  // hence the cast.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // An added slash, a change of case and another host are all refused, so an address has to match
  // a document address exactly.
  for (const std::string& url :
       {terms + "/", upper, std::string("https://elsewhere.test/legal/terms")}) {
    EXPECT_EQ(call("legal_open", R"({"url":")" + url + "\"}"), kNotFound) << url;
  }
  // Checked before the accepted call, so that the refused addresses are shown not to have reached
  // the opener.
  EXPECT_TRUE(opener_->opened().empty());
  EXPECT_EQ(call("legal_open", R"({"url":")" + terms + "\"}"), "ok:null");
  EXPECT_EQ(opener_->opened(), std::vector<std::string>{terms});
}

TEST_F(LegalCommands, TheInstalledLocaleIsAskedBeforeTheEnvironment) {
  // Differs from the installed locale, so the region tells which source was asked: CA from the
  // locale, DE from the environment.
  testing::EnvVar language("LANGUAGE", "de_DE");
  auto locale = std::make_shared<testing::FakeLocale>("fr-CA");
  use_interface_locale(locale);
  const std::string with_locale = call("legal_info");
  // The installed locale lasts beyond this test unless it is removed. Once it is cleared, the
  // environment decides again.
  use_interface_locale(nullptr);
  EXPECT_NE(with_locale.find(R"("region":"CA","regionChoice":null)"), std::string::npos)
      << with_locale;
  const std::string without = call("legal_info");
  EXPECT_NE(without.find(R"("region":"DE","regionChoice":null)"), std::string::npos) << without;
}

// The record operations of the other commands: each is checked with the whole record and a refused
// change leaves the settings as they were.
TEST(SettingsRecordPuts, ConsentSafetyAndPersonalCodeAreCheckedWithTheWholeRecord) {
  api::SettingsService settings(proto::default_app_settings());
  std::size_t saves = 0;
  // Counts the saves, which shows below that the refused consents were not written out.
  settings.set_saver([&saves](const proto::AppSettings&) -> api::KindResult<void> {
    ++saves;
    return {};
  });
  const proto::CheckoutConsent consent{"plan", "2026.1", true, true, 1'800'000'000};
  ASSERT_TRUE(settings_put_consent(settings, consent));
  EXPECT_EQ(settings.current().sections.legal.checkout, consent);
  // A snapshot of all the settings, so the loop can show that a refusal changes nothing at all and
  // not just that the consent stayed.
  const proto::AppSettings kept = settings.current();
  // Each record breaks a single rule, so each refusal can be traced to one field.
  const proto::CheckoutConsent refused[] = {
      {"gift", "2026.1", true, true, 1},   // not a kind of purchase
      {"plan", "2026 1", true, true, 1},   // a space in the version
      {"plan", "2026.1", true, false, 1},  // an immediate start not acknowledged
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.kind + " " + c.terms_version);
    auto put = settings_put_consent(settings, c);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error(), proto::ErrorKind::InvalidSettings);
    EXPECT_EQ(settings.current(), kept);
  }
  EXPECT_EQ(saves, 1u);

  // Starts with one custom limit, written with the last argument false.
  proto::SafetyPrefs safety;
  safety.custom_limits["hana.0123-4567-89ab"] = 5;
  ASSERT_TRUE(settings_put_safety(settings, safety, false));
  proto::SafetyPrefs next;
  next.receive_default = 7;
  next.custom_limits["ivo.0123-4567-89ab"] = 9;
  // With true, the limits already stored are kept: receive_default becomes 7, while the new limit
  // for ivo is ignored and the one for hana stays.
  ASSERT_TRUE(settings_put_safety(settings, next, true));
  EXPECT_EQ(settings.current().sections.safety.receive_default, 7u);
  EXPECT_EQ(settings.current().sections.safety.custom_limits, safety.custom_limits);
  // Out of range, so the whole record is refused and the earlier 7 remains.
  next.receive_default = 10'001;
  EXPECT_FALSE(settings_put_safety(settings, next, true));
  EXPECT_EQ(settings.current().sections.safety.receive_default, 7u);

  // Returns the new generation after raising the stored one, so two calls in a row give 1 and 2.
  EXPECT_EQ(settings_put_personal_code(settings).value(), 1u);
  EXPECT_EQ(settings_put_personal_code(settings).value(), 2u);
  ASSERT_TRUE(settings_set_personal_code_ask_first(settings, true));
  EXPECT_TRUE(settings.current().sections.personal_code.ask_first);
  ASSERT_TRUE(settings.update([](proto::AppSettings& s) -> api::KindResult<bool> {
    // Set directly, as counting up to the largest value is not practical. One more step would wrap
    // to 0, so it must be refused with the generation left unchanged.
    s.sections.personal_code.generation = UINT32_MAX;
    return true;
  }));
  auto last = settings_put_personal_code(settings);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), proto::ErrorKind::InvalidSettings);
  EXPECT_EQ(settings.current().sections.personal_code.generation, UINT32_MAX);
}

// The region is looked for after the language: zh-Hant-TW skips the script and gives TW, and
// sr_RS@latin drops the suffix. A lone "GB" stands in the language's place and the numeric 419 is
// not a two-letter code, so both give none.
TEST(LegalRules, RegionsOfLanguageTags) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"en-GB", "GB"},       {"zh-Hant-TW", "TW"}, {"pt_br", "BR"},
      {"de-DE.UTF-8", "DE"}, {"en", std::nullopt}, {"es-419", std::nullopt},
      {"sr_RS@latin", "RS"}, {"", std::nullopt},   {"GB", std::nullopt},
  };
  for (const auto& [tag, region] : cases) EXPECT_EQ(locale_region(tag), region) << tag;
}

}  // namespace
}  // namespace vantrel::shell
