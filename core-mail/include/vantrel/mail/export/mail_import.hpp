#pragma once
// Messages read from files: one message's bytes turned into a mailbox entry with its content,
// and an mbox file split into its messages. The MIME parser does the decoding; ids are the
// first 16 bytes of BLAKE3 over normalised identifiers, so a message imported twice gets the
// same id, and imported_item_id keeps a deleted message from coming back under its old id.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/proto/mail/mail_item.hpp"
#include "vantrel/sync/sync_state.hpp"

namespace vantrel::mail {

inline constexpr std::size_t kImportMessageMaxBytes = 67108864;
inline constexpr std::size_t kImportAttachmentsMax = 256;
inline constexpr std::size_t kMboxMessagesMax = 1000000;

// One address of a From, To or Cc header as the parser decodes it.
struct ImportedAddress {
  std::optional<std::string> name;
  std::optional<std::string> address;
  friend bool operator==(const ImportedAddress&, const ImportedAddress&) = default;
};

struct ImportedAttachment {
  std::string content_type;
  proto::Bytes data;
  std::optional<std::string> file_name;
  friend bool operator==(const ImportedAttachment&, const ImportedAttachment&) = default;
};

struct ImportedContent {
  std::string subject;
  std::vector<ImportedAddress> to;
  std::vector<ImportedAddress> cc;
  std::string text;
  std::vector<ImportedAttachment> attachments;  // at most 256
  std::optional<std::string> html;              // sanitised; empty when the sanitiser refused it
  std::optional<ImportedAddress> from;
};

struct ImportedMessage {
  proto::MailItem item;
  ImportedContent content;
};

enum class ImportError : std::uint8_t {
  Unparsable = 0,  // the parser found no message
  TooLarge = 1,    // more than 64 MiB
};

struct MboxSplit {
  std::vector<std::string> messages;
  std::size_t skipped = 0;
};

// A 1,000,001st message: the split fails as a whole.
enum class MboxError : std::uint8_t { TooManyMessages = 0 };

// Trimmed, every leading '<' and trailing '>' removed, ASCII letters lower-cased.
std::optional<std::string> normalize_message_id(std::optional<std::string_view> text);

std::expected<ImportedMessage, ImportError> parse_imported_message(proto::ByteView bytes);

// The entries between the lines that begin with "From " (what stands before the first is no
// entry), each without the blank line that ends it and with one '>' taken from quoted From
// lines. An entry over 64 MiB, or one the parser cannot read (no header block), is skipped and
// counted; the entries after it are still taken.
std::expected<MboxSplit, MboxError> split_mbox(proto::ByteView bytes);

// A mailbox file read entry by entry with the rules of `split_mbox`, through the stream's own
// buffer: never more than the entry being read is held. `next` gives the next entry (From lines
// unquoted, without its separator line), Skipped for an entry over 64 MiB (dropped while it is
// read) or a read error (after which the reader ends), End after the last. Whether an entry
// parses is the caller's to find out.
class MboxReader {
 public:
  enum class Step : std::uint8_t { Entry, Skipped, End };
  explicit MboxReader(std::istream& in) : in_(in) {}
  Step next(std::string& entry);

 private:
  std::istream& in_;
  bool in_entry_ = false;  // the last line read was a From line: an entry follows
  bool ended_ = false;
};

// The id of a message whose identifier `id` is already held by a message of other bytes: the
// first 16 bytes of BLAKE3(id || BLAKE3(bytes)), the same for the same message on every import.
proto::Id16 imported_content_id(const proto::Id16& id, proto::ByteView bytes);

// `id` unchanged unless the sync log holds it as a deleted map; then the first of
// BLAKE3(id || counter) for counter 1, 2, ... (8 bytes big-endian), cut to 16 bytes, that is not.
proto::Id16 imported_item_id(const sync::SyncState& state, const proto::Id16& id);

}  // namespace vantrel::mail
