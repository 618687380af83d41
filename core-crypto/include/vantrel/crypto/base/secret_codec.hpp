#pragma once
// Wire forms of secret containers, for the stored records of the cryptographic core: a
// SecretArray<N> is N bare bytes, like std::array<uint8_t, N>; SecretBufferSink encodes into a
// SecretBytes, whose every discarded block is wiped, so encoding a secret leaves no copy behind.
// A vector over ZeroingAllocator has the wire form of the plain vector: SecretBytes a byte
// string, any other element type a counted list.

#include <algorithm>
#include <type_traits>
#include <vector>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/proto/encoding/codec.hpp"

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

// The stored form of a record of the cryptographic core: its format byte, then the record, in one
// wiping buffer of exactly that size. MalformedSession when a field cannot be written.
template <class T>
CryptoResult<SecretBytes> encode_format_record(std::uint8_t format, const T& record) {
  proto::SizeSink size;
  if (!proto::encode_value(size, record)) return std::unexpected(CryptoError::MalformedSession);
  SecretBytes out;
  out.reserve(1 + size.size());
  out.push_back(format);
  SecretBufferSink sink(out);
  if (!proto::encode_value(sink, record)) return std::unexpected(CryptoError::MalformedSession);
  return out;
}

// Reads a stored form into `record`, which the caller keeps (to check it, or to let it wipe
// itself on failure). False for an empty input, another format byte, or a field that cannot be
// read; bytes after the record are not examined.
template <class T>
bool decode_format_record(proto::ByteView stored, std::uint8_t format, T& record) {
  if (stored.empty() || stored[0] != format) return false;
  proto::Reader r(stored.subspan(1));
  return proto::decode_value(r, record).has_value();
}

}  // namespace vantrel::crypto
