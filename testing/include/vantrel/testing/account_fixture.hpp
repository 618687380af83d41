#pragma once
// The account tests' fixture: a temporary root holding account directories and the key folders
// of the secure chip and the platform authenticator; the master key protected by a passphrase,
// or by a chip on a software TPM (swtpm on 127.0.0.1, stopped by its PID); the Hello stand-in
// on the same TPM with a scripted consent. Installs sources of its own with set_key_platform and
// puts the defaults back when it ends.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/api/account/install.hpp"
#include "vantrel/api/account/key_platform.hpp"
#include "vantrel/api/account/unlock.hpp"
#include "vantrel/platform/platform_authenticator.hpp"
#include "vantrel/platform/tpm_chip.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/swtpm.hpp"

namespace vantrel::testing {

// The wall clock in whole seconds (a directory double's clock set to now signs alike).
inline std::uint64_t wall_secs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Answers the gesture prompts in order; then the last answer for every further prompt.
class ScriptedConsent final : public platform::HelloConsent {
 public:
  explicit ScriptedConsent(std::vector<platform::HelloConsentAnswer> answers)
      : answers_(std::move(answers)) {}
  platform::HelloConsentAnswer ask(std::string_view) override {
    ++asked;
    if (answers_.empty()) return platform::HelloConsentAnswer::Ok;
    const auto a = answers_.front();
    if (answers_.size() > 1) answers_.erase(answers_.begin());
    return a;
  }
  int asked = 0;

 private:
  std::vector<platform::HelloConsentAnswer> answers_;
};

class AccountFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-acct-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    no_chip();
  }
  void TearDown() override {
    api::set_key_platform({});
    api::set_install_step_hook({});
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path dir(std::string_view name = "acct") const { return root_ / name; }
  std::filesystem::path chip_keys() const { return root_ / "chip-keys"; }
  std::filesystem::path hello_keys() const { return root_ / "hello-keys"; }

  // No secure chip and no platform authenticator.
  void no_chip() {
    api::set_key_platform(
        {[]() -> std::unique_ptr<platform::SecureChip> { return nullptr; },
         []() -> std::unique_ptr<platform::PlatformAuthenticator> { return nullptr; }});
  }
  // The chip (and the Hello stand-in, answering `consent`) on the running software TPM.
  void use_tpm(const Swtpm& tpm, std::shared_ptr<platform::HelloConsent> consent = nullptr) {
    std::filesystem::create_directories(chip_keys());
    std::filesystem::create_directories(hello_keys());
    const std::string tcti = tpm.tcti();
    const auto keys = chip_keys();
    const auto hello = hello_keys();
    api::set_key_platform(
        {[tcti, keys]() -> std::unique_ptr<platform::SecureChip> {
           auto chip = platform::open_secure_chip_at(tcti, keys);
           if (!chip) return nullptr;
           return std::make_unique<platform::TpmChip>(std::move(*chip));
         },
         [tcti, hello, consent]() -> std::unique_ptr<platform::PlatformAuthenticator> {
           if (!consent) return nullptr;
           return std::make_unique<platform::WindowsHelloAuthenticator>(tcti, hello, consent);
         }});
  }

  // A pending account whose three words were typed back.
  api::PendingAccount confirmed_pending(std::string_view name = "acct",
                                        std::string_view handle = "alice",
                                        std::optional<std::string_view> passphrase = std::nullopt,
                                        std::string_view server = "https://dir.example/") {
    auto pending = api::create_account(dir(name), handle, server);
    if (!pending) {
      ADD_FAILURE() << "create_account: " << proto::error_code(pending.error());
      throw std::runtime_error("create_account failed");
    }
    std::vector<std::string> words;
    const auto all = split_words(api::text_field_view(*pending));
    for (auto p : api::confirmation_positions(*pending)) words.push_back(all[p - 1]);
    if (!api::confirm_recovery_words(*pending, words)) throw std::runtime_error("confirm failed");
    api::set_pending_passphrase(*pending, passphrase);
    return std::move(*pending);
  }

  // The unlock command's job, run on a runtime's blocking pool.
  static api::KindResult<api::Account> unlock_with_secret_job_blocking(
      const std::filesystem::path& d, std::string_view secret) {
    rt::Runtime runtime{rt::workers(1)};
    return rt::block_on(
        runtime.handle(),
        api::unlock_with_secret_job(d, crypto::SecretBytes(secret.begin(), secret.end())));
  }

  static std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
      const auto end = text.find(' ', start);
      out.emplace_back(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    return out;
  }

  std::filesystem::path root_;
};

}  // namespace vantrel::testing
