/*
 * Turns the app's settings into a map of short texts for support diagnostics.
 * support_diagnostics_build collects the values from the app session, and support_settings_summary
 * formats them without needing a session. The custom theme is reported only as present or not, so
 * its contents stay out of the map.
 */
#include "vantrel/api/app/support_diagnostics.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace vantrel::api {

namespace {

std::string theme_text(const proto::ModeView& mode) {
  return std::visit(
      [](const auto& m) -> std::string {
        using M = std::decay_t<decltype(m)>;
        // Each branch is chosen at compile time by the type held. A new mode needs its own branch,
        // since nothing is returned after the last one.
        if constexpr (std::is_same_v<M, proto::ModeSystem>) return "System";
        if constexpr (std::is_same_v<M, proto::ModeLight>) return "Light";
        if constexpr (std::is_same_v<M, proto::ModeDark>) return "Dark";
        if constexpr (std::is_same_v<M, proto::ModeCustom>) return "Custom";
        if constexpr (std::is_same_v<M, proto::ModeScheduled>) {
          return "Scheduled { light_from: " + std::to_string(m.light_from) +
                 ", dark_from: " + std::to_string(m.dark_from) + " }";
        }
      },
      mode);
}

std::string attachments_text(proto::AttachmentPolicy p) {
  switch (p) {
    case proto::AttachmentPolicy::All:
      return "All";
    case proto::AttachmentPolicy::Last90Days:
      return "Last90Days";
    case proto::AttachmentPolicy::OnDemand:
      return "OnDemand";
  }
  // Reached only by a value outside the named enumerators, which is reported as "All".
  return "All";
}

std::string flag(bool b) { return b ? "true" : "false"; }

}  // namespace

CustomThemeRead custom_theme_read(const SettingsService& settings) {
  // current is a local copy, so moving its parts out leaves the service's settings intact.
  auto current = settings.current();
  return {std::move(current.custom_theme), std::move(current.sections.appearance.mode)};
}

SettingsSummary support_settings_summary(const CustomThemeRead& theme,
                                         const std::optional<PrivacySummary>& privacy,
                                         std::uint16_t auto_lock_minutes,
                                         bool deliver_while_locked) {
  SettingsSummary out;
  out["theme"] = theme_text(theme.mode);
  out["custom_theme"] = flag(theme.custom_theme.has_value());
  // Without a privacy summary these three keys are left out, not written as "false", so unknown
  // can be told apart from off.
  if (privacy) {
    out["read_receipts"] = flag(privacy->read_receipts);
    out["default_disappearing"] = flag(privacy->default_disappearing);
    out["attachments_kept"] = attachments_text(privacy->attachments);
  }
  // A value of 0 is reported as "1"; larger values pass unchanged. The explicit template type is
  // needed because the literal 1 is an int.
  out["auto_lock_minutes"] = std::to_string(std::max<std::uint16_t>(auto_lock_minutes, 1));
  out["deliver_while_locked"] = flag(deliver_while_locked);
  return out;
}

SettingsSummary support_diagnostics_build(AppSession& app,
                                          const std::optional<proto::MailPrivacy>& mail_privacy,
                                          bool deliver_while_locked) {
  // What is reported when the session has no settings: the System mode and no custom theme.
  CustomThemeRead theme{std::nullopt, proto::ModeSystem{}};
  std::optional<PrivacySummary> privacy;
  if (app.settings) {
    const auto current = app.settings->current();
    theme = {current.custom_theme, current.sections.appearance.mode};
    // The summary needs both sources: the disappearing default comes from the settings, receipts
    // and attachments from mail_privacy. If either is absent, privacy stays empty.
    if (mail_privacy) {
      privacy = PrivacySummary{mail_privacy->read_receipts,
                               current.sections.disappear.default_secs.has_value(),
                               mail_privacy->attachments};
    }
  }
  return support_settings_summary(theme, privacy, effective_auto_lock_minutes(app),
                                  deliver_while_locked);
}

}  // namespace vantrel::api
