#pragma once
// The settings summary a support diagnostics report carries: the theme, the privacy choices, the
// auto-lock time and whether mail is delivered while the app is locked, as a key-ordered map of
// texts.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/proto/account/settings_sections.hpp"
#include "vantrel/proto/account/theme.hpp"
#include "vantrel/proto/mail/mail_item.hpp"

namespace vantrel::api {

// The saved custom theme (none when none is saved) and the theme mode, copied under the
// settings lock.
struct CustomThemeRead {
  std::optional<proto::Theme> custom_theme;
  proto::ModeView mode;
};
CustomThemeRead custom_theme_read(const SettingsService& settings);

// The privacy choices as far as the summary shows them.
struct PrivacySummary {
  bool read_receipts = false;
  bool default_disappearing = false;
  proto::AttachmentPolicy attachments = proto::AttachmentPolicy::All;
};

using SettingsSummary = std::map<std::string, std::string>;

// "theme" ("System", "Light", "Dark", "Custom" or "Scheduled { light_from: L, dark_from: D }"),
// "custom_theme", "auto_lock_minutes" (0 written as 1) and "deliver_while_locked"; with the
// privacy choices also "read_receipts", "default_disappearing" and "attachments_kept" ("All",
// "Last90Days" or "OnDemand").
SettingsSummary support_settings_summary(const CustomThemeRead& theme,
                                         const std::optional<PrivacySummary>& privacy,
                                         std::uint16_t auto_lock_minutes,
                                         bool deliver_while_locked);

// The summary of the running app session: the theme and the default disappearing time from its
// settings, the mailbox's privacy flags when the caller could read them (none leaves the three
// privacy entries out), the member's auto-lock time lowered to the organisation's maximum.
SettingsSummary support_diagnostics_build(AppSession& app,
                                          const std::optional<proto::MailPrivacy>& mail_privacy,
                                          bool deliver_while_locked);

}  // namespace vantrel::api
