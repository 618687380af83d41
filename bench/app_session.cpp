// The app session's bring-up and full lock of an account of the test world on loopback (presence
// and the directory off, store on the temporary directory: TMPDIR=/dev/shm), beside the core
// session's start and stop alone for the same account: what the app session adds (the settings
// load, the lock record, the tasks, the status publication, the spam purge) and what the lock
// adds to the stop.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "bench_session_loops.hpp"
#include "vantrel/api/app/lock.hpp"
#include "vantrel/api/app/open_app_session.hpp"
#include "vantrel/testing/no_authenticators.hpp"
#include "vantrel/testing/session_world.hpp"

namespace vantrel {
namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

testing::SessionWorld& world() {
  static testing::SessionWorld w;
  return w;
}

std::unique_ptr<api::SessionSlot> new_slot() {
  return std::make_unique<api::SessionSlot>(
      world().dir("bench"), [](const api::Account&) { return world().config(); },
      std::make_shared<testing::NoAuthenticators>());
}

bool lock_slot(api::SessionSlot& slot) {
  return world().run([](api::SessionSlot& s) -> rt::awaitable<bool> {
    auto held = co_await s.command_lock.lock();
    co_return co_await api::lock_session(s);
  }(slot));
}

void BM_SessionStartAlone(benchmark::State& state) {
  bench::time_session_starts(state, world(), "bench");
}
BENCHMARK(BM_SessionStartAlone)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_OpenAppSession(benchmark::State& state) {
  auto slot = new_slot();
  for (auto _ : state) {
    state.PauseTiming();
    auto account = world().unlock("bench");
    state.ResumeTiming();
    auto app = world().run(api::open_app_session(std::move(account), *slot));
    state.PauseTiming();
    check(app.has_value());
    app->reset();
    check(lock_slot(*slot));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenAppSession)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_SessionStopAlone(benchmark::State& state) {
  bench::time_session_stops(state, world(), "bench");
}
BENCHMARK(BM_SessionStopAlone)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_LockSession(benchmark::State& state) {
  auto slot = new_slot();
  for (auto _ : state) {
    state.PauseTiming();
    auto app = world().run(api::open_app_session(world().unlock("bench"), *slot));
    check(app.has_value());
    app->reset();
    state.ResumeTiming();
    check(lock_slot(*slot));
  }
}
BENCHMARK(BM_LockSession)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace vantrel

BENCHMARK_MAIN();
