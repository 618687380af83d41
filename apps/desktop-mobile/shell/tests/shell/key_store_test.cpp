// Where the organisation keys are kept: the session cell, the secure chip (a software TPM), the
// running account's own store and the deployment's rule, in that order.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/running_session.hpp"
#include "vantrel/api/account/key_platform.hpp"
#include "vantrel/platform/tpm_chip.hpp"
#include "vantrel/shell/shell/endpoints.hpp"
#include "vantrel/testing/swtpm.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::shell {
namespace {

void install_no_chip() {
  api::set_key_platform({[]() -> std::unique_ptr<platform::SecureChip> { return nullptr; }, {}});
}

class ShellEndpointsKeyStore : public testing::RunningSessionSuite<ShellEndpointsKeyStore> {
 protected:
  void SetUp() override {
    RunningSessionSuite::SetUp();
    install_no_chip();
  }
  void TearDown() override {
    api::set_key_platform({});
    RunningSessionSuite::TearDown();
  }
  Slot slot() const { return Slot{cell_}; }
};

void expect_refused(const KeyStoreResult& got, std::string_view code, std::string_view message) {
  ASSERT_FALSE(got) << (*got)->name();
  EXPECT_EQ(got.error().code, code);
  EXPECT_EQ(got.error().message, message);
}

TEST_F(ShellEndpointsKeyStore, BeforeTheCellIsFilledNothingIsOpened) {
  bool chip_asked = false;
  api::set_key_platform({[&chip_asked]() -> std::unique_ptr<platform::SecureChip> {
                           chip_asked = true;
                           return nullptr;
                         },
                         {}});
  for (const Slot& empty : {Slot{}, Slot{std::make_shared<SessionCell>()}}) {
    expect_refused(account_key_store(empty, true), "not_initialized",
                   "No account has been set up on this device yet.");
  }
  EXPECT_FALSE(chip_asked);
}

TEST_F(ShellEndpointsKeyStore, WithoutChipTheSoftwareStoreNeedsTheRuleAndASession) {
  constexpr std::string_view kNoChip = "The device's security chip is not available.";
  // No session running: the rule alone does not make a store.
  expect_refused(account_key_store(slot(), true), "hardware_unavailable", kNoChip);
  running_->attach();
  // A session runs, but the deployment (none is installed here) forbids software keys.
  expect_refused(account_key_store(slot()), "hardware_unavailable", kNoChip);
  expect_refused(account_key_store(slot(), false), "hardware_unavailable", kNoChip);

  auto store = account_key_store(slot(), true);
  ASSERT_TRUE(store) << store.error().code;
  EXPECT_EQ((*store)->name(), "account-store");
  auto created = (*store)->create_key("org-1");
  ASSERT_TRUE(created);
  // A second handle reads the same rows of the running account.
  auto again = account_key_store(slot(), true);
  ASSERT_TRUE(again);
  auto opened = (*again)->open_key("org-1");
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)->public_key(), (*created)->public_key());
}

TEST_F(ShellEndpointsKeyStore, ChipOnASoftwareTpmComesFirst) {
  VANTREL_SWTPM(tpm);
  const std::filesystem::path keys =
      std::filesystem::temp_directory_path() / ("vantrel-shell-chip-" + std::to_string(::getpid()));
  std::filesystem::create_directories(keys);
  struct RemoveAfter {
    std::filesystem::path path;
    ~RemoveAfter() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove_after{keys};
  const std::string tcti = tpm.tcti();
  api::set_key_platform({[tcti, keys]() -> std::unique_ptr<platform::SecureChip> {
                           auto chip = platform::open_secure_chip_at(tcti, keys);
                           if (!chip) return nullptr;
                           return std::make_unique<platform::TpmChip>(std::move(*chip));
                         },
                         {}});
  // Before any session and with software keys allowed, the chip is the store.
  for (const bool attached : {false, true}) {
    if (attached) running_->attach();
    auto store = account_key_store(slot(), true);
    ASSERT_TRUE(store) << store.error().code;
    EXPECT_EQ((*store)->name(), platform::kTpmChipName);
  }
  auto store = account_key_store(slot(), false);
  ASSERT_TRUE(store);
  EXPECT_TRUE((*store)->create_key("org-2"));
  EXPECT_TRUE(std::filesystem::exists(keys / "vantrel-org-2"));
}

}  // namespace
}  // namespace vantrel::shell
