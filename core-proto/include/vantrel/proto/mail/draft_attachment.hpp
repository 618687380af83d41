#pragma once
// The attachment entries of drafts: `DraftAttachment`, an entry of a stored draft, and
// `SyncedDraftAttachment`, an entry of the draft that the own-state sync sends to the user's
// other devices. Neither carries a version or bound of its own; the enclosing draft record reads
// the list's count and hands it to the list readers below, and applies its own limits.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

struct DraftAttachment {
  std::uint32_t id = 0;  // the attachment's number within the draft ("id" in the draft view)
  std::string name;
  std::string mime;
  bool inline_ = false;  // "inline" in the draft view
  std::uint64_t size = 0;
  std::vector<Id16> blob_ids;  // kept with the attachment, not shown
  VANTREL_FIELDS(id, name, mime, inline_, size, blob_ids)
  friend bool operator==(const DraftAttachment&, const DraftAttachment&) = default;
};

struct SyncedDraftAttachment {
  std::uint32_t id = 0;
  std::string name;
  std::string mime;
  bool inline_ = false;
  Bytes data;
  VANTREL_FIELDS(id, name, mime, inline_, data)
  friend bool operator==(const SyncedDraftAttachment&, const SyncedDraftAttachment&) = default;
};

// The entries of a list whose varint count the caller has read. Room is reserved for at most
// 1 MiB of entries, and only when the input left could hold the count; a count the input cannot
// satisfy fails with UnexpectedEnd and frees what was read.
inline std::expected<std::vector<DraftAttachment>, WireErrorKind> read_draft_attachments(
    Reader& r, std::uint64_t count) {
  return decode_entry_list<DraftAttachment>(r, count);
}
inline std::expected<std::vector<SyncedDraftAttachment>, WireErrorKind>
read_synced_draft_attachments(Reader& r, std::uint64_t count) {
  return decode_entry_list<SyncedDraftAttachment>(r, count);
}
// A list of 16-byte ids whose count the caller has read (at most 65,536 reserved ahead).
inline std::expected<std::vector<Id16>, WireErrorKind> read_id_list(Reader& r,
                                                                    std::uint64_t count) {
  return decode_entry_list<Id16>(r, count);
}

}  // namespace vantrel::proto
