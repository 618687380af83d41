#pragma once
// Messages written as standard Internet messages (MIME, CRLF line endings): the export of a
// stored message and the archive variant with extra headers of the caller's above all others.
// The MIME builder chooses transfer encodings, encoded words and the folding of text headers;
// header order, identifiers, the Date text and the boundaries are ours, so the bytes are the
// same on every machine but for the boundaries, which come from the current time.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/wire.hpp"

namespace vantrel::mail {

// A sender or recipient as the stored message knows it.
struct ExportParticipant {
  std::string handle;  // the user address on the service
  std::string name;    // display name, may be empty
  std::optional<std::string> email;
  friend bool operator==(const ExportParticipant&, const ExportParticipant&) = default;
};

struct ExportMessage {
  ExportParticipant from;
  std::vector<ExportParticipant> to;
  std::vector<ExportParticipant> cc;
  std::string subject;
  std::vector<proto::Id16> references;
  std::int64_t date = 0;  // Unix seconds
  std::optional<proto::Id16> in_reply_to;
};

// The stored message the export message is a view of, with the two flags the small reads use.
struct ExportRecord {
  ExportMessage message;
  bool summary_withheld = false;    // the message gives no sender summary
  bool implicit_recipient = false;  // it involves an address none of its participants carries
};

struct SenderSummary {
  std::string handle;
  std::string name;
  std::optional<std::string> email;
  std::int64_t date = 0;
  proto::Id16 id{};
  friend bool operator==(const SenderSummary&, const SenderSummary&) = default;
};

struct ExportBodies {
  std::string text;
  std::string html;
};

struct ExportAttachment {
  std::string file_name;
  std::string content_type;
  proto::Bytes data;
};

// A recipient of an archived message: the local part at the archive's domain, and a name.
struct ArchiveRecipient {
  std::string local;
  std::string name;
};

// What the archive writer reads of an archive item (owned by the caller).
struct ArchiveMessage {
  proto::Id16 id{};
  std::string_view sender_name;
  std::string_view sender_local;
  std::vector<ArchiveRecipient> to;
  std::vector<ArchiveRecipient> cc;
  std::string_view subject;
  std::string_view text;
  std::string_view html;
  std::vector<proto::Id16> references;
  std::vector<ExportAttachment> attachments;
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::int64_t date = 0;
  std::optional<proto::Id16> in_reply_to;
};

enum class ExportError : std::uint8_t {
  Invalid = 0,      // a negative date, or an extra header name other than letters, digits, '-'
  WriteFailed = 1,  // the builder gave no text
};

// The address handed to the builder: display name and mail address.
struct MessageAddress {
  std::string name;
  std::string address;
  friend bool operator==(const MessageAddress&, const MessageAddress&) = default;
};

// `email` when set, otherwise handle@domain; the name always. Control characters (U+0000 to
// U+001F, U+007F to U+009F) in the name and handle become spaces, and an explicit address that
// holds one is replaced by handle@domain, so no peer-supplied text can start a header line.
MessageAddress message_address(const ExportParticipant& participant, std::string_view domain);

// The message text of a stored message: Message-ID, From, Subject, Date, To, Cc, In-Reply-To,
// References in this order, then MIME-Version and the body (text/plain; text/html beside it in
// a multipart/alternative when set; attachments after it in a multipart/mixed). Date 0 is a
// message that had none (imported without one): it gets no Date header. message/* attachments
// go with CRLF lines and 7bit, 8bit or binary, the only encodings MIME allows them.
std::expected<std::string, ExportError> write_export_rfc822(
    const proto::Id16& id, const ExportMessage& message, const ExportBodies& bodies,
    const std::vector<ExportAttachment>& attachments, std::string_view domain);

// The archive variant: the extra headers first (names checked, control characters in values
// replaced by spaces), then the message as the export writer builds it.
std::expected<std::string, ExportError> write_rfc822(const ArchiveMessage& message,
                                                     std::string_view domain);

// True when `address` is the handle of the sender or of a recipient (byte for byte), else the
// record's implicit_recipient flag.
bool message_involves_address(const ExportRecord& record, std::string_view address);

// The sender, date and id for a quotation; none when the record withholds it.
std::optional<SenderSummary> message_sender_summary(const ExportRecord& record,
                                                    const proto::Id16& id);

}  // namespace vantrel::mail
