#pragma once
// The core session's start and its stop, each timed alone for one account of a session test
// world: the unlock before and the other half after are not counted.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "vantrel/testing/session_world.hpp"

namespace vantrel::bench {

inline void time_session_starts(benchmark::State& state, testing::SessionWorld& world,
                                const std::string& name) {
  for (auto _ : state) {
    state.PauseTiming();
    auto account = world.unlock(name);
    state.ResumeTiming();
    auto session = world.start(account);
    state.PauseTiming();
    if (!session) std::abort();
    world.stop(*session);
    session->reset();
    state.ResumeTiming();
  }
}

inline void time_session_stops(benchmark::State& state, testing::SessionWorld& world,
                               const std::string& name) {
  for (auto _ : state) {
    state.PauseTiming();
    auto account = world.unlock(name);
    auto session = world.start(account);
    if (!session) std::abort();
    state.ResumeTiming();
    world.stop(*session);
    state.PauseTiming();
    session->reset();
    state.ResumeTiming();
  }
}

}  // namespace vantrel::bench
