#include "vantrel/proto/base/panic.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

namespace vantrel::proto {

namespace {

std::mutex& panic_hook_mutex() {
  static std::mutex m;
  return m;
}

// Shared so that a panic copies the pointer and runs the hook without holding the lock: a hook
// that is replaced while it runs stays alive until it returns.
std::shared_ptr<const PanicHook>& panic_hook_slot() {
  static std::shared_ptr<const PanicHook> slot;
  return slot;
}

thread_local int panic_depth = 0;

}  // namespace

void default_panic_hook(const PanicInfo& info) noexcept {
  const char* file = info.location.file_name();
  std::fprintf(stderr, "panicked at %s:%u:%u: %.*s\n", file != nullptr ? file : "",
               static_cast<unsigned>(info.location.line()),
               static_cast<unsigned>(info.location.column()), static_cast<int>(info.message.size()),
               info.message.data());
  std::fflush(stderr);
}

PanicHook set_panic_hook(PanicHook hook) {
  auto next = hook ? std::make_shared<const PanicHook>(std::move(hook)) : nullptr;
  std::shared_ptr<const PanicHook> previous;
  {
    std::lock_guard lk(panic_hook_mutex());
    previous = std::exchange(panic_hook_slot(), std::move(next));
  }
  if (!previous) return PanicHook(default_panic_hook);
  return *previous;
}

void update_panic_hook(const std::function<PanicHook(PanicHook previous)>& wrap) {
  std::shared_ptr<const PanicHook> previous;
  {
    std::lock_guard lk(panic_hook_mutex());
    PanicHook current = panic_hook_slot() ? *panic_hook_slot() : PanicHook(default_panic_hook);
    PanicHook next = wrap(std::move(current));
    previous = std::exchange(panic_hook_slot(),
                             next ? std::make_shared<const PanicHook>(std::move(next)) : nullptr);
  }
}

void panic(std::string_view what, std::source_location where) noexcept {
  // A panic inside a hook goes straight to the default hook and the abort.
  if (++panic_depth > 1) {
    default_panic_hook(PanicInfo{what, where});
    std::abort();
  }
  std::shared_ptr<const PanicHook> hook;
  {
    std::lock_guard lk(panic_hook_mutex());
    hook = panic_hook_slot();
  }
  const PanicInfo info{what, where};
  try {
    if (hook)
      (*hook)(info);
    else
      default_panic_hook(info);
  } catch (...) {
    default_panic_hook(info);
  }
  std::abort();
}

}  // namespace vantrel::proto
