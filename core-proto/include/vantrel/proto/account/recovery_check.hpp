#pragma once
// The recovery check a new account keeps: when the check of the recovery phrase falls due, until
// when the user postponed it and when it was passed, and the 32 bytes of entropy kept for it.
// Both rows are written and read only by this device: the record has no version, no canonical
// check, and a reader ignores whatever follows its third field.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/wipe.hpp"

namespace vantrel::proto {

struct RecoveryCheck {
  std::uint64_t due_at = 0;         // Unix seconds from which the check is due
  std::uint64_t snoozed_until = 0;  // 0 when never postponed
  std::optional<std::uint64_t> answered_at;
  VANTREL_FIELDS(due_at, snoozed_until, answered_at)
  friend bool operator==(const RecoveryCheck&, const RecoveryCheck&) = default;
};

inline constexpr std::string_view kRecoveryCheckTable = "recovery_check";
inline constexpr Id16 kRecoveryCheckRow = {0x7C, 0x7C, 0x7C, 0x7C, 0x7C, 0x7C, 0x7C, 0x7C,
                                           0x7C, 0x7C, 0x7C, 0x7C, 0x7C, 0x7C, 0x7C, 0x7C};
inline constexpr Id16 kKeptEntropyRow = {0x7D, 0x7D, 0x7D, 0x7D, 0x7D, 0x7D, 0x7D, 0x7D,
                                         0x7D, 0x7D, 0x7D, 0x7D, 0x7D, 0x7D, 0x7D, 0x7D};

// Appends the three fields. It cannot fail.
void encode_recovery_check_state(const RecoveryCheck& state, Bytes& out);
// Reads the three fields at the reader's position and leaves the reader after them.
std::expected<RecoveryCheck, WireErrorKind> decode_recovery_check_state(Reader& r);

// The stored rows as read from the store. Each buffer is overwritten with zeros once read, and a
// row that does not read is storage_failed.
std::expected<RecoveryCheck, ErrorKind> read_recovery_check_row(Bytes& row);
// The kept entropy: exactly 32 bytes.
std::expected<WipedArray<32>, ErrorKind> read_kept_entropy_row(Bytes& row);

}  // namespace vantrel::proto
