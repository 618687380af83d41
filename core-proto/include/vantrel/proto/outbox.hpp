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
#include <span>

#include "vantrel/proto/bounded.hpp"
#include "vantrel/proto/codec.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kOutboxMaxDevices = 16;
inline constexpr std::size_t kOutboxMaxAttachments = 100;
inline constexpr std::size_t kOutboxMaxChunks = 2048;
inline constexpr std::size_t kOutboxMaxSealedContent = 33554432;  // 32 MiB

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
