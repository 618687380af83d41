#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "offsite/offsite_test_support.hpp"
#include "vantrel/api/offsite/folder_destination.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api::offsite {
namespace {

namespace fs = std::filesystem;

using test_support::bytes;
using test_support::error_of;
using test_support::read_file;

void write_file(const fs::path& p, std::string_view s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

// Every regular file and directory below root, as relative paths.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.push_back(fs::relative(e.path(), root).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

class OffsiteFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-offsite-folder-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dest_ = root_ / "dest";
    fs::create_directory(dest_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dest_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  fs::path root_;
  fs::path dest_;
};

TEST_F(OffsiteFolder, NestedItemMakesItsFoldersAndASecondWriteReplacesIt) {
  EXPECT_TRUE(folder_write(dest_, "2024/05/Inbox/m.eml", bytes("first")));
  EXPECT_TRUE(folder_write(dest_, "2024/05/Inbox/m.eml", bytes("second body")));
  // Empty segments are dropped, so this lands beside it.
  EXPECT_TRUE(folder_write(dest_, "/2024//05/Inbox/n.eml/", bytes("")));
  EXPECT_EQ(read_file(dest_ / "2024/05/Inbox/m.eml"), "second body");
  EXPECT_EQ(tree(dest_), (std::vector<std::string>{"2024", "2024/05", "2024/05/Inbox",
                                                   "2024/05/Inbox/m.eml", "2024/05/Inbox/n.eml"}));
}

TEST_F(OffsiteFolder, UnusablePathsAreRejectedBeforeAnythingIsMade) {
  const char* cases[] = {"",        "/",       "//",      "..",        ".",
                         "a/b/..",  "a/../m",  "./m.eml", "a/./m.eml", "C:/m.eml",
                         "a/b:c/m", "a/m:eml", "a\\b/m",  "a/m\\eml",  "new/deep/.."};
  for (const char* path : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(error_of(folder_write(dest_, path, bytes("x"))), DestinationError::Rejected);
  }
  EXPECT_TRUE(tree(dest_).empty());
}

TEST_F(OffsiteFolder, AMissingFolderOrAFileIsUnreachableAndNothingIsMade) {
  EXPECT_EQ(error_of(folder_write(root_ / "absent", "a/m.eml", bytes("x"))),
            DestinationError::Unreachable);
  EXPECT_FALSE(fs::exists(root_ / "absent"));
  write_file(root_ / "plain", "file");
  EXPECT_EQ(error_of(folder_write(root_ / "plain", "m.eml", bytes("x"))),
            DestinationError::Unreachable);
  EXPECT_EQ(read_file(root_ / "plain"), "file");
}

// A write over the file size limit fails part-way (EFBIG): the temporary file goes and the old
// copy stays.
TEST_F(OffsiteFolder, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  write_file(dest_ / "m.eml", "old copy");
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = folder_write(dest_, "m.eml", std::vector<std::uint8_t>(10000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(error_of(r), DestinationError::TooLarge);
  EXPECT_EQ(read_file(dest_ / "m.eml"), "old copy");
  EXPECT_EQ(tree(dest_), (std::vector<std::string>{"m.eml"}));
}

// A rename that cannot replace the target (a non-empty directory of that name) removes the
// temporary file; a temporary name taken by a directory fails before anything is written.
TEST_F(OffsiteFolder, ARenameOrTemporaryThatCannotBeMadeIsRejected) {
  fs::create_directories(dest_ / "m.eml/inner");
  EXPECT_EQ(error_of(folder_write(dest_, "m.eml", bytes("x"))), DestinationError::Rejected);
  EXPECT_EQ(tree(dest_), (std::vector<std::string>{"m.eml", "m.eml/inner"}));
  write_file(dest_ / "n.eml", "old");
  fs::create_directory(dest_ / ".n.eml.partial");
  EXPECT_EQ(error_of(folder_write(dest_, "n.eml", bytes("x"))), DestinationError::Rejected);
  EXPECT_EQ(read_file(dest_ / "n.eml"), "old");
}

// A read-only directory: permission denied is auth, and the old file stays. Root is not stopped
// by permissions, so the write then runs in a child that has dropped to an unprivileged user.
TEST_F(OffsiteFolder, AReadOnlyFolderIsAuthAndLeavesTheOldFile) {
  write_file(dest_ / "m.eml", "old copy");
  fs::permissions(root_, fs::perms::all);
  fs::permissions(dest_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
  int code = -1;
  if (::geteuid() != 0) {
    auto r = folder_write(dest_, "m.eml", bytes("new"));
    code = r ? 255 : static_cast<int>(r.error());
  } else {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
        ::_exit(100);
      auto r = folder_write(dest_, "m.eml", bytes("new"));
      ::_exit(r ? 255 : static_cast<int>(r.error()));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    code = WEXITSTATUS(status);
  }
  EXPECT_EQ(code, static_cast<int>(DestinationError::Auth));
  EXPECT_EQ(read_file(dest_ / "m.eml"), "old copy");
  EXPECT_EQ(tree(dest_), (std::vector<std::string>{"m.eml"}));
}

TEST_F(OffsiteFolder, PutAndWriteCheckRunOnTheBlockingPool) {
  rt::Runtime runtime{rt::workers(2)};
  auto dest = std::make_shared<FolderDestination>(dest_);
  auto put = rt::block_on(runtime.handle(), dest->put("a/m.eml", bytes("body")));
  EXPECT_TRUE(put);
  auto check = rt::block_on(runtime.handle(), dest->write_check(".vantrel-write-check.txt"));
  EXPECT_TRUE(check);
  auto bad = rt::block_on(runtime.handle(), dest->put("../m.eml", bytes("body")));
  EXPECT_EQ(error_of(bad), DestinationError::Rejected);
  EXPECT_EQ(read_file(dest_ / "a/m.eml"), "body");
  EXPECT_EQ(read_file(dest_ / ".vantrel-write-check.txt"),
            "Write check for the offsite mail archive. Safe to delete.\r\n");
  EXPECT_EQ(destination_error_text(DestinationError::TooLarge), "too_large");
  EXPECT_EQ(static_cast<int>(DestinationError::Malformed), 5);
}

}  // namespace
}  // namespace vantrel::api::offsite
