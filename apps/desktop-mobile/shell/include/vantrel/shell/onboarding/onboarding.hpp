#pragma once
// The onboarding commands: a new user from the first screen to a registered, unlocked account.
//
// `Onboarding` is the managed state they share: the account directory, the directory's address,
// the secure-chip probe, the pending account (behind its own mutex) and the parked account (an
// unlocked account waiting for the session start, behind a second mutex). A holder that failed
// while holding one of the mutexes marks it broken; a command that finds it broken answers
// internal.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/account/install.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/onboarding/registration.hpp"

namespace vantrel::shell {

struct Onboarding {
  std::filesystem::path account_dir;
  std::string directory_url;
  std::function<bool()> hardware_probe;

  std::mutex pending_mutex;
  bool pending_broken = false;
  std::shared_ptr<api::PendingAccount> pending;

  std::mutex parked_mutex;
  bool parked_broken = false;
  std::optional<api::Account> parked_account;

  // The pause between two registration attempts of the finish.
  std::chrono::milliseconds register_pause{2000};
};

// The state for an app data directory ("." when none): its "account" folder, the directory
// address the deployment, VANTREL_DIRECTORY_URL or the loopback default gives, the chip probe.
std::shared_ptr<Onboarding> onboarding_new(std::optional<std::filesystem::path> app_data_dir);

// The parked account, moved out (none when nothing is parked or the mutex is broken).
std::optional<api::Account> take_onboarding(Onboarding& onboarding);
// The account parked for the session start (an earlier one is dropped); false when broken.
bool park_account(Onboarding& onboarding, api::Account account);

// The registration's attempts: at most three, `pause` apart, retried only for server_unreachable
// and server_rejected ("register_retry" before each retry).
rt::awaitable<api::KindResult<void>> register_with_retries(api::Account& account,
                                                           std::chrono::milliseconds pause);

}  // namespace vantrel::shell
