#include "vantrel/platform/credentials/credential_store.hpp"

#include <algorithm>
#include <map>
#include <mutex>

namespace vantrel::platform {

PlatformResult<void> check_entry_name(std::string_view name) noexcept {
  const bool ok = !name.empty() && name.size() <= kMaxEntryNameLength &&
                  std::all_of(name.begin(), name.end(), [](char c) {
                    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
                  });
  if (!ok) return platform_fail(PlatformKeyError::Kind::InvalidName);
  return {};
}

namespace {

class MemoryCredentialStore final : public CredentialStore {
 public:
  PlatformResult<std::optional<crypto::SecretBytes>> get(std::string_view name) override {
    if (auto ok = check_entry_name(name); !ok) return std::unexpected(ok.error());
    std::lock_guard lock(mutex_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return std::optional<crypto::SecretBytes>{};
    return std::optional<crypto::SecretBytes>(it->second);
  }

  PlatformResult<void> set(std::string_view name, std::span<const std::uint8_t> secret) override {
    if (auto ok = check_entry_name(name); !ok) return ok;
    if (secret.size() > kMaxSecretLength)
      return platform_fail(PlatformKeyError::malformed("secret too long"));
    crypto::SecretBytes value = crypto::to_secret_bytes(secret);
    std::lock_guard lock(mutex_);
    auto it = entries_.find(name);
    // The replaced buffer wipes itself as it is released.
    if (it != entries_.end()) {
      it->second = std::move(value);
    } else {
      entries_.emplace(std::string(name), std::move(value));
    }
    return {};
  }

  PlatformResult<void> remove(std::string_view name) override {
    if (auto ok = check_entry_name(name); !ok) return ok;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(name);
    if (it != entries_.end()) entries_.erase(it);
    return {};
  }

 private:
  std::mutex mutex_;
  std::map<std::string, crypto::SecretBytes, std::less<>> entries_;
};

}  // namespace

std::shared_ptr<CredentialStore> new_memory_credential_store() {
  return std::make_shared<MemoryCredentialStore>();
}

CredentialStoreHandle open_credential_store(std::string_view service) {
  if (auto store = open_secret_service_store(service)) return {std::move(*store), true};
  return {new_memory_credential_store(), false};
}

}  // namespace vantrel::platform
