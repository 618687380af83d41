#pragma once
// The device screen's commands: the account's devices, the removal of one, and adding a new
// device by its pairing code, typed or scanned from a camera frame. Each change is followed by
// the refresh of the running session's own devices.

#include <expected>
#include <string_view>

#include "vantrel/api/account/account.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/shell/devices/registration.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"

namespace vantrel::shell {

// The outcome of a device change, logged as `event`: info on success, warn with the code.
void log_device_result(std::string_view event, const api::KindResult<void>& result);

class PrefsStore;
class ShellApp;

// The answer to the start-at-login question of a hub: the question marked as asked, then start
// at login switched on when `turn_on` (internal and "autostart_failed" when that fails).
std::expected<void, ipc::UiError> hub_login_answer_body(ShellApp& app, PrefsStore& prefs,
                                                        bool turn_on);

}  // namespace vantrel::shell
