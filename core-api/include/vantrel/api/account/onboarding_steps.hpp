#pragma once
// The directory and key steps of setting up an account on this device: the new account's user
// address, the handle's availability, and a restore's check that the directory holds the
// phrase's identity.

#include <string>
#include <string_view>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/account/install.hpp"
#include "vantrel/api/account/install_restore.hpp"
#include "vantrel/ipc/account/account.hpp"
#include "vantrel/proto/device/device_list.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api {

// The user address of a pending account (its root identity key and handle); empty when the key
// cannot be derived.
std::string pending_user_id(const PendingAccount& pending);

// Whether `handle` is free at the directory at `directory_url`: the client's or the call's kind.
rt::awaitable<KindResult<ipc::HandleCheck>> directory_handle_check(std::string_view directory_url,
                                                                   std::string handle);

// The directory's record of the restored user, its identity key the phrase's byte for byte:
// the user's device list. The client's or the lookup's kind as directory_error_kind maps it,
// verification_failed for another key.
rt::awaitable<KindResult<proto::DeviceList>> restore_directory_check(
    std::string_view directory_url, const RestoreIdentity& identity);

}  // namespace vantrel::api
