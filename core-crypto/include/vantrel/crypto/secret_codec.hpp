#pragma once
// Wire forms of secret containers, for the stored records of the cryptographic core: a
// SecretArray<N> is N bare bytes, like std::array<uint8_t, N>; SecretBufferSink encodes into a
// SecretBytes, whose every discarded block is wiped, so encoding a secret leaves no copy behind.
// A vector over ZeroingAllocator has the wire form of the plain vector: SecretBytes a byte
// string, any other element type a counted list.

#include <algorithm>
#include <type_traits>
#include <vector>

#include "vantrel/crypto/secret.hpp"
#include "vantrel/proto/codec.hpp"

namespace vantrel::proto {

template <std::size_t N>
struct Codec<crypto::SecretArray<N>> {
  template <class Sink>
  static WireResult encode(Sink& s, const crypto::SecretArray<N>& v) {
    return put_bytes(s, v.view());
  }
  static WireResult decode(Reader& r, crypto::SecretArray<N>& v) {
    auto b = r.take(N);
    if (!b) return wire_fail(b.error());
    std::copy(b->begin(), b->end(), v.writable().begin());
    return {};
  }
};

template <class T>
struct Codec<std::vector<T, crypto::ZeroingAllocator<T>>> {
  using Vec = std::vector<T, crypto::ZeroingAllocator<T>>;
  template <class Sink>
  static WireResult encode(Sink& s, const Vec& v) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      return detail::write_len_prefixed(s, ByteView(v.data(), v.size()));
    } else {
      return detail::write_counted(s, v, [&s](const T& e) { return encode_value(s, e); });
    }
  }
  static WireResult decode(Reader& r, Vec& v) {
    v.clear();
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      auto b = detail::read_len_prefixed(r);
      if (!b) return wire_fail(b.error());
      v.assign(b->begin(), b->end());
      return {};
    } else {
      auto count = r.varint<std::uint64_t>();
      if (!count) return wire_fail(count.error());
      v.reserve(detail::reserve_hint<T>(*count, r.remaining(), detail::kListReserveBudget));
      return detail::read_elements(r, *count, UINT64_MAX, v);
    }
  }
};

}  // namespace vantrel::proto

namespace vantrel::crypto {

using SecretBufferSink = proto::BasicBufferSink<SecretBytes>;

}  // namespace vantrel::crypto
