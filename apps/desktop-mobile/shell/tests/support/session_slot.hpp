#pragma once
// A session slot of the test's own whose current app session holds a running session.

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/testing/session_world.hpp"

namespace vantrel::shell::testing {

// The slot keeps its files in the world's folder `dir` and configures its sessions as
// `world.config(memory)`; its current app session holds `account`, `session` and default
// settings. The world outlives the slot.
inline std::shared_ptr<api::SessionSlot> slot_holding(vantrel::testing::SessionWorld& world,
                                                      const std::string& dir, api::Account account,
                                                      api::SessionHandle session,
                                                      bool memory = false) {
  auto slot = std::make_shared<api::SessionSlot>(
      world.dir(dir), [w = &world, memory](const api::Account&) { return w->config(memory); },
      nullptr);
  auto app = std::make_shared<api::AppSession>(
      std::move(account), std::move(session),
      std::make_shared<api::SettingsService>(proto::AppSettings{}), nullptr, 0);
  {
    std::unique_lock lock(slot->current_mutex);
    slot->current = std::move(app);
  }
  return slot;
}

}  // namespace vantrel::shell::testing
