#pragma once
// The records of a peer connection's delivery streams: one versioned `DeliveryFrame` per frame.
// A frame is one of thirteen kinds, its variant index on the wire. Large bodies (envelopes, sync
// bodies, receipts, notices, cards, payloads) sit in their own heap blocks so that a frame value
// stays small whichever kind it is.

#include <array>
#include <cstdint>
#include <expected>
#include <variant>

#include "vantrel/proto/delivery/ratchet_message.hpp"
#include "vantrel/proto/delivery/receipt.hpp"
#include "vantrel/proto/device/device.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/boxed.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/identity/contact_card.hpp"
#include "vantrel/proto/org/archive.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kChunkMaxLen = 1048576;  // one piece of message content
inline constexpr std::size_t kBlobMaxLen = 1048592;   // one sealed attachment block
inline constexpr std::size_t kWantIdsMax = 64;
inline constexpr std::size_t kRequestPayloadMaxLen = 262144;
inline constexpr std::uint64_t kContentSizeMax = 33554432;  // 32 MiB
inline constexpr std::uint32_t kRetryAfterMinSecs = 1;
inline constexpr std::uint32_t kRetryAfterMaxSecs = 3600;

// The head of a message: what the receiver needs to take the content that follows in `Chunk`
// frames and to open it.
struct MessageEnvelope {
  Id16 message_id{};  // the content id: receipts and delete requests name the message by it
  DeviceId sender_device{};
  std::array<std::uint8_t, 24> content_nonce{};
  std::uint32_t content_size = 0;  // bytes of sealed content in the `Chunk` frames that follow
  KeyPacket sealed;                // initial message, ratchet header, ratchet-sealed part
  Digest32 ids_digest{};           // digest of the message's attachment chunk-id lists
  VANTREL_FIELDS(message_id, sender_device, content_nonce, content_size, sealed, ids_digest)
  friend bool operator==(const MessageEnvelope&, const MessageEnvelope&) = default;
};

// How an envelope reached the receiver: pushed by its sender as a delivery, or handed back by an
// own device answering a fetch (and then naming the message's original author).
enum class EnvelopeArrival : std::uint8_t { Delivery, FetchAnswer };

// A delivery must come from the device it names as its sender; a fetch answer may name another.
bool envelope_sender_accepted(const MessageEnvelope& head, const DeviceId& peer_device,
                              EnvelopeArrival arrival) noexcept;

// The content size of a head when a receiver may take it (at most 32 MiB), and the number of
// 1 MiB chunks that carry it.
std::expected<std::uint32_t, LengthError> content_size(const MessageEnvelope& head) noexcept;
std::expected<std::uint32_t, LengthError> content_chunks(const MessageEnvelope& head) noexcept;

// The exchange of attachment blocks.
struct FetchWant {
  BoundedList<Digest32, kWantIdsMax> ids;
  VANTREL_FIELDS(ids)
  friend bool operator==(const FetchWant&, const FetchWant&) = default;
};
struct FetchBlob {
  Digest32 id{};
  BoundedBytes<kBlobMaxLen> data;  // 1 MiB of content and its 16-byte tag
  VANTREL_FIELDS(id, data)
  friend bool operator==(const FetchBlob&, const FetchBlob&) = default;
};
struct FetchMissing {
  Digest32 id{};
  VANTREL_FIELDS(id)
  friend bool operator==(const FetchMissing&, const FetchMissing&) = default;
};
struct FetchItem {
  using Want = FetchWant;
  using Blob = FetchBlob;
  using Missing = FetchMissing;

  std::variant<Want, Blob, Missing> item;
  VANTREL_FIELDS(item)
  friend bool operator==(const FetchItem&, const FetchItem&) = default;
};

// A receiver's answer. Codes 0 to 6 carry nothing; code 7 (retry after) carries the seconds
// the sender waits. The delivery exchange assigns the meanings.
struct StatusCode {
  static constexpr std::uint8_t kUnexpected = 0;      // a kind not taken at this point
  static constexpr std::uint8_t kCannotOpen = 1;      // no session opens it, or it fails checks
  static constexpr std::uint8_t kReplayed = 2;        // its initial message was seen before
  static constexpr std::uint8_t kInitialExpired = 3;  // its initial message is too old
  static constexpr std::uint8_t kTooLarge = 4;        // content over 32 MiB
  static constexpr std::uint8_t kBusy = 5;            // not taken now; tried again later
  static constexpr std::uint8_t kRestricted = 6;      // the receiver's sponsorship refuses it
  static constexpr std::uint8_t kRetryAfter = 7;      // over the per-sender limit
  static constexpr std::uint8_t kLast = 7;

  std::uint8_t code = 0;
  std::uint32_t retry_after = 0;  // code 7 only; zero otherwise

  static StatusCode of(std::uint8_t c) noexcept { return StatusCode{c, 0}; }
  static StatusCode retry_after_secs(std::uint32_t secs) noexcept {
    return StatusCode{kRetryAfter, secs};
  }
  // The wait before the next attempt: a retry-after value clamped to 1..3,600 seconds.
  std::uint32_t retry_delay_secs() const noexcept;
  friend bool operator==(const StatusCode&, const StatusCode&) = default;
};

template <>
struct Codec<StatusCode> {
  template <class Sink>
  static WireResult encode(Sink& s, const StatusCode& v) {
    if (auto r = put_varint(s, v.code); !r) return r;
    if (v.code == StatusCode::kRetryAfter) return put_varint(s, v.retry_after);
    return {};
  }
  static WireResult decode(Reader& r, StatusCode& v) {
    auto c = r.varint<std::uint32_t>();
    if (!c) return wire_fail(c.error());
    if (*c > StatusCode::kLast) return wire_fail(WireErrorKind::Custom);
    v = StatusCode::of(static_cast<std::uint8_t>(*c));
    if (v.code != StatusCode::kRetryAfter) return {};
    auto secs = r.varint<std::uint32_t>();
    if (!secs) return wire_fail(secs.error());
    v.retry_after = *secs;
    return {};
  }
};

// A third person's card handed on by a contact, with the introducer's voucher.
struct IntroducedCardBody {
  ContactCard card;
  AddressText address;
  Introduction introduction;
  VANTREL_FIELDS(card, address, introduction)
  friend bool operator==(const IntroducedCardBody&, const IntroducedCardBody&) = default;
};

using RequestPayloadBytes = BoundedBytes<kRequestPayloadMaxLen>;

// The kinds, in wire order.
struct MessageFrame {
  Boxed<MessageEnvelope> envelope;
  VANTREL_FIELDS(envelope)
  friend bool operator==(const MessageFrame&, const MessageFrame&) = default;
};
struct ChunkFrame {
  BoundedBytes<kChunkMaxLen> data;
  VANTREL_FIELDS(data)
  friend bool operator==(const ChunkFrame&, const ChunkFrame&) = default;
};
struct FetchFrame {
  FetchItem item;
  VANTREL_FIELDS(item)
  friend bool operator==(const FetchFrame&, const FetchFrame&) = default;
};
struct EndFrame {
  friend bool operator==(const EndFrame&, const EndFrame&) = default;
};
struct ReceiptFrame {
  Boxed<Receipt> receipt;
  VANTREL_FIELDS(receipt)
  friend bool operator==(const ReceiptFrame&, const ReceiptFrame&) = default;
};
struct StatusFrame {
  StatusCode code;
  VANTREL_FIELDS(code)
  friend bool operator==(const StatusFrame&, const StatusFrame&) = default;
};
struct DeleteRequestFrame {
  Boxed<DeleteRequest> request;
  VANTREL_FIELDS(request)
  friend bool operator==(const DeleteRequestFrame&, const DeleteRequestFrame&) = default;
};
struct SyncFrame {
  Boxed<SyncEnvelope> envelope;
  VANTREL_FIELDS(envelope)
  friend bool operator==(const SyncFrame&, const SyncFrame&) = default;
};
struct ArchiveNoticeFrame {
  Boxed<ArchiveNotice> notice;
  VANTREL_FIELDS(notice)
  friend bool operator==(const ArchiveNoticeFrame&, const ArchiveNoticeFrame&) = default;
};
struct IntroducedCardFrame {
  Boxed<IntroducedCardBody> body;
  VANTREL_FIELDS(body)
  friend bool operator==(const IntroducedCardFrame&, const IntroducedCardFrame&) = default;
};
struct ContactCardFrame {
  Boxed<ContactCard> card;
  VANTREL_FIELDS(card)
  friend bool operator==(const ContactCardFrame&, const ContactCardFrame&) = default;
};
struct RequestCardFrame {
  Boxed<ContactCard> card;
  VANTREL_FIELDS(card)
  friend bool operator==(const RequestCardFrame&, const RequestCardFrame&) = default;
};
struct RequestPayloadFrame {
  Boxed<RequestPayloadBytes> data;
  VANTREL_FIELDS(data)
  friend bool operator==(const RequestPayloadFrame&, const RequestPayloadFrame&) = default;
};

struct DeliveryFrame {
  using Message = MessageFrame;
  using Chunk = ChunkFrame;
  using Fetch = FetchFrame;
  using End = EndFrame;
  using Receipt = ReceiptFrame;
  using Status = StatusFrame;
  using DeleteRequest = DeleteRequestFrame;
  using Sync = SyncFrame;
  using ArchiveNotice = ArchiveNoticeFrame;
  using IntroducedCard = IntroducedCardFrame;
  using ContactCard = ContactCardFrame;
  using RequestCard = RequestCardFrame;
  using RequestPayload = RequestPayloadFrame;

  using Kind =
      std::variant<Message, Chunk, Fetch, End, Receipt, Status, DeleteRequest, Sync, ArchiveNotice,
                   IntroducedCard, ContactCard, RequestCard, RequestPayload>;
  Kind kind;
  VANTREL_FIELDS(kind)
  friend bool operator==(const DeliveryFrame&, const DeliveryFrame&) = default;

  // The variant number on the wire.
  std::size_t kind_number() const noexcept { return kind.index(); }
  // True for the kinds that may open an incoming delivery stream.
  bool opens_exchange() const noexcept;
};

inline DeliveryFrame delivery_status(StatusCode c) { return {DeliveryFrame::Status{c}}; }
inline DeliveryFrame delivery_end() { return {DeliveryFrame::End{}}; }

// One frame body: 0x00, the kind number, the kind's fields.
std::expected<Bytes, ProtoError> encode_delivery_frame(const DeliveryFrame& f);
std::expected<DeliveryFrame, ProtoError> decode_delivery_frame(ByteView in);

// The sender's side of the bounds: content is cut into chunks of at most 1 MiB; a `Want` list,
// a block or a request payload over its bound is refused before anything is written.
std::expected<DeliveryFrame, LengthError> chunk_frame(ByteView piece);
// The content cut in order into pieces of min(remaining, 1 MiB) bytes; none for empty content.
std::vector<ByteView> content_pieces(ByteView content);
std::expected<DeliveryFrame, LengthError> want_frame(std::vector<Digest32> ids);
std::expected<DeliveryFrame, LengthError> blob_frame(const Digest32& id, ByteView block);
std::expected<DeliveryFrame, LengthError> request_payload_frame(ByteView payload);

// The content size of an outgoing message; a content that does not fit 32 bits cannot be
// announced and fails before the head is written.
std::expected<std::uint32_t, LengthError> announced_content_size(std::uint64_t len) noexcept;

}  // namespace vantrel::proto
