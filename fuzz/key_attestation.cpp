// Any bytes as an attestation blob: the reader never crashes, and what it accepts keeps its
// bounds (1 to 8 certificates, levels on their scales, the key a 65-byte uncompressed point).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vantrel/platform/attestation/key_attestation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::platform;
  const std::span<const std::uint8_t> in(data, size);
  auto chain = split_attestation_chain(in);
  auto read = read_key_attestation(in);
  if (read && !chain) std::abort();
  if (!read) return 0;
  if (read->chain_length < 1 || read->chain_length > 8 || read->chain_length != chain->size() ||
      read->attestation_security_level.value > 3 || read->keystore_security_level.value > 3 ||
      (read->verified_boot_state && read->verified_boot_state->value > 4) ||
      (read->leaf_public_key && (*read->leaf_public_key)[0] != 0x04)) {
    std::abort();
  }
  return 0;
}
