/*
 * Checks the failed-unlock record kept in an account's directory and the erasing of such a
 * directory. The guard cases put raw bytes or whole guards on disk and read them back, which pins
 * the file form, the counting and the failed write. The erase cases fill a directory first, then
 * look at what is left on disk and among the platform's keys. Log events are counted through a
 * capture layer that is installed for the length of one test.
 */
#include "vantrel/api/account/unlock_guard.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "vantrel/api/account/install.hpp"
#include "vantrel/platform/unlock_slots.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/testing/account_fixture.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::api {
namespace {

namespace log = rt::log;
using proto::UnlockGuard;

class GuardLog {
 public:
  // The logger and this object share the layer, so count() can read what was logged. The filter is
  // set to Warn, so an event has to pass that level to be counted.
  GuardLog() : layer_(std::make_shared<log::CaptureLayer>()) {
    log::replace(log::Filter::level(log::Level::Warn), {layer_});
  }
  ~GuardLog() { log::uninstall(); }
  std::size_t count(std::string_view event) const { return layer_->named(event).size(); }

 private:
  std::shared_ptr<log::CaptureLayer> layer_;
};

void put_file(const std::filesystem::path& p, const proto::Bytes& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

proto::Bytes get_file(const std::filesystem::path& p) {
  // A file that cannot be opened gives empty bytes, the same as an empty file.
  std::ifstream in(p, std::ios::binary);
  return proto::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class UnlockGuardTest : public testing::AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    // An ofstream does not create parent directories, so the directory has to exist before a case
    // puts a file in it.
    std::filesystem::create_directories(dir());
  }
};

TEST_F(UnlockGuardTest, FileFormsTable) {
  struct Case {
    const char* name;
    proto::Bytes bytes;
    UnlockGuard read;
  };
  // The default guard stands for every refused form in the table and for a missing file.
  const UnlockGuard none{};
  const std::vector<Case> cases = {
      {"no limit", {0x00, 0x00, 0x02}, UnlockGuard{std::nullopt, 2}},
      {"a limit", {0x00, 0x01, 0x05, 0x03}, UnlockGuard{5, 3}},
      {"a trailing byte", {0x00, 0x01, 0x05, 0x03, 0x00}, none},
      {"version 1", {0x01, 0x00, 0x02}, none},
      {"option byte 2", {0x00, 0x02, 0x05, 0x03}, none},
      {"empty", {}, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_file(dir() / kUnlockGuardFile, c.bytes);
    EXPECT_EQ(read_unlock_guard(dir()), c.read);
  }
  // The last case leaves an empty file behind; removing it makes the next read the missing-file
  // case.
  std::filesystem::remove(dir() / kUnlockGuardFile);
  EXPECT_EQ(read_unlock_guard(dir()), none);

  ASSERT_TRUE(write_unlock_guard(dir(), UnlockGuard{5, 3}));
  // The same four bytes as the "a limit" case, so writer and reader agree on the form. The
  // temporary name must be gone after a good write.
  EXPECT_EQ(get_file(dir() / kUnlockGuardFile), (proto::Bytes{0x00, 0x01, 0x05, 0x03}));
  EXPECT_FALSE(std::filesystem::exists(dir() / kUnlockGuardTemp));
}

TEST_F(UnlockGuardTest, CountsToTheLimit) {
  auto guard = proto::guard_from_policy(3);
  EXPECT_EQ(proto::attempts_left(guard), 3);
  // With a limit of 3 the first two failures answer false and the third true. Each count goes
  // through the file, as it would between two runs of the program.
  for (int i = 1; i <= 2; ++i) {
    EXPECT_FALSE(proto::guard_note_failure(guard));
    ASSERT_TRUE(write_unlock_guard(dir(), guard));
    guard = read_unlock_guard(dir());
    EXPECT_EQ(guard.failed_unlocks, i);
  }
  EXPECT_TRUE(proto::guard_note_failure(guard));
  EXPECT_EQ(proto::attempts_left(guard), 0);

  // A limit of 0 is no limit; so is none. Both saturate at 255.
  for (auto limit : {std::optional<std::uint64_t>(0), std::optional<std::uint64_t>()}) {
    auto g = proto::guard_from_policy(limit);
    EXPECT_FALSE(g.wipe_after.has_value());
    // 300 failures go past one byte: a wrapping counter would stand at 44, not 255.
    for (int i = 0; i < 300; ++i) EXPECT_FALSE(proto::guard_note_failure(g));
    EXPECT_EQ(g.failed_unlocks, 255);
    EXPECT_EQ(proto::attempts_left(g), std::nullopt);
  }
  UnlockGuard zero{0, 0};  // as a file written elsewhere could hold it
  EXPECT_FALSE(proto::guard_note_failure(zero));
  // A policy limit too large for the record is lowered to 255, not cut to its low byte (1000 would
  // become 232).
  EXPECT_EQ(proto::guard_from_policy(1000).wipe_after, 255);
}

TEST_F(UnlockGuardTest, FailedWriteIsReported) {
  GuardLog log;
  ASSERT_TRUE(write_unlock_guard(dir(), UnlockGuard{3, 1}));
  // The temporary name taken by a directory: the write cannot happen, the old record stays.
  std::filesystem::create_directories(dir() / kUnlockGuardTemp);
  EXPECT_FALSE(write_unlock_guard(dir(), UnlockGuard{3, 2}));
  EXPECT_EQ(log.count("unlock_guard_not_saved"), 1u);
  EXPECT_EQ(read_unlock_guard(dir()), (UnlockGuard{3, 1}));
  // Missing parent directories are not created by the write; it fails.
  EXPECT_FALSE(write_unlock_guard(root_ / "absent" / "dir", UnlockGuard{}));
}

class AccountEraseTest : public testing::AccountFixture {};

TEST_F(AccountEraseTest, OverwritesThenRemoves) {
  GuardLog log;
  std::filesystem::create_directories(dir());
  const proto::Bytes ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  put_file(dir() / "master.key", ten);
  put_file(dir() / "store.db", ten);

  // The overwrite step alone, on a copy: 64 bytes of noise where the 10 were.
  std::filesystem::copy_file(dir() / "master.key", root_ / "copy.key");
  ASSERT_TRUE(overwrite_key_file(root_ / "copy.key"));
  const auto noise = get_file(root_ / "copy.key");
  ASSERT_EQ(noise.size(), 64u);
  // Compares the first ten bytes of the noise with the old content.
  EXPECT_FALSE(std::equal(ten.begin(), ten.end(), noise.begin()));

  ASSERT_TRUE(erase_account_data(dir()));
  EXPECT_FALSE(std::filesystem::exists(dir()));
  EXPECT_EQ(log.count("account_erased"), 1u);

  // Without master.key: the directory goes all the same.
  std::filesystem::create_directories(dir("other") / "blobs");
  ASSERT_TRUE(erase_account_data(dir("other")));
  EXPECT_FALSE(std::filesystem::exists(dir("other")));
  // The same capture layer serves both erasures, so the count runs on from 1 to 2.
  EXPECT_EQ(log.count("account_erased"), 2u);
}

TEST_F(AccountEraseTest, DeletesThePlatformCredential) {
  VANTREL_SWTPM(tpm);
  use_tpm(tpm, std::make_shared<testing::ScriptedConsent>(
                   std::vector<platform::HelloConsentAnswer>{platform::HelloConsentAnswer::Ok}));
  auto hello = open_account_hello();
  ASSERT_NE(hello, nullptr);
  auto enrolled = platform::enroll_platform_slot(*hello);
  ASSERT_TRUE(enrolled) << platform::platform_key_error_message(enrolled.error());
  // Counted after the enrolment, so the new key is included; the erase must bring the number down
  // by exactly one.
  const auto before = std::distance(std::filesystem::directory_iterator(hello_keys()),
                                    std::filesystem::directory_iterator());
  ASSERT_GE(before, 1);
  crypto::Key32 master = crypto::random_key32().value();
  // The erase is given just a directory, so the slot stored in master.key is what links that
  // directory to the enrolled credential.
  const std::vector<platform::NewUnlockSlot> slots = {
      {"hello", enrolled->kind, 1'700'000'000, enrolled->secret}};
  auto sealed = platform::create_unlock_slots("", platform::UnlockInner(master), slots);
  ASSERT_TRUE(sealed);
  auto bytes = platform::encode_unlock_file(sealed->file);
  ASSERT_TRUE(bytes);
  std::filesystem::create_directories(dir());
  ASSERT_TRUE(platform::write_master_key_file(dir(), *bytes));

  ASSERT_TRUE(erase_account_data(dir()));
  EXPECT_FALSE(std::filesystem::exists(dir()));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(hello_keys()),
                          std::filesystem::directory_iterator()),
            before - 1);
}

}  // namespace
}  // namespace vantrel::api
