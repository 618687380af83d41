#pragma once
// The command frame's floors beside the commands a benchmark times: in a registry of their own,
// under two names of the command list (so that they take the commands' route), an asynchronous
// command that reads the state `S` named `state` and answers null, and the same with one empty job
// on the blocking pool between, the hop a command's blocking job makes.

#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/ipc/glue.hpp"

namespace vantrel::bench {

template <class S>
void add_command_floors(shell::CommandRegistry& floor, const char* state, const char* null_command,
                        const char* pool_command) {
  floor.add(null_command, shell::async_command(shell::state<S>(state),
                                               [](S&) -> rt::awaitable<void> { co_return; }));
  floor.add(pool_command,
            shell::async_command(shell::state<S>(state), [](S&) -> rt::awaitable<void> {
              auto job = [] {};
              co_await rt::spawn_blocking(std::move(job));
            }));
}

}  // namespace vantrel::bench
