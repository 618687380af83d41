#pragma once
// Overwriting record bytes that carry secrets (seeds inside a payload, decoded link texts) in a
// way the compiler cannot drop. core-crypto's secret types do the same for keys it owns.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

void wipe_bytes(void* data, std::size_t size) noexcept;
inline void wipe_bytes(std::span<std::uint8_t> bytes) noexcept {
  wipe_bytes(bytes.data(), bytes.size());
}

// Wipes a byte buffer (a vector, an array or a span over one) when it goes out of scope. It
// holds a reference, so a buffer refilled after the guard was made is wiped as it is then.
template <class Buffer>
struct WipeOnExit {
  Buffer& bytes;
  ~WipeOnExit() { wipe_bytes(bytes.data(), bytes.size()); }
};
template <class Buffer>
WipeOnExit(Buffer&) -> WipeOnExit<Buffer>;

// A fixed array of secret bytes held in a record (written bare, like std::array) that wipes
// itself when released.
template <std::size_t N>
struct WipedArray {
  std::array<std::uint8_t, N> bytes{};

  WipedArray() = default;
  explicit WipedArray(std::span<const std::uint8_t, N> b) noexcept {
    std::copy(b.begin(), b.end(), bytes.begin());
  }
  WipedArray(const WipedArray&) = default;
  WipedArray& operator=(const WipedArray&) = default;
  ~WipedArray() { wipe_bytes(bytes); }

  std::span<const std::uint8_t, N> view() const noexcept { return bytes; }
  friend bool operator==(const WipedArray&, const WipedArray&) = default;
};

template <std::size_t N>
struct Codec<WipedArray<N>> {
  template <class Sink>
  static WireResult encode(Sink& s, const WipedArray<N>& v) {
    return encode_value(s, v.bytes);
  }
  static WireResult decode(Reader& r, WipedArray<N>& v) { return decode_value(r, v.bytes); }
};

// The versioned encoding of a record that holds secrets, in a buffer of exactly its size (so no
// growth leaves a copy behind); a record that cannot be written leaves nothing readable.
template <class T>
std::expected<Bytes, ProtoError> encode_versioned_secret(const T& record) {
  SizeSink size;
  if (!encode_value(size, record)) return std::unexpected(ProtoError::encode());
  Bytes out;
  out.reserve(1 + size.size());
  if (auto r = encode_versioned(record, out); !r) {
    out.resize(out.capacity());  // within capacity: no allocation
    wipe_bytes(out.data(), out.size());
    return std::unexpected(r.error());
  }
  return out;
}

}  // namespace vantrel::proto
