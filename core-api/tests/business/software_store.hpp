#pragma once
// An account key store of software P-256 keys by name, for the organisation tests that need an
// administrator device without a chip; `forget` loses every key, as a replaced device would.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/platform/secure_chip.hpp"
#include "vantrel/platform/software/software_key.hpp"

namespace vantrel::api::business {

class SoftwareStore final : public platform::SecureChip {
 public:
  std::string_view name() const noexcept override { return "software"; }
  bool available() override { return true; }
  platform::PlatformResult<std::unique_ptr<platform::ChipKey>> create_key(
      std::string_view key_name) override {
    auto key = platform::generate_software_key();
    if (!key) return platform::platform_fail(key.error());
    keys_.emplace(std::string(key_name), (*key)->secret());
    return std::unique_ptr<platform::ChipKey>(std::move(*key));
  }
  platform::PlatformResult<std::unique_ptr<platform::ChipKey>> open_key(
      std::string_view key_name) override {
    const auto it = keys_.find(std::string(key_name));
    if (it == keys_.end())
      return platform::platform_fail(platform::PlatformKeyError::Kind::NotFound);
    auto key = platform::software_key_from_secret(it->second.view());
    if (!key) return platform::platform_fail(key.error());
    return std::unique_ptr<platform::ChipKey>(std::move(*key));
  }
  void forget() { keys_.clear(); }

 private:
  std::map<std::string, crypto::Key32> keys_;
};

}  // namespace vantrel::api::business
