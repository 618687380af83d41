// The session commands' costs beside their floors: session_status through the dispatcher beside
// a registered command that answers null through the same dispatcher, and the engine-event pump
// turning 4,096 events into emitted "mail_changed" payloads beside receiving the same 4,096
// events from the broadcast alone.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/mail/delivery/engine_events.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/broadcast.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/ipc/invocation.hpp"
#include "vantrel/shell/ipc/states.hpp"
#include "vantrel/shell/session/events.hpp"
#include "vantrel/shell/session/session.hpp"
#include "vantrel/shell/startup/program.hpp"

#include "bench_command_floors.hpp"

namespace {

using namespace vantrel;

// Reports no support and opens nothing, so the session slot can be built on a machine without any
// authenticator hardware.
class NoAuthenticators final : public api::AuthenticatorPlatform {
 public:
  std::unique_ptr<platform::PlatformAuthenticator> open_platform() override { return nullptr; }
  std::unique_ptr<platform::SecurityKeyAuthenticator> open_security_key() override {
    return nullptr;
  }
  bool platform_supported() override { return false; }
  bool security_key_supported() override { return false; }
};

// Sets up one session slot in a temporary directory and two command registries that are invoked
// with the same states: one with the real session commands, one with the floors. Each benchmark
// function builds its own world before its loop, so the setup is not timed.
struct CommandWorld {
  CommandWorld() {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and root may be
    // taken from it only after the call succeeds.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-bsc-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    slot = std::make_shared<api::SessionSlot>(
        root / "account",
        [](const api::Account&) { return api::session_config_new({}, std::nullopt); },
        std::make_shared<NoAuthenticators>());
    auto cell = std::make_shared<shell::SessionCell>();
    cell->set(slot);
    // The program's state of the slot, which the session commands read, and the slot itself for
    // the floors.
    states->add(std::make_shared<shell::Slot>(shell::Slot{cell}));
    states->add(slot);
    states->close();
    shell::add_session_commands(commands);
    // The floors: a null command of the same route, and one with the blocking-pool hop that
    // session_status makes.
    bench::add_command_floors<api::SessionSlot>(floor, "slot", "session_register",
                                                "session_unlock");
  }
  ~CommandWorld() {
    // With an error code the removal reports failure without throwing; an exception leaving a
    // destructor would end the process.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // One invocation sent and waited for: whether it answered a success.
  bool invoke(shell::CommandRegistry& registry, const char* command) {
    // Both flags are shared with the callback by value. Once the store below makes the flag true,
    // the waiting thread may return before the callback reaches notify_one, so flags on this
    // function's stack could be gone by then.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto succeeded = std::make_shared<bool>(false);
    shell::Responder responder(command, [answered, succeeded](shell::Reply&& r) {
      benchmark::DoNotOptimize(r);
      *succeeded = std::holds_alternative<shell::JsonSuccess>(r);
      // The release store pairs with the acquire wait below. It must follow the write to
      // succeeded, which is a plain bool: that order is what makes the result visible to the
      // waiting thread.
      answered->store(true, std::memory_order_release);
      answered->notify_one();
    });
    registry.ipc_invoke_handler(shell::Invocation(command, shell::Caller{"main", "main"}, "{}",
                                                  states, std::move(responder)));
    // Returns at once if the flag is already true, so a reply that arrives before the wait begins
    // is not missed.
    answered->wait(false, std::memory_order_acquire);
    return *succeeded;
  }

  // Every call of the loop, each answered a success.
  void run(benchmark::State& state, shell::CommandRegistry& registry, const char* command) {
    for (auto _ : state) {
      // SkipWithError marks the run as failed but does not leave this loop; the break does.
      if (!invoke(registry, command)) {
        state.SkipWithError("the command answered a failure");
        break;
      }
    }
    state.SetItemsProcessed(state.iterations());
  }

  std::filesystem::path root;
  // The runtime must stay declared before the guard. Members are built in order and destroyed in
  // reverse, so the runtime exists when it is entered and outlives the guard, and the constructor
  // body already runs inside it.
  rt::Runtime runtime{rt::workers(2)};
  rt::Handle::EnterGuard entered = runtime.handle().enter();
  std::shared_ptr<api::SessionSlot> slot;
  std::shared_ptr<shell::StateRegistry> states = std::make_shared<shell::StateRegistry>();
  shell::CommandRegistry commands;
  shell::CommandRegistry floor;
};

void BM_SessionStatusCommand(benchmark::State& state) {
  CommandWorld world;
  world.run(state, world.commands, "session_status");
}
// Wall-clock time is used because the benchmark thread sleeps while it waits for a reply; its own
// CPU time would leave out work done on the runtime's threads.
BENCHMARK(BM_SessionStatusCommand)->UseRealTime();

void BM_NullCommand(benchmark::State& state) {
  CommandWorld world;
  // The name is looked up in the floor registry, so the null command answers here and not the real
  // session command.
  world.run(state, world.floor, "session_register");
}
BENCHMARK(BM_NullCommand)->UseRealTime();

// The difference between this result and BM_NullCommand is the price of the blocking-pool hop.
void BM_NullBlockingCommand(benchmark::State& state) {
  CommandWorld world;
  world.run(state, world.floor, "session_unlock");
}
BENCHMARK(BM_NullBlockingCommand)->UseRealTime();

// Serves as both the channel capacity and the number of sends, so a whole batch fits in the
// channel before a receiver starts. Raising the sends alone would break the exact counts checked
// below.
constexpr std::size_t kEvents = 4096;

mail::EngineEvent received_event() { return mail::EngineEvent{mail::engine_event::Received{}}; }

void BM_EventPumpMailChanged(benchmark::State& state) {
  rt::Runtime runtime(rt::workers(2));
  for (auto _ : state) {
    auto channel = rt::broadcast<mail::EngineEvent>(kEvents);
    auto [sender, receiver] = std::move(*channel);
    // A plain counter is enough: it is read only after the pump has been joined. It is shared
    // because the sink that increments it is a copyable callback.
    auto emitted = std::make_shared<std::uint64_t>(0);
    shell::EventSink sink = [emitted](std::string_view, std::string payload) {
      benchmark::DoNotOptimize(payload);
      ++*emitted;
    };
    // The whole batch is sent, and the sender then moved into a block and destroyed, before the
    // pump is spawned. The timed part thus covers creating the channel and sending as well, just
    // as in BM_BroadcastReceiveOnly.
    for (std::size_t i = 0; i < kEvents; ++i) (void)sender.send(received_event());
    { auto gone = std::move(sender); }
    auto pump = runtime.spawn("pump", shell::session_event_pump(sink, std::move(receiver)));
    (void)rt::block_on(runtime.handle(), std::move(pump).join());
    if (*emitted != kEvents) state.SkipWithError("not every event was emitted");
  }
  // Counts events, not batches: 10 iterations are reported as 40,960 items.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kEvents));
}
BENCHMARK(BM_EventPumpMailChanged)->UseRealTime();

// Takes the receiver by value so that it lives in the coroutine's frame for as long as the task
// runs.
rt::awaitable<std::uint64_t> drain(rt::BroadcastReceiver<mail::EngineEvent> receiver) {
  std::uint64_t n = 0;
  for (;;) {
    auto got = co_await receiver.recv();
    if (!got) {
      // Closed is the only way out of the loop, so the sender must be gone for the task to finish.
      // Any other receive error is passed over without counting, and a loss then shows as a total
      // below kEvents.
      if (got.error().kind == rt::BroadcastRecvError::Closed) break;
      continue;
    }
    benchmark::DoNotOptimize(*got);
    ++n;
  }
  co_return n;
}

void BM_BroadcastReceiveOnly(benchmark::State& state) {
  rt::Runtime runtime(rt::workers(2));
  for (auto _ : state) {
    auto channel = rt::broadcast<mail::EngineEvent>(kEvents);
    auto [sender, receiver] = std::move(*channel);
    for (std::size_t i = 0; i < kEvents; ++i) (void)sender.send(received_event());
    { auto gone = std::move(sender); }
    auto task = runtime.spawn("drain", drain(std::move(receiver)));
    auto n = rt::block_on(runtime.handle(), std::move(task).join());
    // The first test catches a task that did not deliver a result, and it has to come before the
    // count is read.
    if (!n || *n != kEvents) state.SkipWithError("not every event was received");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kEvents));
}
BENCHMARK(BM_BroadcastReceiveOnly)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
