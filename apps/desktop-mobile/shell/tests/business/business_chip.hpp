#pragma once
// The organisation keys of the business command tests on a software TPM, kept under `keys`.

#include <filesystem>
#include <memory>
#include <string>

#include "vantrel/api/account/key_platform.hpp"
#include "vantrel/platform/tpm_chip.hpp"
#include "vantrel/testing/swtpm.hpp"

namespace vantrel::shell::testing {

inline void use_business_chip(const vantrel::testing::Swtpm& tpm,
                              const std::filesystem::path& keys) {
  std::filesystem::create_directories(keys);
  const std::string tcti = tpm.tcti();
  api::set_key_platform({[tcti, keys]() -> std::unique_ptr<platform::SecureChip> {
                           auto chip = platform::open_secure_chip_at(tcti, keys);
                           if (!chip) return nullptr;
                           return std::make_unique<platform::TpmChip>(std::move(*chip));
                         },
                         {}});
}

}  // namespace vantrel::shell::testing
