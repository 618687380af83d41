/*
 * Writes and reads the app lock row as a bare value: a failed encoding comes back as empty bytes,
 * and a row with bytes left over is refused.
 */
#include "vantrel/proto/account/app_lock.hpp"

namespace vantrel::proto {

Bytes encode_engine_settings(const AppLockRecord& record) {
  auto out = encode(record);
  return out ? std::move(*out) : Bytes{};
}

std::expected<AppLockRecord, ProtoError> decode_engine_settings(ByteView row) {
  Reader r(row);
  AppLockRecord rec;
  if (auto x = decode_value(r, rec); !x) return std::unexpected(ProtoError::wire_error(x.error()));
  if (!r.at_end()) return std::unexpected(ProtoError::trailing_bytes());
  return rec;
}

}  // namespace vantrel::proto
