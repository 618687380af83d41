#pragma once
// The plaintext a member's device seals to the organisation's archive node for one message:
// a head of its own, the message's content record byte for byte as the mail store keeps it (so
// the archive can check the sender's signature), and the contents of its attachments, each
// present or left out. Sealing and signing the copy are in core-crypto
// (seal_archive_copy in vantrel/crypto/org/archive.hpp, which takes this record).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/proto/mail/mail_party.hpp"
#include "vantrel/proto/mail/message_content.hpp"

namespace vantrel::proto {

// Written with the version 0 in front (encode_versioned). The head's fields are carried as the
// archive code fills them.
struct ArchivedMessage {
  std::uint8_t kind = 0;
  std::string folder;
  Id16 message_id{};
  std::string account;
  Id16 device_id{};
  std::uint64_t stored_at = 0;
  std::vector<MailParty> bcc;
  MessageContent core;  // the message block as the mail store keeps it, signature included
  std::vector<std::optional<Bytes>> extra_parts;
  VANTREL_FIELDS(kind, folder, message_id, account, device_id, stored_at, bcc, core, extra_parts)
  friend bool operator==(const ArchivedMessage&, const ArchivedMessage&) = default;
};

std::expected<Bytes, ProtoError> encode_archived_message(const ArchivedMessage& message);

}  // namespace vantrel::proto
