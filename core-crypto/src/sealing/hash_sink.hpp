#pragma once
// A codec sink that feeds a BLAKE3 hasher, so a record's encoding is hashed without being built.

#include <cstdint>

#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::crypto {

class HashSink {
 public:
  [[maybe_unused]] static constexpr bool is_check = false;
  explicit HashSink(Blake3Hasher& h) noexcept : h_(h) {}
  bool put(proto::ByteView b) noexcept {
    h_.update(b);
    return true;
  }
  bool put_byte(std::uint8_t b) noexcept {
    h_.update(proto::ByteView(&b, 1));
    return true;
  }

 private:
  Blake3Hasher& h_;
};

}  // namespace vantrel::crypto
