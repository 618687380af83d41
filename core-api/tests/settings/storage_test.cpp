/*
 * Checks the two sources of the storage figures: a walk over a real temporary directory tree, and
 * the totals computed from the messages of an in-memory mailbox. The mailbox counts take the size
 * on disk as an argument and pass it through, so the second test needs no files. It ends with a
 * service without an account, whose whole view equals the default one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "vantrel/api/settings/mail_host.hpp"
#include "vantrel/api/settings/storage.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::api {
namespace {

namespace fs = std::filesystem;

// The temporary stream is closed at the end of the statement, so the full size is on disk before
// anything measures it.
void write_file(const fs::path& path, std::size_t bytes) {
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

proto::MailItem item(std::uint8_t n, proto::FolderRef folder, std::uint64_t size, bool files) {
  proto::MailItem it;
  it.id.fill(n);
  it.message_id.fill(n);
  it.folder = folder;
  it.size = size;
  it.has_attachments = files;
  return it;
}

// Files at every depth down to ten, a link back to the top (a loop) and a link to a large file:
// the links count nothing, and directories are entered down to depth 8.
TEST(SettingsStorage, DirectorySizeSkipsLinksAndStopsBelowDepthEight) {
  const fs::path root = store::testing::make_temp_dir();
  fs::path dir = root;
  std::uint64_t expected = 0;
  for (unsigned depth = 0; depth <= 10; ++depth) {
    write_file(dir / "file", 100 + depth);
    // Depths 0 to 8 add up to 9 × 100 + 36 = 936 bytes. Each level has its own size, so a wrong
    // total shows which level was missed or added; the 109 and 110 bytes at depths 9 and 10 must
    // stay out.
    if (depth <= 8) expected += 100 + depth;
    dir /= "d" + std::to_string(depth + 1);
    fs::create_directory(dir);
  }
  const fs::path big = store::testing::make_temp_dir();
  // One mebibyte dwarfs the expected sum, so following either link to it would be plain to see.
  write_file(big / "large", 1 << 20);
  fs::create_directory_symlink(root, root / "d1" / "loop");
  fs::create_symlink(big / "large", root / "large-link");
  fs::create_directory_symlink(big, root / "big-link");
  EXPECT_EQ(directory_size(root), expected);
  // A missing directory counts as 0 and isn't an error.
  EXPECT_EQ(directory_size(root / "missing"), 0u);
  // remove_all deletes the links themselves and not their targets, so the second tree needs its
  // own call.
  fs::remove_all(root);
  fs::remove_all(big);
}

TEST(SettingsStorage, MailboxCountsByFolderBytesThenText) {
  using F = proto::FolderRef;
  const auto host = memory_mail_host(
      nullptr, mail::new_mailbox(
                   proto::MailboxMeta{},
                   {item(1, F::of(F::kInbox), 500, true), item(2, F::of(F::kArchive), 500, false),
                    item(3, F::user(12), 900, true), item(4, F::of(F::kSent), 20, false),
                    item(5, F::of(F::kSent), std::numeric_limits<std::uint64_t>::max(), false)}));
  auto view = mailbox_storage_counts(*host, 4096);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->messages, 5u);
  // A wrapping sum would end at 1,919 here: 1,920 bytes from the other four messages plus the
  // largest 64-bit value.
  EXPECT_EQ(view->mail_bytes, std::numeric_limits<std::uint64_t>::max());  // saturated
  EXPECT_EQ(view->with_attachments, 2u);
  // The whole size of each message with attachments counts, 500 + 900, not the size of the
  // attachments alone.
  EXPECT_EQ(view->attachment_message_bytes, 1400u);
  EXPECT_EQ(view->on_disk_bytes, 4096u);
  // Largest byte total first; archive and inbox tie at 500, so their names decide. The total for
  // sent saturates too.
  const std::vector<ipc::FolderUsageView> folders = {
      {"sent", 2, std::numeric_limits<std::uint64_t>::max()},
      {"folder:12", 1, 900},
      {"archive", 1, 500},
      {"inbox", 1, 500},
  };
  EXPECT_EQ(view->folders, folders);

  // Without an account: the empty mailbox in memory, nothing on disk.
  SettingsService app_level(proto::default_app_settings());
  auto empty = storage_usage(app_level);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, ipc::StorageView{});
}

}  // namespace
}  // namespace vantrel::api
