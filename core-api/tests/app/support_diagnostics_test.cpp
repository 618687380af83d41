/*
 * Checks the settings summary for support and the read that supplies its theme part. The summary
 * is a map of text entries built from the theme and mode, the optional privacy values, the
 * auto-lock minutes and the flag for delivery while locked. custom_theme_read takes the theme and
 * mode out of a SettingsService in the form the summary accepts.
 */
#include "vantrel/api/app/support_diagnostics.hpp"

#include <gtest/gtest.h>

namespace vantrel::api {
namespace {

TEST(DiagnosticsSummary, ThemeModesAndPrivacyEntries) {
  // Only the scheduled mode carries values, and they appear in the text under their field names.
  const struct {
    const char* what;
    proto::ModeView mode;
    std::string theme;
  } modes[] = {
      {"system", proto::ModeSystem{}, "System"},
      {"light", proto::ModeLight{}, "Light"},
      {"dark", proto::ModeDark{}, "Dark"},
      {"custom", proto::ModeCustom{}, "Custom"},
      {"scheduled", proto::ModeScheduled{420, 1200},
       "Scheduled { light_from: 420, dark_from: 1200 }"},
  };
  for (const auto& m : modes) {
    const auto s = support_settings_summary({std::nullopt, m.mode}, std::nullopt, 10, false);
    EXPECT_EQ(s.at("theme"), m.theme) << m.what;
  }

  // In order: read receipts on, disappearing messages not the default, and the attachment policy,
  // as the expected entries show.
  const PrivacySummary privacy{true, false, proto::AttachmentPolicy::Last90Days};
  const auto full =
      support_settings_summary({proto::Theme{}, proto::ModeCustom{}}, privacy, 30, true);
  // The whole map is compared, so an extra entry fails as surely as a missing one. "custom_theme"
  // tells only whether a theme is there and holds none of its content.
  const SettingsSummary expected{{"attachments_kept", "Last90Days"},
                                 {"auto_lock_minutes", "30"},
                                 {"custom_theme", "true"},
                                 {"default_disappearing", "false"},
                                 {"deliver_while_locked", "true"},
                                 {"read_receipts", "true"},
                                 {"theme", "Custom"}};
  EXPECT_EQ(full, expected);

  // Privacy that could not be read leaves its three entries out; 0 minutes is reported as 1.
  const auto bare =
      support_settings_summary({std::nullopt, proto::ModeDark{}}, std::nullopt, 0, false);
  const SettingsSummary expected_bare{{"auto_lock_minutes", "1"},
                                      {"custom_theme", "false"},
                                      {"deliver_while_locked", "false"},
                                      {"theme", "Dark"}};
  EXPECT_EQ(bare, expected_bare);
  // A second policy value shows that the entry follows the input.
  EXPECT_EQ(support_settings_summary({std::nullopt, proto::ModeDark{}},
                                     PrivacySummary{false, true, proto::AttachmentPolicy::OnDemand},
                                     5, false)
                .at("attachments_kept"),
            "OnDemand");
}

// A missing theme must stay missing and not turn into a default one, while the mode is read in
// both cases with its two schedule times intact.
TEST(DiagnosticsSummary, CustomThemeReadCopiesTheSavedThemeAndMode) {
  proto::AppSettings settings;
  settings.sections.appearance.mode = proto::ModeScheduled{360, 1140};
  SettingsService service(settings);
  auto none = custom_theme_read(service);
  EXPECT_FALSE(none.custom_theme);
  EXPECT_EQ(none.mode, proto::ModeView(proto::ModeScheduled{360, 1140}));

  // A default-made Theme still counts as a saved theme, so the read must return a filled optional.
  settings.custom_theme = proto::Theme{};
  settings.sections.appearance.mode = proto::ModeCustom{};
  SettingsService with_theme(settings);
  auto read = custom_theme_read(with_theme);
  EXPECT_EQ(read.custom_theme, proto::Theme{});
  EXPECT_EQ(read.mode, proto::ModeView(proto::ModeCustom{}));
}

}  // namespace
}  // namespace vantrel::api
