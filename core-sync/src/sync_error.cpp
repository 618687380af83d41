/*
 * Turns a sync error into text: a fixed name for its kind, followed for store failures by the
 * store's own message.
 */
#include "vantrel/sync/sync_error.hpp"

namespace vantrel::sync {

std::string_view sync_error_name(SyncError::Kind k) noexcept {
  switch (k) {
    case SyncError::Kind::Store:
      return "Store";
    case SyncError::Kind::Corrupt:
      return "Corrupt";
    case SyncError::Kind::DeviceMismatch:
      return "DeviceMismatch";
    case SyncError::Kind::BadSignature:
      return "BadSignature";
    case SyncError::Kind::FromFuture:
      return "FromFuture";
    case SyncError::Kind::Oversize:
      return "Oversize";
    case SyncError::Kind::SigningFailed:
      return "SigningFailed";
    case SyncError::Kind::NotLoaded:
      return "NotLoaded";
  }
  // Reached only by a value outside the cases above, such as one cast from an integer, so the
  // function still returns a valid view.
  return "Unknown";
}

std::string describe(const SyncError& e) {
  std::string out(sync_error_name(e.kind));
  if (e.kind == SyncError::Kind::Store) {
    out += ": ";
    out += store::store_error_message(e.store);
  }
  return out;
}

}  // namespace vantrel::sync
