#pragma once
// The appearance settings and the profile of the unlocked account. The appearance commands work
// with or without an account (the settings service in use, `settings_context`) and answer
// {code, message}; the profile commands need the running session and answer the interface's
// error form. A change is saved through the service or the session, whose listeners carry it to
// the account's other devices.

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

// The stored mode and custom theme.
ipc::AppearanceView appearance_view(const api::SettingsService& service);
// Replaces the mode and the custom theme together: policy_restricted when the custom theme
// changes (added, removed or replaced) while the organisation locks the theme; invalid_settings
// for a schedule beginning at minute 1,440 or later or a theme that cannot be stored. Runs the
// service's save: call it on a blocking thread.
api::KindResult<void> appearance_set(api::SettingsService& service,
                                     const ipc::AppearanceView& next);

}  // namespace vantrel::shell
