#pragma once
// Restoring an existing account on this device from its recovery phrase: the phrase checked
// against the user given (begin), thrown away (cancel), and installed with the directory's list,
// an optional backup, the pre-keys published, the app lock and the session start (finish).

#include <mutex>
#include <optional>

#include "vantrel/api/account/install_restore.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/onboarding/registration.hpp"

namespace vantrel::shell {

// The pending restore: the handle, the phrase's identity and root secret (they wipe themselves).
struct Restoring {
  std::mutex mutex;
  std::optional<api::RestoreIdentity> pending;
};

}  // namespace vantrel::shell
