/*
 * Encodes and decodes the recovery check state, and reads two stored rows from buffers that a
 * scope guard covers until return.
 */
#include "vantrel/proto/account/recovery_check.hpp"

#include <span>

namespace vantrel::proto {

void encode_recovery_check_state(const RecoveryCheck& state, Bytes& out) {
  // Integers and option tags only: the writer has nothing that can fail.
  (void)encode_into(out, state);
}

std::expected<RecoveryCheck, WireErrorKind> decode_recovery_check_state(Reader& r) {
  return detail::read_value<RecoveryCheck>(r);
}

std::expected<RecoveryCheck, ErrorKind> read_recovery_check_row(Bytes& row) {
  // Created before the first return, so the guard also covers a failed decode.
  const WipeOnExit wipe{row};
  Reader r(row);
  auto state = decode_recovery_check_state(r);
  if (!state) return std::unexpected(ErrorKind::StorageFailed);
  return *state;
}

std::expected<WipedArray<32>, ErrorKind> read_kept_entropy_row(Bytes& row) {
  const WipeOnExit wipe{row};
  // The fixed-size span below requires exactly 32 bytes, so other lengths stop here.
  if (row.size() != 32) return std::unexpected(ErrorKind::StorageFailed);
  return WipedArray<32>(std::span<const std::uint8_t, 32>(row.data(), 32));
}

}  // namespace vantrel::proto
