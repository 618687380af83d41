#pragma once
// The appearance settings and the profile of the unlocked account. The appearance commands work
// with or without an account (the settings service in use, `settings_context`) and answer
// {code, message}; the profile commands need the running session and answer the interface's
// error form. A change is saved through the service or the session, whose listeners carry it to
// the account's other devices.

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/ipc/settings/sections.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/settings/registration.hpp"

namespace vantrel::shell {

// The stored mode and custom theme.
ipc::AppearanceView appearance_view(const api::SettingsService& service);
// Replaces the mode and the custom theme together: policy_restricted when the custom theme
// changes (added, removed or replaced) while the organisation locks the theme; invalid_settings
// for a schedule beginning at minute 1,440 or later or a theme that cannot be stored. Runs the
// service's save: call it on a blocking thread.
api::KindResult<void> appearance_set(api::SettingsService& service,
                                     const ipc::AppearanceView& next);

}  // namespace vantrel::shell
