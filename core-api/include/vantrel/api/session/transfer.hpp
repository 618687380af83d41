#pragma once
// One stored message loaded for a transfer (export, reply, forward), whatever its source: a
// received message's record (from this device or fetched from an own device), the local sent
// copy of an own message, or the bytes of an imported message exactly as they were read. Its
// attachments gathered one after another, the message rebuilt as an Internet message, and the
// two small views that quoting and forwarding take from it. Nothing here writes: what the store
// jobs and the fetches record is theirs, and a failed load leaves nothing behind.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vantrel/api/records/folder_jobs.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/ipc/mail/print_labels.hpp"
#include "vantrel/mail/export/mail_import.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/mail/mail_item.hpp"
#include "vantrel/proto/mail/message_content.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api {

struct Session;

namespace loaded {
// A received message (or a sent one whose copy only another own device has).
struct Delivered {
  proto::MessageRecord record;
};
// The local sent copy of an own message.
struct SentCopy {
  proto::MessageRecord record;
};
// An imported message: its bytes as they were read, and their parsed form.
struct Imported {
  crypto::SecretBytes bytes;
  mail::ImportedMessage parsed;
};
}  // namespace loaded
using LoadedMessage = std::variant<loaded::Delivered, loaded::SentCopy, loaded::Imported>;

// One attachment as loaded for a transfer; no content when it could not be had.
struct AttachmentContent {
  std::string name;
  std::string media_type;
  std::optional<crypto::SecretBytes> content;
};

// A sender or recipient as quoting and the exports show it.
struct TransferParty {
  std::string address;
  std::string name;
  friend bool operator==(const TransferParty&, const TransferParty&) = default;
};

struct QuotedMessage {
  std::string from_address;
  std::string from_name;
  std::vector<TransferParty> to;
  std::vector<TransferParty> cc;
  std::string subject;
  std::string html;
  std::string text;
  proto::Id16 id{};
  bool outgoing = false;
  bool hide_if_forwarded = false;
};

// What a forward draft records of its source.
struct ForwardReference {
  std::string sender_address;
  std::string sender_name;
  std::optional<std::string> sender_email;
  std::uint64_t date = 0;  // Unix seconds
  proto::Id16 id{};
  friend bool operator==(const ForwardReference&, const ForwardReference&) = default;
};

// The one domain of rebuilt messages' identifiers and of addresses that have no mail address of
// their own: under the reserved top-level domain "invalid", so that they never resolve.
std::string export_fallback_domain();

// The item's message by its origin: received mail through the engine's fetch (the store, then
// the own devices); sent mail from its local copy, else as received mail; imported mail from its
// stored bytes, parsed. Drafts, unknown ids and content no device has answer not_found; stored
// bytes that do not parse storage_failed; a store job's or fetch's failure its own kind.
rt::awaitable<std::expected<LoadedMessage, proto::ErrorKind>> transfer_load_messages(
    std::shared_ptr<Session> session, proto::Id16 id);

// One entry per attachment, in order; an attachment that cannot be fetched (or fails) is an
// entry without content. Imported attachments are copied from the parsed form. Never fails.
rt::awaitable<std::vector<AttachmentContent>> message_attachments_fetch(
    std::shared_ptr<Session> session, proto::Id16 id, const LoadedMessage& message);

// The message as Internet message bytes: an imported message's bytes unchanged, every other one
// rebuilt by the export writer with the attachments that could be fetched (internal when the
// writer refuses it).
rt::awaitable<std::expected<crypto::SecretBytes, proto::ErrorKind>> message_full_load(
    std::shared_ptr<Session> session, proto::Id16 id, const LoadedMessage& message);

QuotedMessage quoted_message_of(const LoadedMessage& message, const proto::Id16& id);
// None for a sender who asked not to be named when forwarded, and for imported mail.
std::optional<ForwardReference> forward_reference_of(const LoadedMessage& message,
                                                     const proto::Id16& id);
// The record of a delivered or sent message; none for imported mail.
const proto::MessageRecord* stored_message_parts(const LoadedMessage& message) noexcept;
// The message's date in Unix seconds: the content's time, or the parsed date of an import.
std::uint64_t loaded_message_date(const LoadedMessage& message) noexcept;

// ---- exports ---------------------------------------------------------------------------------

// An export made in memory: its suggested file name, its bytes (wiped when released) and its
// media type. Nothing is written to the store or to disk.
struct ExportedFile {
  std::string name;
  std::string bytes;
  std::string media_type;
  ExportedFile() = default;
  ExportedFile(std::string n, std::string b, std::string m)
      : name(std::move(n)), bytes(std::move(b)), media_type(std::move(m)) {}
  ExportedFile(ExportedFile&&) noexcept = default;
  ExportedFile& operator=(ExportedFile&&) noexcept;
  ExportedFile(const ExportedFile&) = delete;
  ExportedFile& operator=(const ExportedFile&) = delete;
  ~ExportedFile();
};

inline constexpr std::size_t kMboxMaxBytes = 536'870'912;

// policy_restricted when the organisation's policy keeps mail in the app: every export below is
// refused while export is off, and the PDF (the printable form of a conversation, and the file
// printing goes through) also while printing is off; none otherwise. Each export checks it
// before anything is read.
std::optional<proto::ErrorKind> export_refusal(Session& session, bool printable);

// One message as "message/rfc822", named after its subject ("message.eml" by default). The id is
// 32 hexadecimal digits; any other text answers not_found; the load's kinds pass unchanged.
rt::awaitable<std::expected<ExportedFile, proto::ErrorKind>> export_message_eml(
    std::shared_ptr<Session> session, std::string id);

// Every message of the folder (a folder key: "inbox", "folder:7", ...) by date, then id, as one
// "application/mbox" file named after the key. A message that cannot be loaded is left out; one
// that cannot be rebuilt fails the export with its kind; a file that would pass `max_bytes`
// (counting the messages as loaded, not their separators and quoting) answers
// content_too_large. A key that names no folder answers not_found. Each message's bytes are
// wiped once appended, and the partial file on every failure.
rt::awaitable<std::expected<ExportedFile, proto::ErrorKind>> export_folder_mbox(
    std::shared_ptr<Session> session, std::string folder, std::size_t max_bytes = kMboxMaxBytes);

// All mail as one ZIP of mbox files. `export_all_plan` checks the list (1 to 1,000 pairs of a
// folder key and a display name, else invalid_setting) and resolves every folder (one that does
// not resolve: not_found) before anything is asked or written; the entry names are the folders'
// unique mbox names. `export_all_write` streams the plan into `path`: a temporary file beside it
// takes one member per folder, each message loaded and converted to its mbox entry while the one
// before it is deflated and written (a queue of at most 8 entries), and only the finished
// archive is renamed over `path`; any
// failure removes the temporary file and leaves `path` as it was. A message that cannot be
// loaded is counted in `missing`.
struct ExportAllCounts {
  std::uint64_t folders = 0;
  std::uint64_t messages = 0;
  std::uint64_t missing = 0;
};
inline constexpr std::size_t kExportAllFoldersMax = 1000;
rt::awaitable<std::expected<std::vector<records::FolderExport>, proto::ErrorKind>> export_all_plan(
    std::shared_ptr<Session> session, std::vector<std::pair<std::string, std::string>> folders);
rt::awaitable<std::expected<ExportAllCounts, proto::ErrorKind>> export_all_write(
    std::shared_ptr<Session> session, std::vector<records::FolderExport> plan, std::string path);

// The conversation of `id` as one "application/pdf" file named after its first non-empty subject
// ("conversation.pdf" by default). Captions over 64 bytes answer invalid_settings before
// anything is read; an id that is not one, or names no conversation, not_found; a message that
// cannot be loaded is left out.
rt::awaitable<std::expected<ExportedFile, proto::ErrorKind>> export_conversation_pdf(
    std::shared_ptr<Session> session, ipc::PrintLabels labels, std::string id);

// ---- import ----------------------------------------------------------------------------------

// One message to import: its bytes as read from the file and their parsed form.
struct ImportItem {
  crypto::SecretBytes bytes;
  mail::ImportedMessage parsed;
};
// The import item of one message's bytes; none for bytes over 64 MiB or that do not parse (the
// caller counts them as skipped).
std::optional<ImportItem> import_item_of(proto::ByteView bytes);

// The messages of one upload: the bytes as one message, or as a mailbox file split at its
// "From " lines (one '>' taken from quoted From lines). A message that does not parse is counted
// in `skipped` (an unparsed message as a whole upload counts 1) and its split copy is wiped; none
// for a mailbox of more than 1,000,000 messages.
struct ImportUpload {
  std::vector<ImportItem> items;
  std::uint64_t skipped = 0;
};
std::optional<ImportUpload> import_upload_of(bool mbox, proto::ByteView bytes);

// Saturating at the largest u32.
struct ImportCounts {
  std::uint32_t imported = 0;
  std::uint32_t duplicates = 0;
  std::uint32_t skipped = 0;
  friend bool operator==(const ImportCounts&, const ImportCounts&) = default;
};

inline constexpr std::size_t kImportBatch = 200;

// Stores the items in batches of 200, in order. Each batch is one store job: the new mailbox
// items (an id already in the mailbox, also one earlier in this import, is a duplicate; an id
// the sync log holds as deleted gets a fresh one, `imported_item_id`) and their kept bytes are
// written in one transaction, so no message is ever stored without its content; then the engine
// takes the commit's removals, and with a session index the new ids go to the index's writer as
// every stored message's do (`mail::index_stored_messages`; a failure it reports, such as a
// closed index, is logged as "import_index_failed" and the import goes on: the ids stay pending
// for the index's next write). A target folder replaces every item's own. A failed batch ends the
// import with its kind; earlier batches stay. "mail_imported" with the count is logged at the end.
rt::awaitable<std::expected<ImportCounts, proto::ErrorKind>> import_mail(
    std::shared_ptr<Session> session, std::vector<ImportItem> items,
    std::optional<proto::FolderRef> target, std::uint64_t skipped);

// ---- files picked for import ----------------------------------------------------------------

inline constexpr std::size_t kImportFileMaxBytes = std::size_t{256} << 20;
inline constexpr std::size_t kImportFeedBatch = 200;

namespace import_feed {
// A chosen file could not be read at all.
struct FileFailed {};
// The messages that follow come from this mailbox file: its stem, or "Imported" when the stem
// is empty or not UTF-8.
struct FolderStart {
  std::string name;
};
// Up to 200 messages of one file, and how many of that file were skipped while they were read.
struct Batch {
  std::vector<crypto::SecretBytes> messages;
  std::uint64_t skipped = 0;
};
}  // namespace import_feed
using ImportFeedItem =
    std::variant<import_feed::FileFailed, import_feed::FolderStart, import_feed::Batch>;
struct ParsedBatch {
  std::vector<ImportItem> items;
  std::uint64_t skipped = 0;
};
using ParsedFeedItem = std::variant<import_feed::FileFailed, import_feed::FolderStart, ParsedBatch>;

// Reads the chosen files one after another, in order. A file's kind is its extension (ASCII
// case ignored: "eml" a message, "mbox" or "mbx" a mailbox), else its first five bytes ("From "
// a mailbox, anything else, a file too short or one that does not open, a message). A message
// file is measured first (over 256 MiB, or unreadable: FileFailed) and then read whole; a
// mailbox file is opened (FileFailed when it does not), announced by FolderStart, and read
// through an 8,192-byte buffer entry by entry, never holding more than the entry and the batch:
// batches of 200, the last (even an empty one) at the file's end. Used by one caller at a time
// (the blocking jobs that call `next` follow one another).
class ImportFileReader {
 public:
  explicit ImportFileReader(std::vector<std::string> paths);
  ~ImportFileReader();
  ImportFileReader(const ImportFileReader&) = delete;
  ImportFileReader& operator=(const ImportFileReader&) = delete;
  // The next item; none once every file was read.
  std::optional<ImportFeedItem> next();
  // The same with a batch's messages parsed, each as `import_item_of` takes it (its bytes moved
  // into the item, not copied); one that does not parse is wiped and counted in `skipped`.
  std::optional<ParsedFeedItem> next_parsed();

 private:
  struct Open;
  std::vector<std::string> paths_;
  std::size_t at_ = 0;
  std::unique_ptr<Open> open_;
};

// The reader's `next_parsed` on the blocking pool as a task of its own, so that the next item is
// read and parsed while the batch before it is stored; start one only once the one before it
// has ended. `import_read_done` waits for it: internal when the job could not run.
using ImportRead = std::expected<std::optional<ParsedFeedItem>, proto::ErrorKind>;
rt::TaskHandle<ImportRead> start_import_read(std::shared_ptr<ImportFileReader> reader);
rt::awaitable<ImportRead> import_read_done(rt::TaskHandle<ImportRead>& read);

// The top-level folder for a mailbox file's messages: one whose name equals `name` ignoring
// ASCII case, else a new one (reaching the other devices as every new folder does); its key
// "folder:N". The tree's refusals pass as their kinds (invalid_name).
rt::awaitable<std::expected<std::string, proto::ErrorKind>> import_folder(
    std::shared_ptr<Session> session, std::string name);
// The destination a folder key names for imported mail: not_found for a key that names no
// folder, invalid_setting for the drafts and the outbox.
rt::awaitable<std::expected<proto::FolderRef, proto::ErrorKind>> import_destination(
    std::shared_ptr<Session> session, std::string key);

// ---- quick reply -----------------------------------------------------------------------------

struct QuoteText;
enum class ReplyKind : std::uint8_t;

struct QuickReplyResult {
  std::string draft_id;  // 32 lower-case hexadecimal digits
  std::uint32_t left_out = 0;
  std::uint32_t attachments_missing = 0;  // forwards only
  friend bool operator==(const QuickReplyResult&, const QuickReplyResult&) = default;
};

// One stored message made into a new draft: a reply, a reply to all, a forward with the message
// quoted and its attachments copied, or a forward with the message attached as an .eml file.
// What a forward carries is gathered first; the draft and its attachments are then made in one
// step of the compose frame (the signatures resolved, the own-state lock held until the drafts
// are persisted, then the drafts and groups pushed to the other own devices), so a failure
// before it leaves nothing. A quoted body over the draft limit falls back to the header alone.
// A forward's missing or refused attachment is counted, not failed; the attached message of a
// forward as an attachment must go in. The forward record is written last. A text over 512
// bytes answers invalid_settings, an id that is not one not_found, a forward-as-attachment of a
// sender who asked not to be named forward_hidden; the load's and the draft store's kinds pass
// unchanged.
rt::awaitable<std::expected<QuickReplyResult, proto::ErrorKind>> quick_reply(
    std::shared_ptr<Session> session, std::string id, ReplyKind kind, QuoteText texts);

}  // namespace vantrel::api
