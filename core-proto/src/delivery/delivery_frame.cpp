/*
 * Builds, encodes and decodes delivery frames, and checks the sizes a message head announces.
 * content_chunks tells how many chunks a head calls for, while content_pieces cuts the content by
 * the same kChunkMaxLen, so the two agree for equal lengths. The frame builders bound their
 * payload first and return a LengthError instead of cutting it short.
 */
#include "vantrel/proto/delivery/delivery_frame.hpp"

#include <algorithm>
#include <limits>

namespace vantrel::proto {

std::expected<std::uint32_t, LengthError> content_size(const MessageEnvelope& head) noexcept {
  if (auto c = check_max_len(head.content_size, kContentSizeMax); !c) {
    return std::unexpected(c.error());
  }
  return head.content_size;
}

// A fetch answer may carry an envelope from another device than the connected peer; in other
// arrivals the sender must be that peer.
bool envelope_sender_accepted(const MessageEnvelope& head, const DeviceId& peer_device,
                              EnvelopeArrival arrival) noexcept {
  return arrival == EnvelopeArrival::FetchAnswer || head.sender_device == peer_device;
}

std::expected<std::uint32_t, LengthError> content_chunks(const MessageEnvelope& head) noexcept {
  auto size = content_size(head);
  if (!size) return std::unexpected(size.error());
  // Rounds up: exactly two full chunks give 2, one byte more gives 3, and empty content gives 0.
  return static_cast<std::uint32_t>(*size / kChunkMaxLen + (*size % kChunkMaxLen != 0 ? 1 : 0));
}

std::expected<std::uint32_t, LengthError> announced_content_size(std::uint64_t len) noexcept {
  // Guards only the narrowing to 32 bits; kContentSizeMax is applied by content_size.
  if (auto c = check_max_len(len, std::numeric_limits<std::uint32_t>::max()); !c) {
    return std::unexpected(c.error());
  }
  return static_cast<std::uint32_t>(len);
}

std::uint32_t StatusCode::retry_delay_secs() const noexcept {
  return std::clamp(retry_after, kRetryAfterMinSecs, kRetryAfterMaxSecs);
}

// Lists the kinds that do not open an exchange, so a kind added to the variant counts as opening
// one until it is named here.
bool DeliveryFrame::opens_exchange() const noexcept {
  return !(std::holds_alternative<Chunk>(kind) || std::holds_alternative<Fetch>(kind) ||
           std::holds_alternative<End>(kind) || std::holds_alternative<Status>(kind));
}

std::expected<Bytes, ProtoError> encode_delivery_frame(const DeliveryFrame& f) {
  return encode_versioned(f);
}

std::expected<DeliveryFrame, ProtoError> decode_delivery_frame(ByteView in) {
  return decode_versioned<DeliveryFrame>(in);
}

std::expected<DeliveryFrame, LengthError> chunk_frame(ByteView piece) {
  auto data = BoundedBytes<kChunkMaxLen>::copy(piece);
  if (!data) return std::unexpected(data.error());
  return DeliveryFrame{DeliveryFrame::Chunk{std::move(*data)}};
}

// The pieces are views into content, which must outlive them. Empty content gives no pieces.
std::vector<ByteView> content_pieces(ByteView content) {
  std::vector<ByteView> pieces;
  pieces.reserve(content.size() / kChunkMaxLen + 1);
  for (std::size_t at = 0; at < content.size(); at += kChunkMaxLen) {
    // The last piece takes what is left, so it may be shorter than kChunkMaxLen.
    pieces.push_back(content.subspan(at, std::min(kChunkMaxLen, content.size() - at)));
  }
  return pieces;
}

std::expected<DeliveryFrame, LengthError> want_frame(std::vector<Digest32> ids) {
  auto list = BoundedList<Digest32, kWantIdsMax>::from(std::move(ids));
  if (!list) return std::unexpected(list.error());
  return DeliveryFrame{DeliveryFrame::Fetch{FetchItem{FetchItem::Want{std::move(*list)}}}};
}

std::expected<DeliveryFrame, LengthError> blob_frame(const Digest32& id, ByteView block) {
  auto data = BoundedBytes<kBlobMaxLen>::copy(block);
  if (!data) return std::unexpected(data.error());
  return DeliveryFrame{DeliveryFrame::Fetch{FetchItem{FetchItem::Blob{id, std::move(*data)}}}};
}

std::expected<DeliveryFrame, LengthError> request_payload_frame(ByteView payload) {
  auto data = RequestPayloadBytes::copy(payload);
  if (!data) return std::unexpected(data.error());
  return DeliveryFrame{DeliveryFrame::RequestPayload{std::move(*data)}};
}

}  // namespace vantrel::proto
