#pragma once
// The organisation keys of the tests on a software TPM (one key folder per test process), or on
// no chip at all; the key platform is put back when the test ends.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "vantrel/api/account/key_platform.hpp"
#include "vantrel/platform/tpm_chip.hpp"
#include "vantrel/testing/swtpm.hpp"

namespace vantrel::shell::testing {

class OrgChip {
 public:
  OrgChip()
      : keys_(std::filesystem::temp_directory_path() /
              ("vantrel-business-chip-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(keys_);
  }
  ~OrgChip() {
    api::set_key_platform({});
    std::error_code ec;
    std::filesystem::remove_all(keys_, ec);
  }
  OrgChip(const OrgChip&) = delete;
  OrgChip& operator=(const OrgChip&) = delete;

  // The organisation keys on the software TPM.
  void use(const vantrel::testing::Swtpm& tpm) const {
    const std::string tcti = tpm.tcti();
    const std::filesystem::path keys = keys_;
    api::set_key_platform({[tcti, keys]() -> std::unique_ptr<platform::SecureChip> {
                             auto chip = platform::open_secure_chip_at(tcti, keys);
                             if (!chip) return nullptr;
                             return std::make_unique<platform::TpmChip>(std::move(*chip));
                           },
                           {}});
  }
  // The key files the chip holds.
  std::size_t stored_keys() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(keys_))
      if (e.is_regular_file()) ++n;
    return n;
  }
  static void none() {
    api::set_key_platform({[]() -> std::unique_ptr<platform::SecureChip> { return nullptr; }, {}});
  }

 private:
  std::filesystem::path keys_;
};

}  // namespace vantrel::shell::testing
