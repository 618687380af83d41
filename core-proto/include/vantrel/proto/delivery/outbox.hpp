#pragma once
// The row bodies of the outbox: a message waits there until the delivery engine has handed it
// to every device of every recipient. The store keeps them in the tables "outbox_msg",
// "outbox_rcpt", "outbox_reach" and "outbox_att", and the sealed content of each message in an
// `OutboxEnvelope` blob. Every body is a versioned record (encode_versioned / decode_versioned);
// every bound is part of the field's type, so a row that breaks one can neither be built nor
// read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "vantrel/proto/delivery/ratchet_message.hpp"
#include "vantrel/proto/device/device.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/mail/mail_party.hpp"
#include "vantrel/proto/mail/message_content.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kOutboxMaxRecipients = 100;
inline constexpr std::size_t kOutboxMaxBcc = 100;
inline constexpr std::size_t kOutboxAddressMaxLen = 47;
inline constexpr std::size_t kOutboxMaxDevices = 16;
inline constexpr std::size_t kOutboxMaxAttachments = 100;
inline constexpr std::size_t kOutboxMaxChunks = 2048;
inline constexpr std::size_t kOutboxMaxSealedContent = 33554432;  // 32 MiB

// A 32-byte key held by a record; overwritten with zeros when the record is dropped.
struct ContentKey {
  std::array<std::uint8_t, 32> bytes{};
  VANTREL_FIELDS(bytes)
  ContentKey() = default;
  explicit ContentKey(const std::array<std::uint8_t, 32>& b) noexcept : bytes(b) {}
  ContentKey(const ContentKey&) = default;
  ContentKey& operator=(const ContentKey&) = default;
  ~ContentKey();
  friend bool operator==(const ContentKey&, const ContentKey&) = default;
};

// The body of an "outbox_msg" row. The fields' meanings are the outbox store's.
struct OutboxMessage {
  Id16 message_id{};                      // also the row key
  Id16 item_id{};                         // drawn by the store step that opens the transaction
  std::optional<Id16> envelope_blob;      // the envelope's blob, until the content is wiped
  std::optional<ContentKey> content_key;  // present until the content is wiped
  BoundedList<MailParty, kOutboxMaxBcc> bcc;
  std::uint64_t queued_at = 0;
  std::uint64_t expires_at = 0;  // queued_at plus the expiry window, saturated
  std::uint32_t recipient_count = 0;
  std::uint64_t total_chunks = 0;  // the content's chunks plus the attachments', saturated
  VANTREL_FIELDS(message_id, item_id, envelope_blob, content_key, bcc, queued_at, expires_at,
                 recipient_count, total_chunks)
  friend bool operator==(const OutboxMessage&, const OutboxMessage&) = default;
};

// What the queueing step gives to build an "outbox_msg" body.
struct OutboxMessageParts {
  Id16 message_id{};
  Id16 item_id{};
  Id16 envelope_blob{};
  std::array<std::uint8_t, 32> content_key{};
  std::vector<MailParty> bcc;
  std::uint64_t queued_at = 0;
  std::uint64_t delay = 0;
  std::uint64_t recipient_count = 0;
  std::uint64_t limit_a = 0;
  std::uint64_t limit_b = 0;
};

// A message refused before anything is written; `record` names what broke its bound ("bcc",
// "recipients", "address", "devices").
struct OutboxRefusal {
  std::string_view record;
  friend bool operator==(const OutboxRefusal&, const OutboxRefusal&) = default;
};

// Builds the body. Refused before anything is written: more than 100 bcc parties ("bcc"), and a
// recipient count outside 1 to 100, which includes any count that does not fit 32 bits
// ("recipients"). `expires_at` and `total_chunks` are saturating sums. The parts' key is wiped.
std::expected<OutboxMessage, OutboxRefusal> make_outbox_message(OutboxMessageParts&& parts);

// The state of one recipient; the variant names are the texts the mail list shows.
struct RecipientWaiting {
  friend bool operator==(const RecipientWaiting&, const RecipientWaiting&) = default;
};
struct RecipientDelivering {
  std::uint8_t progress = 0;  // per cent of the content sent, 0 to 99 when written
  VANTREL_FIELDS(progress)
  friend bool operator==(const RecipientDelivering&, const RecipientDelivering&) = default;
};
struct RecipientDelivered {
  std::uint64_t at = 0;
  VANTREL_FIELDS(at)
  friend bool operator==(const RecipientDelivered&, const RecipientDelivered&) = default;
};
struct RecipientRead {
  std::uint64_t at = 0;
  VANTREL_FIELDS(at)
  friend bool operator==(const RecipientRead&, const RecipientRead&) = default;
};
struct RecipientExpired {
  friend bool operator==(const RecipientExpired&, const RecipientExpired&) = default;
};
struct RecipientCancelled {
  friend bool operator==(const RecipientCancelled&, const RecipientCancelled&) = default;
};

using RecipientStatus = std::variant<RecipientWaiting, RecipientDelivering, RecipientDelivered,
                                     RecipientRead, RecipientExpired, RecipientCancelled>;

// "waiting", "delivering", "delivered", "read", "expired" or "cancelled".
std::string_view recipient_status_name(const RecipientStatus& s) noexcept;

// One device of a recipient: the ratchet-sealed part of the message for it, when built.
struct DeviceCopy {
  DeviceId device_id{};
  std::optional<KeyPacket> packet;
  std::uint64_t made_at = 0;
  VANTREL_FIELDS(device_id, packet, made_at)
  friend bool operator==(const DeviceCopy&, const DeviceCopy&) = default;
};

// What a recipient's key records carry: 0 for primary and copy recipients and 1 for blind-copy
// ones (the key record's flag equals the kind); 2 carries the message's blind-copy list with flag
// 0. Stored as one varint; 0 and 1 have the bytes of the former flag; above 2 is refused.
enum class RecipientKind : std::uint8_t { Visible = 0, Blind = 1, BlindWithList = 2 };
VANTREL_WIRE_ENUM(RecipientKind, BlindWithList)

// The body of an "outbox_rcpt" row.
struct OutboxRecipient {
  std::uint32_t index = 0;  // the recipient's position in the message's recipient list
  BoundedString<kOutboxAddressMaxLen> address;  // canonical user address text
  RecipientKind kind = RecipientKind::Visible;
  RecipientStatus status;
  BoundedList<DeviceCopy, kOutboxMaxDevices> devices;
  std::optional<Id16> delivered_to;  // the device that accepted the delivery
  VANTREL_FIELDS(index, address, kind, status, devices, delivered_to)
  friend bool operator==(const OutboxRecipient&, const OutboxRecipient&) = default;
};

// A newly queued recipient: status waiting, no tag. Refused: an address over 47 bytes or not in
// its canonical text ("address"), more than 16 devices ("devices").
std::expected<OutboxRecipient, OutboxRefusal> make_outbox_recipient(
    std::uint32_t index, std::string_view address, std::vector<DeviceCopy> devices);

// The body of an "outbox_reach" row.
struct OutboxReach {
  BoundedList<Id16, kOutboxMaxDevices> devices;
  bool done = false;  // no further device deliveries are needed; only goes from false to true
  VANTREL_FIELDS(devices, done)
  friend bool operator==(const OutboxReach&, const OutboxReach&) = default;
};

// One attachment of a queued message: its id and the BLAKE3 digests of its sealed chunks, in
// chunk order.
struct OutboxAttachment {
  Id16 attachment_id{};
  BoundedList<Digest32, kOutboxMaxChunks> chunk_digests;
  VANTREL_FIELDS(attachment_id, chunk_digests)
  friend bool operator==(const OutboxAttachment&, const OutboxAttachment&) = default;
};

// The body of an "outbox_att" row.
struct OutboxAttachments {
  BoundedList<OutboxAttachment, kOutboxMaxAttachments> attachments;
  VANTREL_FIELDS(attachments)
  friend bool operator==(const OutboxAttachments&, const OutboxAttachments&) = default;
};

// The sealed content of one queued message (the "outbox envelope" blob). The store reports a
// blob that does not decode as "malformed outbox envelope".
struct OutboxEnvelope {
  Id16 message_id{};
  Id16 sender_device{};  // the DeviceId of the device that sealed it
  std::array<std::uint8_t, 24> content_nonce{};
  BoundedBytes<kOutboxMaxSealedContent> sealed_content;
  VANTREL_FIELDS(message_id, sender_device, content_nonce, sealed_content)
  friend bool operator==(const OutboxEnvelope&, const OutboxEnvelope&) = default;
};

// The bytes that the attachment digest of a message covers (write_chunk_lists): the attachments'
// chunk-digest lists in attachment order. The attachment ids are not part of it. Written over any
// sink: core-crypto hashes it without building a buffer.
template <class Sink>
WireResult write_attachment_lists(Sink& s, std::span<const OutboxAttachment> attachments) {
  return write_chunk_lists(
      s, attachments, [](const OutboxAttachment& a) -> const auto& { return a.chunk_digests; });
}

}  // namespace vantrel::proto
