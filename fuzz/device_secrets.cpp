// The stored device-secrets record: any bytes are either refused or give a key set whose record,
// read again, gives the same record.
#include <algorithm>
#include <cstdlib>

#include "vantrel/crypto/device/device_keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::crypto;
  auto set = decode_device_secrets(ByteView(data, size));
  if (!set) return 0;
  auto record = encode_device_secrets(*set);
  if (!record) std::abort();
  auto again = decode_device_secrets(*record);
  if (!again) std::abort();
  auto record2 = encode_device_secrets(*again);
  if (!record2 || !std::equal(record->begin(), record->end(), record2->begin(), record2->end()))
    std::abort();
  if (device_id(*again) != device_id(*set)) std::abort();
  return 0;
}
