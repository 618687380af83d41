/*
 * Validates an appearance view by passing its mode through the shared preference check, with
 * InvalidSettings as the error.
 */
#include "vantrel/ipc/settings/sections.hpp"

#include "vantrel/ipc/shared_records.hpp"

namespace vantrel::ipc {

std::expected<void, proto::ErrorKind> check_appearance(const AppearanceView& a) {
  if (!proto::valid_pref(proto::AppearancePrefs{a.mode})) {
    return std::unexpected(proto::ErrorKind::InvalidSettings);
  }
  return {};
}

}  // namespace vantrel::ipc
