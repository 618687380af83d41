#pragma once
// The app session's account: present while the session is unlocked, taken out by a lock. The
// jobs that run on it are in account_jobs.hpp.

#include <optional>

#include "vantrel/api/account/account.hpp"
#include "vantrel/runtime/sync.hpp"

namespace vantrel::api {

using AccountHolder = rt::Mutex<std::optional<Account>>;

}  // namespace vantrel::api
