#pragma once
// The one way a layer stops on a broken invariant: `panic` runs the installed hook chain on the
// panicking thread, then aborts the process. A hook sees the message and the source location of
// the code that panicked; a hook installed with `set_panic_hook` takes the one it replaces and
// decides itself whether to call it (the crash reports do, after writing their record).
//
// The default hook prints "panicked at <file>:<line>:<column>: <what>" and a line feed on the
// standard error.

#include <functional>
#include <source_location>
#include <string_view>

namespace vantrel::proto {

struct PanicInfo {
  std::string_view message;
  std::source_location location;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Installs `hook` for every later panic of the process, on any thread, and returns the hook it
// replaces (the default hook the first time). An empty `hook` restores the default.
PanicHook set_panic_hook(PanicHook hook);

// Installs the hook `wrap` makes from the installed one, in one step under the hooks' lock, so a
// panic on another thread meanwhile sees either the old hook or the whole new one.
void update_panic_hook(const std::function<PanicHook(PanicHook previous)>& wrap);

// The hook installed when no other is.
void default_panic_hook(const PanicInfo& info) noexcept;

// Runs the hook, then aborts. A hook that throws or panics again does not stop the abort.
[[noreturn]] void panic(std::string_view what,
                        std::source_location where = std::source_location::current()) noexcept;

}  // namespace vantrel::proto
