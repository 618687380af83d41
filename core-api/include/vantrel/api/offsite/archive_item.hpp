#pragma once
// What the offsite backup writes for one message: an .eml file (three archive header lines, then
// the message as an Internet message), an optional JSON sidecar describing it, the content hash
// stored with the copy record, and the upload path and body of each, sealed to the
// organisation's archive key when the plan asks for it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/offsite/path_template.hpp"
#include "vantrel/crypto/org/offsite_copy.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::api::offsite {

// Why one message's copy failed, as the copy records and the status keep it.
enum class OffsiteOutcome : std::uint8_t {
  Unreachable,
  Busy,
  Auth,
  CredentialsMissing,
  Rejected,
  TooLarge,
  Malformed,
  ContentUnavailable,
  EncryptionUnavailable,
};
// "unreachable", "busy", "auth", "credentials_missing", "rejected", "too_large", "malformed",
// "content_unavailable", "encryption_unavailable".
std::string_view offsite_outcome_text(OffsiteOutcome outcome) noexcept;

// The domain of the message identifiers and addresses of the archived messages: a name under the
// reserved top-level domain "invalid", since the service's addresses are no mail addresses.
inline constexpr std::string_view kArchiveDomain = "archive.vantrel.invalid";

// A sender or recipient: name and user address text.
struct ArchiveParty {
  std::string name;
  std::string user_id;
};

struct ArchiveAttachment {
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
  std::optional<proto::Bytes> content;  // none: not requested, or not available
};

// One message as the archive item reads it: the mailbox entry's facts and its content.
struct ArchiveSource {
  proto::Id16 item_id{};
  proto::Id16 thread_id{};
  std::uint64_t date = 0;  // Unix seconds
  bool sent = false;
  std::string folder;               // the folder's display name
  std::vector<std::string> labels;  // the known labels' names, in label-id order
  ArchiveParty from;
  std::vector<ArchiveParty> to;
  std::vector<ArchiveParty> cc;
  std::string subject;
  std::string text;
  std::string html;  // empty when none
  std::vector<ArchiveAttachment> attachments;
};

struct ArchiveItem {
  std::string directory;  // may be empty
  std::string file_name;  // "YYYYMMDDTHHMMSSZ_" + 32 hex digits + ".eml"
  std::string eml;
  std::optional<std::string> sidecar;  // its name: the file name with ".json" for ".eml"
  proto::Digest32 content_hash{};
};

// "20240302T070509Z_" + the id in lower-case hex + ".eml" for 2024-03-02 07:05:09 UTC.
std::string archive_file_name(std::uint64_t date, const proto::Id16& item_id);
std::string archive_sidecar_name(std::string_view eml_name);

// BLAKE3 over the length-prefixed fields: "offsite-copy-v1", the id, the date, the direction, the
// parties, the subject, both bodies, and each attachment's name, type, size and content hash
// ("-" when the content is not in the item). The buffer is wiped. Attachment contents count only
// when `with_attachments`.
proto::Digest32 archive_content_hash(const ArchiveSource& source, bool with_attachments);

// The pretty-printed sidecar (two blanks an indentation level).
std::string archive_item_meta(const ArchiveSource& source, std::string_view owner,
                              bool with_attachments, const proto::Digest32& content_hash,
                              std::string_view eml_name);

// The item: the attachments whose content is given are embedded when `with_attachments`, the
// others counted in "X-Archive-Omitted-Attachments"; Malformed when the message cannot be
// written.
std::expected<ArchiveItem, OffsiteOutcome> archive_item_eml(const ArchiveSource& source,
                                                            std::string_view owner,
                                                            const PathTemplate& path_template,
                                                            bool with_attachments,
                                                            bool with_sidecar);

// The archive key and time a sealed body is made for.
struct ArchiveSeal {
  proto::Digest32 source_id{};  // the archive node
  crypto::OffsiteRecipientKey key;
  std::uint64_t sealed_at = 0;
};

struct ArchiveUpload {
  std::string path;  // the directory, "/" and the name (the name alone without a directory)
  proto::Bytes body;
};

// One body's path and bytes: sealed under `seal` when given (the name then ends in ".sealed"),
// EncryptionUnavailable when it cannot be sealed.
std::expected<ArchiveUpload, OffsiteOutcome> archive_upload(std::string_view directory,
                                                            std::string_view name,
                                                            proto::ByteView body,
                                                            const ArchiveSeal* seal);

}  // namespace vantrel::api::offsite
