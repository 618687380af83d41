/*
 * Builds the shared state for a session's key watching, hands it out and wakes whoever waits on
 * its activity signal. session_watch_state takes the directory slot from the config and account,
 * then leaves the assembly to session_watch_state_for.
 */
#include "vantrel/api/keys/watch_state.hpp"

namespace vantrel::api {

// Only the first half of the broadcast pair is kept; the other is dropped at once.
WatchDirectory::WatchDirectory(std::shared_ptr<net::DirectoryClientSlot> slot)
    : client(std::move(slot)),
      key_changes(rt::broadcast<KeyChange>(kKeyChangeBroadcastCapacity).value().first) {}

std::shared_ptr<SessionWatchState> session_watch_state_for(
    std::shared_ptr<net::DirectoryClientSlot> slot, std::optional<std::chrono::seconds> interval,
    std::chrono::seconds prekey_interval) {
  auto state = std::make_shared<SessionWatchState>();
  // Without both a slot and a check interval `directory` stays null, though the two intervals are
  // still stored.
  if (interval && slot) state->directory = std::make_shared<WatchDirectory>(std::move(slot));
  state->check_interval = interval;
  state->prekey_interval = prekey_interval;
  return state;
}

std::shared_ptr<SessionWatchState> session_watch_state(const SessionConfig& config,
                                                       const Account& account) {
  std::shared_ptr<net::DirectoryClientSlot> slot;
  if (config.directory_on && account.directory_layer) slot = account.directory_layer->client;
  return session_watch_state_for(std::move(slot), config.contact_key_check_period,
                                 config.prekey_interval);
}

void notify_activity(SessionWatchState& state) {
  if (state.activity) state.activity->notify_one();
}

const std::shared_ptr<SessionWatchState>& session_watch(const Session& session) noexcept {
  return session.watch;
}

}  // namespace vantrel::api
