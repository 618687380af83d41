#pragma once
// The secure chip on Linux: a TPM 2.0 reached through tpm2-tss (ESAPI), normally through the
// kernel's resource manager at /dev/tpmrm0.
//
// Nothing is kept in the TPM. Each key is an ECC NIST P-256 decryption key created under the
// owner hierarchy's storage primary; its public and sealed private parts are kept in the file
// "vantrel-<name>" of the key folder, and loaded again for each agreement. Every operation opens
// its own ESAPI context, re-creates the primary (the same key every time, derived from the
// owner seed) and flushes every transient handle it made, on every path: with no resource
// manager between us and the TPM, one leaked handle would fill its object slots.

#include <filesystem>
#include <optional>
#include <string>

#include "vantrel/platform/secure_chip.hpp"

namespace vantrel::platform {

inline constexpr char kTpmChipName[] = "linux-tpm2";
inline constexpr char kDefaultTpmTcti[] = "device:/dev/tpmrm0";

class TpmChip final : public SecureChip {
 public:
  // `tcti` is a tpm2-tss TCTI configuration ("device:/dev/tpmrm0", "swtpm:host=...,port=...").
  TpmChip(std::string tcti, std::filesystem::path key_dir)
      : tcti_(std::move(tcti)), key_dir_(std::move(key_dir)) {}

  std::string_view name() const noexcept override { return kTpmChipName; }
  // The TPM answers, lists ECDH and NIST P-256, and the storage primary can be made (an owner
  // hierarchy with a password is therefore no chip).
  bool available() override;
  PlatformResult<std::unique_ptr<ChipKey>> create_key(std::string_view key_name) override;
  PlatformResult<std::unique_ptr<ChipKey>> open_key(std::string_view key_name) override;

  const std::string& tcti() const noexcept { return tcti_; }
  const std::filesystem::path& key_dir() const noexcept { return key_dir_; }

 private:
  std::string tcti_;
  std::filesystem::path key_dir_;
};

// The chip at /dev/tpmrm0 with its keys in $XDG_DATA_HOME/vantrel/chip-keys (default
// ~/.local/share), when it is available; none otherwise.
std::optional<TpmChip> open_secure_chip();
// The same with a chosen TCTI and key folder.
std::optional<TpmChip> open_secure_chip_at(std::string tcti, std::filesystem::path key_dir);

}  // namespace vantrel::platform
