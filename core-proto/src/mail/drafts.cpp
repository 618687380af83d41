/*
 * Converts drafts, forwards and import states to and from versioned bytes. Synced drafts alone
 * have a size limit and are written by hand, so that an oversized one can be replaced by a short
 * marker.
 */
#include "vantrel/proto/mail/drafts.hpp"

namespace vantrel::proto {

namespace {

// The marker's two bytes: version 0, variant 1.
constexpr std::uint8_t kTooLargeIndex = 1;

}  // namespace

std::expected<Bytes, ProtoError> encode_app_draft(const AppDraft& draft) {
  return encode_versioned(draft);
}

std::expected<AppDraft, ProtoError> decode_app_draft(ByteView row) {
  return decode_versioned<AppDraft>(row);
}

// Too large a draft is no error: the caller gets the two marker bytes as a successful result, and
// the draft's content is not in them.
std::expected<Bytes, ErrorKind> encode_synced_draft(const SyncedDraftBody& draft) {
  SizeSink size;
  // The variant index is measured along with the draft; a 100-byte draft gives 101, and 102 with
  // the version byte.
  if (!put_varint(size, std::uint32_t{0}) || !encode_value(size, draft)) {
    return std::unexpected(ErrorKind::Internal);
  }
  // The version byte, then the variant index 0.
  if (1 + size.size() > kSyncedDraftMaxLen) return Bytes{0x00, kTooLargeIndex};
  Bytes out;
  out.reserve(1 + size.size());
  out.push_back(0x00);
  // A varint of 0 is this single byte, matching what the size pass counted.
  out.push_back(0x00);
  if (!encode_into(out, draft)) return std::unexpected(ErrorKind::Internal);
  return out;
}

std::expected<SyncedDraft, ProtoError> decode_synced_draft(ByteView value) {
  return decode_versioned<SyncedDraft>(value);
}

std::expected<Bytes, ProtoError> encode_forward(const ForwardRecord& record) {
  return encode_versioned(record);
}

std::expected<ForwardRecord, ProtoError> decode_forward(ByteView row) {
  return decode_versioned<ForwardRecord>(row);
}

std::expected<Bytes, ProtoError> encode_import_state(const ImportRecord& record) {
  return encode_versioned(record);
}

std::expected<ImportRecord, ProtoError> decode_import_state(ByteView row) {
  return decode_versioned<ImportRecord>(row);
}

}  // namespace vantrel::proto
