/*
 * Turns a DeliveryError into a fixed name and into the coarser proto::ErrorKind.
 */
#include "vantrel/mail/delivery/delivery_error.hpp"

#include <array>

namespace vantrel::mail {

std::string_view delivery_error_name(const DeliveryError& e) noexcept {
  // Indexed by the variant's position, so the order must follow the alternatives of e.value; a new
  // alternative needs a name here or the lookup runs past the array.
  static constexpr std::array<std::string_view, 21> kNames{
      "NotAContact", "NoDevice",         "Refused",    "BadReceipt",   "UnexpectedFrame",
      "Timeout",     "StreamEnded",      "TaskFailed", "CryptoFault",  "SessionStart",
      "MailError",   "Storage",          "Codec",      "CryptoFailed", "AttachmentStore",
      "Transport",   "SearchIndexError", "SyncCodec",  "Policy",       "Sponsor",
      "NotBefore"};
  return kNames[e.value.index()];
}

proto::ErrorKind delivery_error_kind(const DeliveryError& e) noexcept {
  using proto::ErrorKind;
  switch (e.number()) {
    case 0:
      return ErrorKind::NotAContact;
    case 1:
    case 5:
    case 6:
    case 15:
      return ErrorKind::ServerUnreachable;
    case 10:
    case 11:
    case 16:
      return ErrorKind::StorageFailed;
    case 18: {
      // The pointer is used without a test, which relies on number 18 belonging to Policy. Codes 3
      // and 4 give ArchivePaused, another code PolicyRestricted.
      const auto code = e.get<delivery_error::Policy>()->code;
      return code == 3 || code == 4 ? ErrorKind::ArchivePaused : ErrorKind::PolicyRestricted;
    }
    case 19:
      return ErrorKind::SponsorRestricted;
    // Numbers without a case, including ones added later, are reported as Internal.
    default:
      return ErrorKind::Internal;
  }
}

}  // namespace vantrel::mail
