// The account directory's facts kept between status calls: kept only while nothing changed, and
// dropped by every kind of change to the two files or to the directory, whoever makes it.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vantrel/api/account/unlock_guard.hpp"
#include "vantrel/platform/master_key_file.hpp"
#include "vantrel/proto/account/unlock_guard.hpp"
#include "vantrel/shell/session/account_facts.hpp"

namespace vantrel::shell::testing {
namespace {

namespace fs = std::filesystem;

class AccountFactsCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vantrel-facts-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ / "account";
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }

  static void write_file(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // A master.key the key-protection reader does not accept: the account exists, its protection
  // is unknown.
  void make_account() {
    fs::create_directories(dir_);
    write_file(dir_ / platform::kMasterKeyFileName, "not a key file");
  }
  void set_guard(std::uint8_t limit, std::uint8_t failures) {
    ASSERT_TRUE(api::write_unlock_guard(dir_, proto::UnlockGuard{limit, failures}));
  }

  // Reads, checks that the facts are kept and match the files, and answers them.
  AccountFacts read_and_keep() {
    const AccountFacts read = cache_.read(dir_);
    EXPECT_EQ(read, read_account_facts(dir_));
    const auto kept = cache_.kept(dir_);
    EXPECT_TRUE(kept.has_value());
    if (kept) {
      EXPECT_EQ(*kept, read);
    }
    return read;
  }

  fs::path root_;
  fs::path dir_;
  AccountFactsCache cache_;
};

TEST_F(AccountFactsCacheTest, NothingKeptBeforeTheFirstReadNorForAnotherDirectory) {
  EXPECT_FALSE(cache_.kept(dir_));
  const AccountFacts none = read_and_keep();
  EXPECT_FALSE(none.account_exists);
  EXPECT_FALSE(cache_.kept(root_ / "other"));
  // Kept as long as nothing changes, however often it is asked.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cache_.kept(dir_), none);
}

// The attempts left come from the guard's one rule: a stored limit of 0 is no limit (the
// organisation's policy may hand one over as it is), and the count never goes below 0.
TEST_F(AccountFactsCacheTest, AttemptsLeftFollowTheGuardsRule) {
  make_account();
  EXPECT_EQ(read_account_facts(dir_).attempts_left, std::nullopt);  // no guard file
  struct Case {
    std::optional<std::uint8_t> limit;
    std::uint8_t failures;
    std::optional<std::uint8_t> left;
  };
  const Case cases[] = {
      {std::nullopt, 0, std::nullopt},
      {std::nullopt, 7, std::nullopt},
      {0, 0, std::nullopt},
      {0, 3, std::nullopt},
      {5, 0, 5},
      {5, 2, 3},
      {5, 5, 0},
      {5, 6, 0},
      {255, 255, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "limit " << (c.limit ? int(*c.limit) : -1) << ", failures " << int(c.failures));
    ASSERT_TRUE(api::write_unlock_guard(dir_, proto::UnlockGuard{c.limit, c.failures}));
    EXPECT_EQ(read_account_facts(dir_).attempts_left, c.left);
    EXPECT_EQ(cache_.read(dir_).attempts_left, c.left);
  }
}

TEST_F(AccountFactsCacheTest, EveryChangeDropsTheKeptFacts) {
  struct Case {
    const char* what;
    std::function<void()> before;  // the state the facts are read in
    std::function<void()> change;
  };
  // Each case runs in a directory of its own: the paths are taken when it runs.
  const auto key = [&] { return dir_ / platform::kMasterKeyFileName; };
  const auto guard = [&] { return dir_ / std::string(api::kUnlockGuardFile); };
  const std::vector<Case> cases = {
      {"the directory appears", [] {}, [&] { fs::create_directories(dir_); }},
      {"the account appears", [&] { fs::create_directories(dir_); }, [&] { make_account(); }},
      {"the guard is replaced", [&] { make_account(); }, [&] { set_guard(5, 2); }},
      {"the guard is rewritten in place", [&] { make_account(), set_guard(5, 2); },
       [&] { write_file(guard(), "garbage"); }},
      {"the guard is removed", [&] { make_account(), set_guard(5, 2); },
       [&] { fs::remove(guard()); }},
      {"master.key is rewritten in place", [&] { make_account(); },
       [&] { write_file(key(), "another text"); }},
      {"master.key is made unreadable", [&] { make_account(); },
       [&] { fs::permissions(key(), fs::perms::none); }},
      {"master.key is removed", [&] { make_account(); }, [&] { fs::remove(key()); }},
      {"the directory is erased", [&] { make_account(); }, [&] { fs::remove_all(dir_); }},
      {"the directory is moved away", [&] { make_account(); },
       [&] { fs::rename(dir_, root_ / "moved"); }},
      {"the directory is made unreadable", [&] { make_account(); },
       [&] { fs::permissions(dir_, fs::perms::none); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    AccountFactsCache cache;
    c.before();
    (void)cache.read(dir_);
    ASSERT_TRUE(cache.kept(dir_));
    c.change();
    EXPECT_FALSE(cache.kept(dir_));
    // Read again, the new facts are kept in their turn.
    EXPECT_EQ(cache.read(dir_), read_account_facts(dir_));
  }
}

TEST_F(AccountFactsCacheTest, OtherFilesOfTheDirectoryKeepTheFacts) {
  make_account();
  set_guard(5, 1);
  const AccountFacts facts = read_and_keep();
  EXPECT_EQ(facts.attempts_left, 4);
  write_file(dir_ / "store.db", "rows");
  write_file(root_ / "beside", "text");
  fs::create_directories(root_ / "accounts");
  EXPECT_EQ(cache_.kept(dir_), facts);
}

TEST_F(AccountFactsCacheTest, AFileWithAnotherNameIsNeverKept) {
  make_account();
  const fs::path guard = dir_ / std::string(api::kUnlockGuardFile);
  // A link or a second name can be changed where this directory's watch does not see it.
  write_file(root_ / "guard-elsewhere", "x");
  fs::create_symlink(root_ / "guard-elsewhere", guard);
  (void)cache_.read(dir_);
  EXPECT_FALSE(cache_.kept(dir_));
  fs::remove(guard);
  fs::create_hard_link(root_ / "guard-elsewhere", guard);
  (void)cache_.read(dir_);
  EXPECT_FALSE(cache_.kept(dir_));
  fs::remove(guard);
  read_and_keep();
}

// Readers on several threads while the guard changes under them: once the changes stop, what is
// kept is what the files hold.
TEST_F(AccountFactsCacheTest, ReadersOnSeveralThreadsEndWithTheLastChange) {
  make_account();
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      while (!stop.load()) {
        if (i % 2 == 0 || !cache_.kept(dir_)) (void)cache_.read(dir_);
      }
    });
  }
  for (std::uint8_t failures = 0; failures < 40; ++failures) set_guard(50, failures);
  stop = true;
  for (auto& t : readers) t.join();
  const auto kept = cache_.kept(dir_);
  if (kept) {
    EXPECT_EQ(kept->attempts_left, 11);
  }
  EXPECT_EQ(cache_.read(dir_).attempts_left, 11);
  EXPECT_EQ(cache_.kept(dir_), read_account_facts(dir_));
}

}  // namespace
}  // namespace vantrel::shell::testing
