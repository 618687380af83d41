#include "vantrel/shell/startup/allocator.hpp"

// Any C library header first: it says whether the library is glibc.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vantrel::shell {

void set_allocator_policy() noexcept {
#if defined(__GLIBC__)
  mallopt(M_MXFAST, 0);
#endif
}

}  // namespace vantrel::shell
