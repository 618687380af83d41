#pragma once
// Field-less enumerations whose stored form is one byte (0 to the last variant) rather than a
// varint index. A record declares the codec for its enumeration:
//
//   template <>
//   struct Codec<Role> : ByteEnumCodec<Role, Role::Admin> {};

#include <cstdint>

#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

template <class E, E Last>
struct ByteEnumCodec {
  template <class Sink>
  static WireResult encode(Sink& s, E v) {
    return put_byte(s, static_cast<std::uint8_t>(v));
  }
  // A byte past the last variant is refused with Custom.
  static WireResult decode(Reader& r, E& v) {
    auto b = r.byte();
    if (!b) return wire_fail(b.error());
    if (*b > static_cast<std::uint8_t>(Last)) return wire_fail(WireErrorKind::Custom);
    v = static_cast<E>(*b);
    return {};
  }
};

}  // namespace vantrel::proto
