#pragma once
// Frames on a byte stream: a 32-bit big-endian payload length, then the payload. The reader is
// fed whatever chunks the stream delivers and yields whole payloads.

#include <cstdint>
#include <expected>
#include <optional>

#include "vantrel/proto/encoding/wire.hpp"

namespace vantrel::proto {

inline constexpr std::uint64_t kSmallFrameLimit = 65536;    // a connection's control stream
inline constexpr std::uint64_t kLargeFrameLimit = 1052672;  // every other stream (1 MiB + 4 KiB)

constexpr std::uint64_t frame_limit(bool small) noexcept {
  return small ? kSmallFrameLimit : kLargeFrameLimit;
}

// One buffer: the big-endian length, then the payload. FrameTooLarge when the payload is over
// `limit` or does not fit 32 bits; nothing is written then.
std::expected<Bytes, ProtoError> encode_frame(ByteView payload, std::uint64_t limit);

class FrameReader {
 public:
  explicit FrameReader(bool small) noexcept : limit_(frame_limit(small)) {}

  // Consumes bytes from the front of `input`, at most to the end of the current frame, and
  // returns a payload when one is complete, nothing when more bytes are needed. An announced
  // length over the limit poisons the reader for good.
  std::expected<std::optional<Bytes>, ProtoError> read_frame(ByteView& input);

  // True when the reader stands exactly between frames.
  bool idle() const noexcept { return header_len_ == 0 && !collecting_; }

  // The end of the stream: a clean end between frames, else FrameTruncated.
  std::expected<void, ProtoError> finish() const;

  std::uint64_t limit() const noexcept { return limit_; }
  // Room held for the frame being collected.
  std::size_t buffered_capacity() const noexcept { return payload_.capacity(); }
  bool poisoned() const noexcept { return poisoned_; }

 private:
  std::uint64_t limit_;
  std::uint8_t header_[4] = {};
  std::uint64_t header_len_ = 0;
  bool collecting_ = false;
  Bytes payload_;
  std::uint64_t expected_ = 0;
  bool poisoned_ = false;
};

inline FrameReader frame_reader_new(bool small) noexcept { return FrameReader(small); }
inline std::expected<std::optional<Bytes>, ProtoError> read_frame(FrameReader& r, ByteView& input) {
  return r.read_frame(input);
}
inline bool frame_reader_idle(const FrameReader& r) noexcept { return r.idle(); }

}  // namespace vantrel::proto
