#pragma once
// The app lock row: the secret that unlocks the running app (as an Argon2id verifier) and the
// idle time after which the app locks again. No version varint: the first byte is the format.

#include <cstdint>
#include <expected>

#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

enum class LockMethod : std::uint8_t { Pin, Password };
VANTREL_WIRE_ENUM(LockMethod, Password)

struct AppLockRecord {
  std::uint8_t format = 1;  // a row whose format is not 1 is unusable
  LockMethod method = LockMethod::Pin;
  std::uint16_t auto_lock_minutes = 0;
  Bytes salt;      // 16 bytes; empty when the account passphrase is the lock secret
  Bytes verifier;  // 32 bytes; empty likewise
  VANTREL_FIELDS(format, method, auto_lock_minutes, salt, verifier)
  friend bool operator==(const AppLockRecord&, const AppLockRecord&) = default;
};

// The five fields in order; cannot fail.
Bytes encode_engine_settings(const AppLockRecord& record);
// Reads the five fields: the format byte unchecked, the method (Custom past 1), the minutes as a
// u16 varint; nothing may follow.
std::expected<AppLockRecord, ProtoError> decode_engine_settings(ByteView row);

}  // namespace vantrel::proto
