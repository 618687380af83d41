#pragma once
// The device screen's commands: the account's devices, the removal of one, and adding a new
// device by its pairing code, typed or scanned from a camera frame. Each change is followed by
// the refresh of the running session's own devices.

#include <string_view>

#include "vantrel/api/account/account.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"

namespace vantrel::shell {

// The outcome of a device change, logged as `event`: info on success, warn with the code.
void log_device_result(std::string_view event, const api::KindResult<void>& result);

// devices_list, devices_remove, devices_add, devices_scan. They read `api::SessionSlot`.
void add_device_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
