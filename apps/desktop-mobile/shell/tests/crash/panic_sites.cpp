/*
 * Raises panics at file names and lines set by #line; each directive numbers the very next line,
 * so nothing may come between it and its function.
 */
#include "panic_sites.hpp"

#include "vantrel/proto/base/panic.hpp"

namespace vantrel::shell::testing {

#line 12 "C:\\Users\\ann\\src\\main.code"
void panic_in_user_src() { proto::panic("secret message about ann@example.org"); }

#line 30 "/build/a/b/c/d/e/f/g/src/h/i/j/k/l/m/n.code"
void panic_deep_in_tree() { proto::panic("deep"); }

}  // namespace vantrel::shell::testing
