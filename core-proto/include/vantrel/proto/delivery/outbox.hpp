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
  std::optional<Id16> link_id;            // present in every row the queueing writes
  std::optional<ContentKey> content_key;  // present until the content is wiped
  BoundedList<MailParty, kOutboxMaxBcc> bcc;
  std::uint64_t base_time = 0;
  std::uint64_t due_time = 0;  // base_time plus the message's delay, saturated
  std::uint32_t recipient_count = 0;
  std::uint64_t limit_time = 0;  // the saturated sum of two values of the message
  VANTREL_FIELDS(message_id, item_id, link_id, content_key, bcc, base_time, due_time,
                 recipient_count, limit_time)
  friend bool operator==(const OutboxMessage&, const OutboxMessage&) = default;
};

// What the queueing step gives to build an "outbox_msg" body.
struct OutboxMessageParts {
  Id16 message_id{};
  Id16 item_id{};
  Id16 link_id{};
  std::array<std::uint8_t, 32> content_key{};
  std::vector<MailParty> bcc;
  std::uint64_t base_time = 0;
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
// ("recipients"). `due_time` and `limit_time` are saturating sums. The parts' key is wiped.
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
  std::optional<KeyPacket> sealed_copy;
  std::uint64_t value = 0;
  VANTREL_FIELDS(device_id, sealed_copy, value)
  friend bool operator==(const DeviceCopy&, const DeviceCopy&) = default;
};

// The body of an "outbox_rcpt" row.
struct OutboxRecipient {
  std::uint32_t index = 0;  // the recipient's position in the message's recipient list
  BoundedString<kOutboxAddressMaxLen> address;  // canonical user address text
  bool flag = false;
  RecipientStatus status;
  BoundedList<DeviceCopy, kOutboxMaxDevices> devices;
  std::optional<Id16> tag;
  VANTREL_FIELDS(index, address, flag, status, devices, tag)
  friend bool operator==(const OutboxRecipient&, const OutboxRecipient&) = default;
};

// A newly queued recipient: status waiting, no tag. Refused: an address over 47 bytes or not in
// its canonical text ("address"), more than 16 devices ("devices").
std::expected<OutboxRecipient, OutboxRefusal> make_outbox_recipient(
    std::uint32_t index, std::string_view address, std::vector<DeviceCopy> devices);

// The body of an "outbox_reach" row.
struct OutboxReach {
  BoundedList<Id16, kOutboxMaxDevices> devices;
  bool flag = false;
  VANTREL_FIELDS(devices, flag)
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

// The bytes that the attachment digest of a message covers: the attachments' chunk-digest
// lists in attachment order, as a list of lists without version (a varint count of
// attachments; for each, a varint count of its digests and the digests). The attachment ids
// are not part of it. Written over any sink: core-crypto hashes it without building a buffer.
template <class Sink>
WireResult write_attachment_lists(Sink& s, std::span<const OutboxAttachment> attachments) {
  if (auto r = put_varint(s, attachments.size()); !r) return r;
  for (const auto& a : attachments) {
    if (auto r = encode_value(s, a.chunk_digests); !r) return r;
  }
  return {};
}

}  // namespace vantrel::proto
