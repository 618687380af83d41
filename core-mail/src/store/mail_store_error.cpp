/*
 * Turns a mail store error into readable text. One function maps the error kind to a fixed name;
 * the other starts from that name and appends the detail field that belongs to the kind, so a kind
 * without a detail yields the bare name.
 */
#include "vantrel/mail/store/mail_store_error.hpp"

#include <array>

namespace vantrel::mail {

std::string_view mail_store_error_name(MailStoreError::Kind k) noexcept {
  // Indexed by the numeric value of the kind, so the order must follow the enumerators; a new kind
  // needs its name at the matching position and a larger array size.
  static constexpr std::array<std::string_view, 15> kNames{"Store",
                                                           "NotAvailable",
                                                           "InvalidMessage",
                                                           "NoEnvelope",
                                                           "Io",
                                                           "Codec",
                                                           "Digest",
                                                           "ChunkMismatch",
                                                           "AttachmentTooLarge",
                                                           "MalformedChunkList",
                                                           "BadContentKey",
                                                           "StoredChunkDiffers",
                                                           "UnknownChunk",
                                                           "ChunkDecryptFailed",
                                                           "RecordDecode"};
  const auto i = static_cast<std::size_t>(k);
  // A value past the table gives "Unknown" instead of an out-of-range read: 14 is "RecordDecode",
  // 15 is "Unknown".
  return i < kNames.size() ? kNames[i] : "Unknown";
}

std::string describe(const MailStoreError& e) {
  std::string out(mail_store_error_name(e.kind));
  switch (e.kind) {
    case MailStoreError::Kind::Store:
      out.append(": ").append(store::store_error_message(e.store));
      break;
    case MailStoreError::Kind::Codec:
    case MailStoreError::Kind::RecordDecode:
      out.append(": ").append(proto::describe(e.record));
      break;
    case MailStoreError::Kind::Digest:
      out.append(": wire code ").append(std::to_string(static_cast<unsigned>(e.wire)));
      break;
    case MailStoreError::Kind::Io:
      // With text "open" and code 2 this reads "Io: open (errno 2)".
      out.append(": ").append(e.text).append(" (errno ").append(std::to_string(e.code)).append(")");
      break;
    default:
      break;
  }
  return out;
}

}  // namespace vantrel::mail
