#pragma once
// Wire forms of secret containers, for the stored records of the cryptographic core: a
// SecretArray<N> is N bare bytes, like std::array<uint8_t, N>; SecretBufferSink encodes into a
// SecretBytes, whose every discarded block is wiped, so encoding a secret leaves no copy behind.

#include <algorithm>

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

}  // namespace vantrel::proto

namespace vantrel::crypto {

using SecretBufferSink = proto::BasicBufferSink<SecretBytes>;

}  // namespace vantrel::crypto
