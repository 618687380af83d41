/*
 * Checks the words a user sees when start-up fails: startup_language turns a platform locale into
 * a supported tag, and startup_failure_text turns an error and such a tag into a title and a
 * message. The tests call both directly, without a window or an application. The last test walks a
 * fixed list of tags, so a further translation is covered once its tag is added there.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "vantrel/shell/startup/setup.hpp"

namespace vantrel::shell {
namespace {

// The codeset after "." and the modifier after "@" do not change the answer. A region without its
// own row goes to a related one: en_AU to en-GB, pt-AO to pt-PT, es-MX to es-419. A script
// outranks the region for Chinese: zh-CN gives zh-Hans, but zh-Hant-CN gives en-US. A missing or
// unknown locale also gives en-US.
TEST(StartupTexts, TheLanguageOfALocale) {
  const std::vector<std::pair<std::optional<std::string_view>, std::string_view>> cases = {
      {"en_AU.UTF-8", "en-GB"}, {"pt", "pt-BR"},         {"pt-AO", "pt-PT"},
      {"es-MX", "es-419"},      {"zh-TW", "en-US"},      {"zh-Hant-CN", "en-US"},
      {"zh-CN", "zh-Hans"},     {"nn-NO", "nb"},         {"sr-Cyrl-RS", "sr-Latn"},
      {"it-CH", "it"},          {"de_DE@euro", "de-DE"}, {"xx", "en-US"},
      {std::nullopt, "en-US"},  {"EN-us", "en-US"},      {"fr_CA.UTF-8", "fr-FR"},
  };
  for (const auto& [locale, tag] : cases)
    EXPECT_EQ(startup_language(locale), tag) << (locale ? *locale : "none");
}

TEST(StartupTexts, TheFillOrderPutsTheProductNameIntoTheError) {
  // A deployment file whose path holds "{name}": the path is filled before the product name.
  const StartupError e = DeploymentStartupError{
      config::DeploymentError::of(config::DeploymentError::Kind::Unreadable), "/tmp/{name}.toml"};
  // The path goes in first as "/tmp/{name}.toml", and the later pass for the product name rewrites
  // the "{name}" inside it too. The other order would leave that placeholder in the message and
  // fail the brace check below.
  const StartupText t = startup_failure_text(e, "en-US");
  EXPECT_EQ(t.title, "Quenvale could not start");
  EXPECT_NE(t.message.find("File: /tmp/Quenvale.toml\n"), std::string::npos) << t.message;
  EXPECT_NE(t.message.find("VANTREL_DEPLOYMENT environment variable could not be read"),
            std::string::npos);
  EXPECT_EQ(t.message.find('{'), std::string::npos);
}

TEST(StartupTexts, EachKindHasItsText) {
  const auto invalid = config::DeploymentError::of(config::DeploymentError::Kind::NotValid);
  struct Case {
    StartupError error;
    std::string message;
  };
  // Whole messages are compared, so a changed word or line break fails here. A deployment error
  // without a path selects the wording about the built-in settings.
  const std::vector<Case> cases = {
      {DeploymentStartupError{invalid, std::nullopt},
       "The server settings built into this copy of Quenvale are not valid: " +
           config::display(invalid) +
           ".\n\nInstall Quenvale again from your administrator or the official download."},
      {TrayStartupError{"no threads"},
       "The tray icon and notifications could not be set up: no threads.\n\nStart Quenvale "
       "again. If this keeps happening, restart the computer."},
      {SettingsStartupError{"store_failed"},
       "Search and settings could not be set up: store_failed.\n\nStart Quenvale again. If this "
       "keeps happening, restart the computer."},
  };
  for (const Case& c : cases) EXPECT_EQ(startup_failure_text(c.error, "en-GB").message, c.message);
  // The built-in text names no file.
  EXPECT_EQ(startup_failure_text(cases[0].error, "de-DE").message.find("File"), std::string::npos);
}

TEST(StartupTexts, EveryRowHoldsTheEnglishPlaceholders) {
  static const std::vector<std::string_view> kTags = {
      "ar",    "bg", "ca", "cs",      "da", "de-DE", "el", "en-GB",  "en-US", "es-419",
      "es-ES", "et", "fi", "fr-FR",   "ga", "hr",    "hu", "is",     "it",    "ja",
      "ko",    "lt", "lv", "mt",      "nb", "nl",    "pl", "pt-BR",  "pt-PT", "ro",
      "ru",    "sk", "sl", "sr-Latn", "sv", "tr",    "uk", "zh-Hans"};
  const auto unreadable = DeploymentStartupError{
      config::DeploymentError::of(config::DeploymentError::Kind::Unreadable), "/p/a.toml"};
  const auto invalid = DeploymentStartupError{
      config::DeploymentError::of(config::DeploymentError::Kind::NotValid), "/p/a.toml"};
  const auto english = startup_failure_text(unreadable, "en-US").message;
  std::set<std::string> distinct;
  for (std::string_view tag : kTags) {
    SCOPED_TRACE(std::string(tag));
    // A supported tag has to map to itself, or its row could not be reached from its own locale.
    EXPECT_EQ(startup_language(tag), tag);
    const auto title = startup_failure_text(unreadable, tag).title;
    EXPECT_NE(title.find("Quenvale"), std::string::npos);
    const auto u = startup_failure_text(unreadable, tag).message;
    EXPECT_NE(u.find("VANTREL_DEPLOYMENT"), std::string::npos);
    EXPECT_NE(u.find("/p/a.toml"), std::string::npos);
    EXPECT_NE(u.find("Quenvale"), std::string::npos);
    const auto v = startup_failure_text(invalid, tag).message;
    EXPECT_NE(v.find(config::display(invalid.error)), std::string::npos);
    EXPECT_NE(v.find("/p/a.toml"), std::string::npos);
    EXPECT_NE(startup_failure_text(TrayStartupError{"E1"}, tag).message.find("E1"),
              std::string::npos);
    EXPECT_NE(startup_failure_text(SettingsStartupError{"E2"}, tag).message.find("E2"),
              std::string::npos);
    // A brace left over means a placeholder that was misspelt in the row or never filled; the path
    // used here has none of its own.
    for (const auto& text : {title, u, v}) EXPECT_EQ(text.find('{'), std::string::npos) << text;
    if (tag != "en-GB" && tag != "en-US") {
      EXPECT_NE(u, english);
    }
    // The set drops equal texts: 38 tags must leave 37 messages, and a row copied from another
    // language would lower that to 36.
    distinct.insert(u);
  }
  // "en-GB" repeats "en-US"; every other row is its own translation.
  EXPECT_EQ(distinct.size(), kTags.size() - 1);
}

}  // namespace
}  // namespace vantrel::shell
