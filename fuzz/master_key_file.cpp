// Any bytes as master.key, and as a bare wrap: the readers never crash; whatever they accept
// encodes again, and that encoding reads back as the same record (the unlock file is read
// without a canonical check, so only the record, not the bytes, must survive); a wrap, whose
// fields are fixed, comes back byte for byte. Opening the seal with a wrong key is WrongSecret.
#include <cstdint>
#include <cstdlib>

#include "vantrel/platform/master_key_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::platform;
  const ByteView in(data, size);
  if (auto wrap = decode_master_key_wrap(in)) {
    const auto again = encode_master_key_wrap(*wrap);
    if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) std::abort();
  }
  auto file = decode_master_key_file(in);
  if (!file) return 0;
  auto bytes = encode_master_key_file(*file);
  if (!bytes) std::abort();
  auto back = decode_master_key_file(*bytes);
  if (!back || !(*back == *file)) std::abort();
  if (const auto* unlock = std::get_if<UnlockFile>(&*file)) {
    const vantrel::crypto::Key32 wrong;
    auto opened = open_unlock_seal(*unlock, wrong);
    if (opened || opened.error().kind != PlatformKeyError::Kind::WrongSecret) std::abort();
  }
  return 0;
}
