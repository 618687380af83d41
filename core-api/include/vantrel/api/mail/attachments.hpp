#pragma once
// The risk gate of attachments: a stored name made safe for any file system, the five risk
// levels of an attachment's scan record, and whether an open or a save may release its bytes.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/ipc/mail/conversation.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/mail/message_content.hpp"

namespace vantrel::mail {
struct Mailbox;
}
namespace vantrel::store {
class Store;
}
namespace vantrel::scan::rules {
class RuleState;
}

namespace vantrel::api {

// 1 clean, 2 unverified, 3 warned, 4 dangerous type, 5 blocked.
enum class AttachmentRisk : std::uint8_t {
  Clean = 1,
  Unverified = 2,
  Warned = 3,
  DangerousType = 4,
  Blocked = 5
};
enum class AttachmentPurpose : std::uint8_t { Open, Save };

// The part after the last '/' or '\'; zero-width and bidirectional formatting characters
// dropped; control characters and "*:<>?| each an underscore; leading and trailing dots and
// spaces removed; at most 200 bytes on a character boundary, an extension of 1 to 16 bytes kept;
// "" becomes "attachment"; a reserved device stem (con, prn, aux, nul, com0-9, lpt0-9, conin$,
// conout$, any case) gets an underscore in front.
std::string safe_file_name(std::string_view name);

// The level of the scan record judged with that file name.
AttachmentRisk attachment_risk(const ipc::ScanFacts& scan, std::string_view name);
// The more severe of the levels judged with the stored and with the safe name.
AttachmentRisk attachment_risk_both(const ipc::ScanFacts& scan, std::string_view stored_name);

// Open releases clean always, unverified and warned only when acknowledged, never more; save
// releases clean always, up to a dangerous type only when acknowledged, never blocked.
bool attachment_released(AttachmentRisk level, AttachmentPurpose purpose,
                         bool acknowledged) noexcept;

// An attachment the gate let out: its safe file name, its plaintext (wiped when dropped) and the
// level it was judged at.
struct ReleasedAttachment {
  std::string safe_name;
  crypto::SecretBytes content;
  AttachmentRisk level = AttachmentRisk::Clean;
};

// One attachment of a stored message: the message's id and record, and the attachment's index
// (below the record's attachment count).
struct MessageAttachment {
  proto::Id16 id{};
  proto::MessageRecord record;
  std::uint32_t index = 0;
  const proto::AttachmentRef& ref() const { return record.content.attachments.items()[index]; }
};
// The attachment `index` of the message `id_text` (32 hex digits), an imported one's too; not_found
// for an id that is not one, a message without a record and an index past its attachments.
std::expected<MessageAttachment, proto::ErrorKind> find_message_attachment(
    const mail::Mailbox& mailbox, store::Store* store, std::string_view id_text,
    std::uint32_t index);
// Attachment `index` of the message `id` whose record is `record`, read back from the store's
// chunks (an imported message's from its kept source); false when it is not (yet) all here.
bool read_record_attachment(store::Store& store, const proto::Id16& id,
                            const proto::MessageRecord& record, std::uint32_t index,
                            crypto::SecretBytes& content);
// Its content read back as `read_record_attachment` reads it.
bool read_message_attachment(store::Store& store, const MessageAttachment& attachment,
                             crypto::SecretBytes& content);

// The attachment `index` of the message `id_text` (32 hex digits) of the mailbox, read back from
// the store's chunks and judged by its stored scan verdict in `rules` when one exists, else by a
// fresh type check of its bytes, with the stored and the safe name; released as
// `attachment_released` decides. An unknown id, an index past the attachments, content not (yet)
// complete, a refusal and every read failure are not_found; refused bytes are wiped before the
// answer.
std::expected<ReleasedAttachment, proto::ErrorKind> attachment_release(
    const mail::Mailbox& mailbox, store::Store* store, std::string_view id_text,
    std::uint32_t index, AttachmentPurpose purpose, bool acknowledged,
    const scan::rules::RuleState* rules = nullptr);

// The one gate of the open and save commands, by handling level (clean 1 to blocked 5): the
// user's acknowledgement of the warning and a separate confirmation both count as the user's
// consent, which releases what attachment_released releases when acknowledged (unverified and
// warned for both purposes, a dangerous type only for saving); clean is always served, blocked
// never. Without either (what the commands pass until the user answers the warning), only clean
// attachments are served.
bool attachment_served(AttachmentRisk level, AttachmentPurpose purpose, bool acknowledged,
                       bool confirmed) noexcept;

// attachment_release under that gate: the path the open and save commands take. Every refusal
// and failure is not_found.
std::expected<ReleasedAttachment, proto::ErrorKind> attachment_fetch_by_level(
    const mail::Mailbox& mailbox, store::Store* store, std::string_view id_text,
    std::uint32_t index, AttachmentPurpose purpose, bool acknowledged, bool confirmed,
    const scan::rules::RuleState* rules = nullptr);

}  // namespace vantrel::api
