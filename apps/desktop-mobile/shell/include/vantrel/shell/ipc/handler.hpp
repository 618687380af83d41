#pragma once
// What one slot of the command registry holds: the route it was made for and either the
// function that runs on the calling thread or the factory of the command's task.

#include <functional>

#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/command_table.hpp"
#include "vantrel/shell/ipc/invocation.hpp"

namespace vantrel::shell {

struct Handler {
  Route route = Route::Glue;
  std::function<void(Invocation&&)> run;                // Glue, GlueTask, Inline
  std::function<rt::awaitable<void>(Invocation)> task;  // Async
  explicit operator bool() const noexcept { return run || task; }
};

}  // namespace vantrel::shell
