#pragma once
// The appearance and discovery settings and the profile of the unlocked account. The appearance and
// discovery commands work with or without an account (the settings service in use,
// `settings_context`) and answer {code, message}; the profile commands need the running session and
// answer the interface's error form. A change is saved through the service or the session, whose
// listeners carry it to the account's other devices.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/ipc/settings/sections.hpp"
#include "vantrel/ipc/settings/theme.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/settings/registration.hpp"

namespace vantrel::shell {

template <class T>
using ThemeReply = std::expected<T, ipc::ThemeFailure>;

// The theme commands: pure, no state, before or after sign-in. A failure is invalid_theme with
// the theme error's text (the first broken rule with its field, or the reader's message).
// The contrast warnings of a theme that passes the checks.
ThemeReply<std::vector<ipc::ContrastWarning>> theme_check(const proto::Theme& theme);
// A theme file's text (at most 16,384 bytes) read and checked, with its warnings.
ThemeReply<ipc::ThemeParseView> theme_parse(std::string_view text);
// The theme file text of a theme that passes the checks.
ThemeReply<std::string> theme_to_file(const proto::Theme& theme);

// The failure of `theme_save_to_file`: invalid_theme with the theme error's text, or the kind of a
// failed dialog or write (internal, storage_failed).
struct ThemeSaveFailure {
  std::string code;
  std::string message;
};

// The stored mode and custom theme.
ipc::AppearanceView appearance_view(const api::SettingsService& service);
// Replaces the mode and the custom theme together: policy_restricted when the custom theme
// changes (added, removed or replaced) while the organisation locks the theme; invalid_settings
// for a schedule beginning at minute 1,440 or later or a theme that cannot be stored. Runs the
// service's save: call it on a blocking thread.
api::KindResult<void> appearance_set(api::SettingsService& service,
                                     const ipc::AppearanceView& next);

// The stored discovery switches and public profile texts.
proto::Discovery discovery_view(const api::SettingsService& service);
// Replaces the discovery switches and profile texts; the public profile is always stored off.
// Turning invite links or introductions on while stored off is policy_restricted when the
// organisation disables that way of being found (turning one off is always allowed); a profile
// text over 64 characters is invalid_settings. Runs the service's save: call it on a blocking
// thread.
api::KindResult<void> discovery_set(api::SettingsService& service, proto::Discovery next);

// The privacy choices: read receipts and attachment keeping from the mail host, the default
// disappearing time and online status from the record, and reputation lookups as the
// organisation's policy allows them (forced on or off, else the stored choice); available when a
// threat-intelligence service is configured. The mail host's error kind otherwise.
api::KindResult<ipc::PrivacyView> privacy_view(const api::SettingsService& service);
// Stores the default disappearing time, the online-status choice and (unless the policy forces
// it) reputation lookups, then hands read receipts and attachment keeping to the mail host.
// policy_restricted, changing nothing, when reputation lookups differ from both the stored and
// the forced value; invalid_settings for a disappearing time outside 1 s to one year. A failure
// of the mail host after the record was stored leaves the record changed. The session's change
// listener publishes the online status again. Call it on a blocking thread.
api::KindResult<void> privacy_set(api::SettingsService& service, const ipc::PrivacyView& next);

}  // namespace vantrel::shell

namespace vantrel::ipc {
template <>
struct Json<shell::ThemeSaveFailure> {
  static void write(JsonWriter& w, const shell::ThemeSaveFailure& e) {
    write_error(w, e.code, e.message);
  }
};
}  // namespace vantrel::ipc
