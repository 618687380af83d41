#pragma once
// A power loss after a kill, for tests that end a child process at one of the store's fault
// points: the child notes the length of its store's log while everything in it is synced
// (`note_synced_log`), and after the kill the parent cuts the log back to that length and drops
// its index (`lose_unsynced_log`), which is what a power loss leaves of commits no sync covered.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "vantrel/store/group_commit.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::mail::testing {

// In a forked child: the store of `dir`, with an alarm so that a fault point never reached ends
// the child instead of hanging it; exits with 2 when the store does not open.
inline store::Store open_store_in_child(const std::filesystem::path& dir, crypto::KeyView key) {
  ::alarm(30);
  auto opened = store::open_store(dir, key);
  if (!opened) ::_exit(2);
  return std::move(*opened);
}

// In the child: exits with `not_synced` when anything the store holds is not yet durable.
inline void note_synced_log(const store::Store& opened, const std::filesystem::path& note,
                            int not_synced) {
  const auto& group = opened.group_commit;
  if (group == nullptr || group->durable() != group->committed()) ::_exit(not_synced);
  const auto wal = opened.directory / "store.db-wal";
  std::error_code ec;
  const auto size = std::filesystem::exists(wal) ? std::filesystem::file_size(wal, ec) : 0;
  std::ofstream(note) << size;
}

// In the parent, after the kill: the log of the store in `dir` grew past the noted length (the
// kill kept what was written) and is cut back to it.
inline void lose_unsynced_log(const std::filesystem::path& dir, const std::filesystem::path& note) {
  std::uintmax_t size = 0;
  ASSERT_TRUE(static_cast<bool>(std::ifstream(note) >> size));
  const auto wal = dir / "store.db-wal";
  ASSERT_GT(std::filesystem::file_size(wal), size);
  std::filesystem::resize_file(wal, size);
  std::error_code ec;
  std::filesystem::remove(dir / "store.db-shm", ec);
}

}  // namespace vantrel::mail::testing
