#pragma once
// Small builders of wire layouts shared by the record tests: the failure of a wire read, a
// length-prefixed run of one byte, and byte strings laid end to end.

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::testing {

// The error of a read that stopped with wire error `k`.
inline proto::ProtoError wire(proto::WireErrorKind k) { return proto::ProtoError::wire_error(k); }

// `n` bytes of `fill` after their varint length, as a text or byte string is carried.
inline proto::Bytes with_len(std::size_t n, std::uint8_t fill) {
  proto::Bytes b;
  proto::encode_varint_u64(b, n);
  b.insert(b.end(), n, fill);
  return b;
}

// The parts back to back.
inline proto::Bytes cat(std::initializer_list<proto::ByteView> parts) {
  proto::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace vantrel::testing
