#pragma once
// A power loss after a kill, for tests that end a child process at one of the store's fault
// points: the child copies its store's log while everything in it is synced (`note_synced_log`),
// and after the kill the parent puts that copy back in place of the log and drops its index
// (`lose_unsynced_log`), which is what a power loss leaves of commits no sync covered: the log
// may start at its full size, so what was written after the note is in bytes the copy holds
// otherwise (zeros, or frames of an earlier round of the log), not only past its length.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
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
  std::filesystem::copy_file(wal, note, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) ::_exit(not_synced);
}

// In the parent, after the kill: the log of the store in `dir` holds writes the noted copy does
// not (the kill kept what was written), and the copy takes its place.
inline void lose_unsynced_log(const std::filesystem::path& dir, const std::filesystem::path& note) {
  const auto wal = dir / "store.db-wal";
  const auto bytes = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_TRUE(std::filesystem::exists(note));
  ASSERT_NE(bytes(wal), bytes(note));
  std::error_code ec;
  std::filesystem::copy_file(note, wal, std::filesystem::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::filesystem::remove(dir / "store.db-shm", ec);
}

}  // namespace vantrel::mail::testing
