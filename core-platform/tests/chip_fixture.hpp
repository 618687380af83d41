/*
 * Gives tests a temporary folder that is removed with its object, and an in-memory chip whose map
 * from name to secret is the only lasting state. Creating a key stores its secret, and both
 * creating and opening then build a fresh handle from the stored secret, so handles to one name
 * share one key. A handle refers back to its chip for the hardware flag and for deletion, so the
 * chip must outlive it.
 */
#pragma once
// Shared test pieces: a scratch folder, and a chip that hands out software keys (optionally
// claiming to be hardware), keeping its keys in memory by name.

#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "vantrel/platform/secure_chip.hpp"
#include "vantrel/platform/software/software_key.hpp"

namespace vantrel::platform::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    // The process id and a random number keep test programs that run at the same time out of each
    // other's folders.
    path_ = std::filesystem::temp_directory_path() /
            ("vantrel-platform-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    // The error_code overload reports a failed removal without throwing, which would end the
    // program from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class MemoryChip final : public SecureChip {
 public:
  explicit MemoryChip(bool hardware) : hardware_(hardware) {}

  std::string_view name() const noexcept override { return "memory"; }
  bool available() override { return usable; }
  PlatformResult<std::unique_ptr<ChipKey>> create_key(std::string_view key_name) override {
    // Counted before any check, so refused attempts count as well.
    ++calls;
    if (auto r = check_key_name(key_name); !r) return platform_fail(r.error());
    if (keys_.count(std::string(key_name)) != 0)
      return platform_fail(PlatformKeyError::Kind::AlreadyExists);
    auto key = generate_software_key();
    if (!key) return platform_fail(key.error());
    // Only the secret is kept, so dropping the returned handle leaves the key in place to be
    // opened again.
    keys_.emplace(std::string(key_name), (*key)->secret());
    return make(std::string(key_name));
  }
  PlatformResult<std::unique_ptr<ChipKey>> open_key(std::string_view key_name) override {
    ++calls;
    if (keys_.count(std::string(key_name)) == 0)
      return platform_fail(PlatformKeyError::Kind::NotFound);
    return make(std::string(key_name));
  }

  bool has(const std::string& key_name) const { return keys_.count(key_name) != 0; }
  std::size_t size() const { return keys_.size(); }

  // Only available() looks at this; creating and opening keys still work when it is false.
  bool usable = true;
  int calls = 0;

 private:
  class Key final : public ChipKey {
   public:
    Key(MemoryChip& chip, std::string name, std::unique_ptr<SoftwareChipKey> inner)
        : chip_(chip), name_(std::move(name)), inner_(std::move(inner)) {}
    const P256Point& public_key() const noexcept override { return inner_->public_key(); }
    PlatformResult<crypto::SharedSecret32> agree(ByteView peer) override {
      return inner_->agree(peer);
    }
    bool is_hardware_backed() const noexcept override { return chip_.hardware_; }
    PlatformResult<std::optional<std::vector<std::uint8_t>>> attestation() const override {
      return std::nullopt;
    }

   private:
    PlatformResult<void> delete_stored() override {
      // Erasing a name that is already gone does nothing, so deleting through a second handle also
      // succeeds.
      chip_.keys_.erase(name_);
      return {};
    }
    MemoryChip& chip_;
    std::string name_;
    std::unique_ptr<SoftwareChipKey> inner_;
  };

  PlatformResult<std::unique_ptr<ChipKey>> make(const std::string& key_name) {
    // at() throws for an unknown name, so callers make sure the entry exists first.
    auto inner = software_key_from_secret(keys_.at(key_name).view());
    if (!inner) return platform_fail(inner.error());
    return std::make_unique<Key>(*this, key_name, std::move(*inner));
  }

  bool hardware_;
  std::map<std::string, crypto::Key32> keys_;
};

}  // namespace vantrel::platform::testing
