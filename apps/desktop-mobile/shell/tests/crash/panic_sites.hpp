#pragma once
// Panics raised from source files of chosen names (see panic_sites.cpp).

namespace vantrel::shell::testing {

// From C:\Users\ann\src\main.code, line 12.
[[noreturn]] void panic_in_user_src();
// From a path whose reduced form has nine segments.
[[noreturn]] void panic_deep_in_tree();

}  // namespace vantrel::shell::testing
