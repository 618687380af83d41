#pragma once
// Small secrets of the program in the desktop's credential store (the Secret Service on the
// session bus), with an in-memory store of the same rules where none answers.
//
// Entry names are 1 to 128 bytes of ASCII letters, digits, '-', '.', ':' and '_'; secrets are at
// most 2,560 bytes. Both rules are checked before any store is touched, so a refused name or
// secret leaves the stored entry as it was.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/platform/platform_key_error.hpp"

namespace vantrel::platform {

inline constexpr std::string_view kCredentialService = "vantrel";
inline constexpr std::size_t kMaxEntryNameLength = 128;
inline constexpr std::size_t kMaxSecretLength = 2560;

// "credential store locked or unavailable", the text of a store that cannot be reached now.
inline constexpr char kCredentialStoreUnavailable[] = "credential store locked or unavailable";

// InvalidName unless `name` follows the entry-name rule.
PlatformResult<void> check_entry_name(std::string_view name) noexcept;

// The store interface. Every operation may be called from any thread.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret stored under `name`, or none when there is no such entry.
  virtual PlatformResult<std::optional<crypto::SecretBytes>> get(std::string_view name) = 0;
  // Stores `secret` under `name`, replacing an earlier value.
  virtual PlatformResult<void> set(std::string_view name, std::span<const std::uint8_t> secret) = 0;
  // Removes the entry; an absent entry counts as removed.
  virtual PlatformResult<void> remove(std::string_view name) = 0;
};

struct CredentialStoreHandle {
  std::shared_ptr<CredentialStore> store;
  bool persistent = false;  // true for the desktop's store, false for the in-memory one
};

// A new, empty store whose entries last as long as the process.
std::shared_ptr<CredentialStore> new_memory_credential_store();

// The Secret Service store for `service`, or Unavailable when no session bus is named in the
// environment or the service does not answer within the call deadline. The bus is never
// auto-launched and no call ever asks the user to unlock anything.
PlatformResult<std::shared_ptr<CredentialStore>> open_secret_service_store(
    std::string_view service);

// The Secret Service store when it answers (persistent), else a new in-memory store.
CredentialStoreHandle open_credential_store(std::string_view service);

}  // namespace vantrel::platform
