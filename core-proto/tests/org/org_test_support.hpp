#pragma once
// Small helpers of the organisation record tests: spaced hex vectors, filled byte strings, and the
// wire kind of a failed read.

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::proto::orgtest {

// Hex with spaces and '|' section marks ignored.
inline Bytes hex(std::string_view spaced) {
  std::string plain;
  for (char c : spaced) {
    if (c != ' ' && c != '|' && c != '\n') plain.push_back(c);
  }
  return testing::from_hex(plain);
}

inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes filled(std::size_t n, std::uint8_t v = 'a') { return Bytes(n, v); }

// A text of n bytes written with its length, as a record carries it.
inline Bytes text_field(std::size_t n, char c = 'a') {
  Bytes out;
  encode_varint_u64(out, n);
  out.insert(out.end(), n, static_cast<std::uint8_t>(c));
  return out;
}

// The outcome of decoding `in` as a T without an envelope: nullopt on success, else the wire kind
// (or Mismatch for any failure that is not a wire error).
template <class T>
std::optional<WireErrorKind> canonical_kind(const Bytes& in) {
  auto r = decode_canonical<T>(in);
  if (r) return std::nullopt;
  if (r.error().kind != ProtoError::Kind::Wire) return WireErrorKind::Mismatch;
  return r.error().wire;
}

template <class T>
T round_trip(const T& v) {
  auto bytes = encode(v);
  EXPECT_TRUE(bytes.has_value());
  auto back = decode_canonical<T>(*bytes);
  EXPECT_TRUE(back.has_value()) << describe(back.error());
  return back ? *back : T{};
}

}  // namespace vantrel::proto::orgtest
