#pragma once
// The session's watch over its contacts' keys: the directory part the contact-keys check runs on
// (the account's directory client, a one-permit lock that keeps checks of one session apart,
// the key-change broadcast the interface listens to, and the time of the last check), the
// check's and the pre-key task's intervals, and the activity notifier that wakes the check
// early. Built once at the session's start from its configuration and account.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/ipc/contacts/contacts.hpp"
#include "vantrel/net/account_directory.hpp"
#include "vantrel/runtime/broadcast.hpp"
#include "vantrel/runtime/notify.hpp"
#include "vantrel/runtime/sync.hpp"

namespace vantrel::api {

inline constexpr std::string_view kKeysLogTarget = "vantrel::api::session::keys";
inline constexpr std::size_t kKeyChangeBroadcastCapacity = 16;

struct WatchDirectory {
  explicit WatchDirectory(std::shared_ptr<net::DirectoryClientSlot> slot);
  std::shared_ptr<net::DirectoryClientSlot> client;
  rt::Mutex<std::monostate> lock;              // held for one whole check
  rt::BroadcastSender<KeyChange> key_changes;  // its first receiver dropped
  std::atomic<std::uint64_t> last_check{0};    // Unix seconds of the last attempt; 0 at start
};

struct SessionWatchState {
  // None when the configuration has no contact-key check or the account no directory client.
  std::shared_ptr<WatchDirectory> directory;
  std::optional<std::chrono::seconds> check_interval;
  std::chrono::seconds prekey_interval{3'600};
  std::shared_ptr<rt::Notify> activity = std::make_shared<rt::Notify>();
};

// The directory part only when `config` carries the check's interval, keeps the directory on
// and `account` holds a directory client; the two intervals as configured; a fresh notifier.
std::shared_ptr<SessionWatchState> session_watch_state(const SessionConfig& config,
                                                       const Account& account);
// A watch state over a given client slot (the start's, and the tests' without an account).
std::shared_ptr<SessionWatchState> session_watch_state_for(
    std::shared_ptr<net::DirectoryClientSlot> slot, std::optional<std::chrono::seconds> interval,
    std::chrono::seconds prekey_interval);
// Wakes one waiter of the activity notifier (the check task waiting for its interval).
void notify_activity(SessionWatchState& state);

// The session's watch state (none for a session built without one).
const std::shared_ptr<SessionWatchState>& session_watch(const Session& session) noexcept;

}  // namespace vantrel::api
