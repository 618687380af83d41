/*
 * Guards shared by chip key code: checking a key's name and deleting a key through its owning
 * pointer.
 */
#include "vantrel/platform/secure_chip.hpp"

#include <algorithm>

namespace vantrel::platform {

PlatformResult<void> delete_chip_key(std::unique_ptr<ChipKey> key) {
  if (!key) return platform_fail(PlatformKeyError::Kind::NotFound);
  return key->delete_stored();
}

// The allowed characters leave out '/' and '.', so a name cannot point outside the folder it is
// later joined to.
PlatformResult<void> check_key_name(std::string_view key_name) noexcept {
  const bool ok = !key_name.empty() && key_name.size() <= kMaxKeyNameLength &&
                  std::all_of(key_name.begin(), key_name.end(), [](char c) {
                    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_';
                  });
  if (!ok) return platform_fail(PlatformKeyError::Kind::InvalidName);
  return {};
}

}  // namespace vantrel::platform
