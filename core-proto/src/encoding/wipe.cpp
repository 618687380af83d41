/*
 * Clears a byte range through explicit_bzero, which the compiler may not optimise away.
 */
#include "vantrel/proto/encoding/wipe.hpp"

#include <string.h>

namespace vantrel::proto {

void wipe_bytes(void* data, std::size_t size) noexcept {
  if (size != 0) explicit_bzero(data, size);
}

}  // namespace vantrel::proto
