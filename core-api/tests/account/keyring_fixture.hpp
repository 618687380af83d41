/*
 * Installs one passphrase account for the whole suite and recovers its master key, so that single
 * tests can skip the slow secret derivation. A test first copies the account with open_copy, may
 * then replace its master.key through craft, and reads the result back with on_disk. The master
 * key and the original directory are shared and only read after the suite's setup; the copies
 * belong to the single test. Failures in helpers that return a value are thrown, since the fatal
 * assertions work only in void functions.
 */
#pragma once
// The keyring tests' fixture: one passphrase account installed for the suite, a fresh copy of
// its directory for each case, opened with the master key (no slot-set key cached); keyrings of
// chosen slots written over that master key; the INFO and WARN events captured.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/account/install.hpp"
#include "vantrel/api/account/keyring.hpp"
#include "vantrel/api/account/unlock.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/platform/master_key_file.hpp"
#include "vantrel/platform/software/software_key.hpp"
#include "vantrel/platform/unlock_slots.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/testing/account_fixture.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::testing {

inline constexpr std::string_view kKeyringPass = "keyring-pass-1";

// Makes no copy, so the text must outlive the view.
inline proto::ByteView keyring_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::vector<std::uint8_t> keyring_file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class KeyringFixture : public AccountFixture {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-kr-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the string must be writable, and the path is
    // built from it only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    pristine_ = std::filesystem::path(tmpl) / "acct";
    // With no chip the installation has to rely on the passphrase alone, which is why the unwrap
    // below can pass a null chip key.
    api::set_key_platform(
        {[]() -> std::unique_ptr<platform::SecureChip> { return nullptr; }, nullptr});
    auto pending = api::create_account(pristine_, "kira", "https://dir.example");
    ASSERT_TRUE(pending);
    std::vector<std::string> words;
    const auto all = split_words(api::text_field_view(*pending));
    // The positions count from 1, the word list from 0.
    for (auto p : api::confirmation_positions(*pending)) words.push_back(all[p - 1]);
    ASSERT_TRUE(api::confirm_recovery_words(*pending, words));
    api::set_pending_passphrase(*pending, kKeyringPass);
    // The returned account is a temporary and is gone after this statement, so the directory is
    // not in use when the tests copy it.
    ASSERT_TRUE(api::install_new_account(*pending));
    auto file = platform::read_master_key_file(pristine_);
    ASSERT_TRUE(file);
    // A new installation writes the older single-wrap form, not a keyring; std::get throws if that
    // ever changes.
    const auto& legacy = std::get<platform::LegacyKeyFile>(*file);
    auto key = platform::unwrap_master_key(legacy.wrap, nullptr, legacy.key_name,
                                           keyring_bytes(kKeyringPass));
    ASSERT_TRUE(key);
    master_ = *key;
    api::set_key_platform({});
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // Removes the directory made by mkdtemp, not just "acct" inside it.
    std::filesystem::remove_all(pristine_.parent_path(), ec);
  }
  void SetUp() override {
    AccountFixture::SetUp();
    log_ = std::make_shared<rt::log::CaptureLayer>();
    // A new capture layer for each test, so the event counts start from zero.
    rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {log_});
  }
  void TearDown() override {
    rt::log::uninstall();
    AccountFixture::TearDown();
  }

  // A copy of the suite's account, opened with its master key: no slot-set key cached.
  api::Account open_copy(std::string_view name = "acct") {
    const auto d = dir(name);
    std::filesystem::copy(pristine_, d, std::filesystem::copy_options::recursive);
    // The lock file came along with the copy and belongs to the original, so it is dropped before
    // the copy is opened.
    std::filesystem::remove(d / "store.lock");
    auto account = api::open_account_store(d, master_, true);
    if (!account) throw std::runtime_error("open_account_store failed");
    return std::move(*account);
  }

  // master.key replaced by a keyring of these slots over the account's master key; the
  // account caches its slot-set key.
  platform::UnlockFile craft(api::Account& account,
                             const std::vector<platform::NewUnlockSlot>& slots) {
    auto sealed = platform::create_unlock_slots("", platform::UnlockInner(master_), slots);
    if (!sealed) throw std::runtime_error("create_unlock_slots failed");
    auto bytes = platform::encode_unlock_file(sealed->file);
    if (!bytes || !platform::write_master_key_file(account.directory, *bytes)) {
      throw std::runtime_error("writing the keyring failed");
    }
    // Set only after the file is written, so the cached key always matches the keyring on disk.
    account.slot_set_key = sealed->seal_key;
    return sealed->file;
  }

  static platform::UnlockFile on_disk(const api::Account& account) {
    auto file = platform::read_master_key_file(account.directory);
    if (!file || !std::holds_alternative<platform::UnlockFile>(*file)) {
      throw std::runtime_error("master.key is no keyring");
    }
    return std::get<platform::UnlockFile>(*file);
  }
  // Gives the variant index of each slot in file order, so a test can compare kinds and order in
  // one step.
  static std::vector<std::size_t> kinds_of(const platform::UnlockFile& file) {
    std::vector<std::size_t> out;
    for (const auto& s : file.slots) out.push_back(s.kind.index());
    return out;
  }

  // The secret slot of kKeyringPass, derived once (each derivation is a 256 MiB Argon2id run).
  static platform::NewUnlockSlot secret_slot() {
    static const platform::NewUnlockSlot slot = [] {
      // The key is derived from this very kind, so the slot must carry the two together; a newly
      // made kind would not fit the key.
      auto kind = platform::UnlockSlotKind(platform::new_password_slot(false).value());
      auto key = platform::unlock_slot_password_key(kind, keyring_bytes(kKeyringPass)).value();
      return platform::NewUnlockSlot{"", kind, 1'700'000'000, std::move(key)};
    }();
    return slot;
  }
  static platform::NewUnlockSlot platform_slot() {
    return {"", platform::UnlockSlotKind(platform::new_platform_slot().value()), 1'700'000'001,
            crypto::random_key32().value()};
  }
  // The number makes slots distinguishable: n = 3 gives a credential of sixteen bytes of 3, the
  // name "key 3", no user verification because 3 is odd, and the number 1'700'000'103.
  static platform::NewUnlockSlot security_key_slot(std::uint8_t n) {
    platform::SecurityKeySlot key;
    key.credential_id = proto::Bytes(16, n);
    // Generated once and shared by all security key slots, so they differ in their credential, not
    // in their public key.
    static const auto point = platform::generate_software_key().value()->public_key();
    key.public_key = proto::Bytes(point.begin(), point.end());
    key.user_verified = (n % 2) == 0;
    return {"key " + std::to_string(n), platform::UnlockSlotKind(key),
            std::uint64_t{1'700'000'100} + n, crypto::random_key32().value()};
  }

  std::size_t logged(std::string_view event) const { return log_->named(event).size(); }

  static inline std::filesystem::path pristine_;
  static inline crypto::Key32 master_;
  std::shared_ptr<rt::log::CaptureLayer> log_;
};

}  // namespace vantrel::testing
