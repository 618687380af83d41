#pragma once
// The engine's shared handle on the account's store: every store job takes it after the mail-state
// lock (delivery/store_job.hpp). Named in a header of its own so that code which only holds the
// handle (an unlocked account, say) includes the store and the runtime's mutex, not the engine's
// job machinery.

#include "vantrel/runtime/sync.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::mail {

using StoreLock = rt::Mutex<store::Store>;

}  // namespace vantrel::mail
