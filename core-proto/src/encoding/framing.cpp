/*
 * Sends payloads as frames with a four-byte big-endian length in front, and reads them back from a
 * stream cut at any point. FrameReader keeps a partial header or payload between calls, and
 * read_frame moves `input` past what it used. It returns at most one frame per call, so callers
 * repeat it while input remains, then call finish to detect a stream that ended inside a frame.
 */
#include "vantrel/proto/encoding/framing.hpp"

#include <algorithm>

namespace vantrel::proto {

namespace {
// Caps the first reservation, so a large announced length takes no matching memory before its
// bytes arrive.
constexpr std::uint64_t kFirstReservation = 65536;
}

std::expected<Bytes, ProtoError> encode_frame(ByteView payload, std::uint64_t limit) {
  if (payload.size() > limit || payload.size() > 0xFFFFFFFFull) {
    return std::unexpected(ProtoError::frame_too_large(payload.size(), limit));
  }
  Bytes out(payload.size() + 4);
  const auto n = static_cast<std::uint32_t>(payload.size());
  // Highest byte first: a size of 300 is written as 0, 0, 1, 44.
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return out;
}

std::expected<std::optional<Bytes>, ProtoError> FrameReader::read_frame(ByteView& input) {
  // After a refused length the start of the next frame is unknown, so every later call fails too.
  if (poisoned_) return std::unexpected(ProtoError::frame_poisoned());
  if (!collecting_) {
    const auto take = std::min<std::size_t>(4 - header_len_, input.size());
    std::copy_n(input.begin(), take, header_ + header_len_);
    header_len_ += take;
    input = input.subspan(take);
    // An empty optional means more input is needed; it is not an error.
    if (header_len_ < 4) return std::optional<Bytes>{};
    const std::uint64_t len = (std::uint64_t{header_[0]} << 24) |
                              (std::uint64_t{header_[1]} << 16) | (std::uint64_t{header_[2]} << 8) |
                              std::uint64_t{header_[3]};
    if (len > limit_) {
      poisoned_ = true;
      return std::unexpected(ProtoError::frame_too_large(len, limit_));
    }
    header_len_ = 0;
    expected_ = len;
    collecting_ = true;
    payload_ = Bytes();
    payload_.reserve(static_cast<std::size_t>(std::min(len, kFirstReservation)));
  }
  // For an announced length of 0 nothing is missing, so an empty frame is returned at once.
  const std::uint64_t missing = expected_ - payload_.size();
  const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(missing, input.size()));
  if (payload_.size() + take > payload_.capacity()) {
    // Double, but never beyond the announced length.
    const std::uint64_t needed = payload_.size() + take;
    // A 200000-byte frame arriving in small pieces grows from about 65536 to 131072 and then
    // 200000, not 262144.
    const std::uint64_t doubled = std::min<std::uint64_t>(2 * payload_.capacity(), expected_);
    payload_.reserve(static_cast<std::size_t>(std::max(needed, doubled)));
  }
  payload_.insert(payload_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(take));
  input = input.subspan(take);
  if (payload_.size() < expected_) return std::optional<Bytes>{};
  // The next call then starts on a new header, whose count was reset when this one was complete.
  collecting_ = false;
  return std::optional<Bytes>{std::move(payload_)};
}

std::expected<void, ProtoError> FrameReader::finish() const {
  if (!idle()) return std::unexpected(ProtoError::frame_truncated());
  return {};
}

}  // namespace vantrel::proto
