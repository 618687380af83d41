// Any bytes as a multicast DNS message: the reader never crashes; a message it takes encodes
// again (unless the writer's own limits refuse it) and reads back as the same message.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vantrel/net/nearby/mdns_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::net;
  auto m = decode_mdns_message(std::span<const std::uint8_t>(data, size));
  if (!m) return 0;
  auto bytes = encode_mdns_message(*m);
  if (!bytes) return 0;
  auto back = decode_mdns_message(*bytes);
  if (!back || back->id != m->id || back->flags != m->flags || back->questions != m->questions ||
      back->answers != m->answers || back->authorities != m->authorities ||
      back->additionals != m->additionals) {
    std::abort();
  }
  return 0;
}
