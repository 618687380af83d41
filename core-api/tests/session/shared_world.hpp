#pragma once
// One session world for every session test of the program: the account is installed once.

#include <chrono>
#include <memory>
#include <utility>

#include "vantrel/testing/session_world.hpp"

namespace vantrel::api {

inline testing::SessionWorld& shared_session_world() {
  static testing::SessionWorld w;
  return w;
}

// The world's session options on `clock`, with the dispatch and the snooze wake a day apart, so
// that only the test moves drafts on.
inline SessionConfig quiet_session_config(std::shared_ptr<const proto::Clock> clock) {
  auto config = shared_session_world().config();
  config.clock = std::move(clock);
  config.dispatch_period = std::chrono::hours(24);
  config.snooze_wake_period = std::chrono::hours(24);
  return config;
}

}  // namespace vantrel::api
