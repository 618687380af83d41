#pragma once
// Runs a function on the main loop and waits for its result; on the main thread itself it runs
// at once (waiting there would never end).

#include <future>
#include <utility>

#include "vantrel/shell/host/desktop_services.hpp"

namespace vantrel::shell::linux_host {

// Records the calling thread as the main one (the services' makers do, on the main thread).
void remember_main_thread();
// Whether the calling thread is the main one (or owns the default GLib main context).
bool on_main_thread();

template <class R, class F>
R call_on_main(const host::MainPoster& post, F&& fn) {
  if (on_main_thread() || !post) return fn();
  std::promise<R> done;
  auto result = done.get_future();
  post([&] { done.set_value(fn()); });
  return result.get();
}

}  // namespace vantrel::shell::linux_host
