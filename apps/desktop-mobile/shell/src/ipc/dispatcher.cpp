/*
 * Holds one handler slot for each listed command and runs the handler when a call names it. Adding
 * is strict: a handler that does not fit its row in the command list stops the program. Dispatch
 * can therefore pick between running at once and spawning a task from the row alone.
 */
#include "vantrel/shell/ipc/dispatcher.hpp"

#include <string>

#include "vantrel/shell/ipc/states.hpp"

namespace vantrel::shell {

namespace {
std::string_view route_name(Route r) {
  switch (r) {
    case Route::Glue:
      return "glue";
    case Route::GlueTask:
      return "glue task";
    case Route::Inline:
      return "inline";
    case Route::Async:
      return "async";
  }
  return "?";
}

// Kept out of the dispatch itself, so the main thread's routes pay nothing for it.
[[gnu::noinline]] void spawn_task(const Handler& h, CommandId id, Invocation&& inv) {
  // The task reads its own arguments; its handle is dropped so that nothing waits for it.
  rt::spawn(std::string(kCommandRows[id].name), h.task(std::move(inv)));
}
}  // namespace

void CommandRegistry::add(std::string_view name, Handler handler) {
  const auto id = find_command(name);
  if (!id) detail::stop_program("command not in the command list", name);
  const Route listed = kCommandRows[*id].route;
  const bool sync_made = static_cast<bool>(handler.run);
  // The route field alone is not enough: run must be set on the other routes and unset on an Async
  // row, since ipc_invoke_handler calls run or task by the listed route.
  if (handler.route != listed || sync_made == (listed == Route::Async) || !handler) {
    std::string what = "command added on the ";
    what.append(route_name(handler.route)).append(" route, listed on the ");
    what.append(route_name(listed)).append(" route");
    detail::stop_program(what, name);
  }
  if (slots_[*id]) detail::stop_program("command added twice", name);
  slots_[*id] = std::move(handler);
}

bool CommandRegistry::filled(std::string_view name) const noexcept {
  const auto id = find_command(name);
  return id && static_cast<bool>(slots_[*id]);
}

std::size_t CommandRegistry::filled_count() const noexcept {
  std::size_t n = 0;
  for (const Handler& h : slots_) n += h ? 1 : 0;
  return n;
}

bool CommandRegistry::ipc_invoke_handler(Invocation&& inv) const {
  const auto id = find_command(inv.command());
  // Both false returns come before the invocation is moved from, so the caller still holds it and
  // can answer.
  if (!id) return false;
  const Handler& h = slots_[*id];
  if (!h) return false;
  if (kCommandRows[*id].route == Route::Async) {
    spawn_task(h, *id, std::move(inv));
  } else {
    h.run(std::move(inv));
  }
  return true;
}

std::string not_found_text(std::string_view name) {
  std::string t = "Command ";
  t.append(name).append(" not found");
  return t;
}

}  // namespace vantrel::shell
