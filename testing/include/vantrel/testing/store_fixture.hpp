#pragma once
// Shared helpers of the store tests: a temporary account directory, a master key, the sqlite3
// shell, and raw-file scans.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantrel/crypto/primitives.hpp"
#include "vantrel/store/log_vfs.hpp"
#include "vantrel/store/store.hpp"
#include "vantrel/store/transaction.hpp"

namespace vantrel::store::testing {

using proto::Bytes;
using proto::ByteView;

// For helpers that hand back a value and so cannot use ASSERT_*: records a fatal failure and
// ends the current test with an exception, which the test runner reports before it goes on with
// the next test. The caller never reaches a dereference of a value that is not there.
[[noreturn]] inline void fail_current_test(const std::string& what) {
  [&] { FAIL() << what; }();
  throw std::runtime_error(what);
}

inline std::filesystem::path make_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-store-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) fail_current_test("mkdtemp failed for " + tmpl);
  return std::filesystem::path(tmpl);
}

inline crypto::Key32 key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k{};
  k.fill(fill);
  return crypto::Key32::take(k);
}

inline RowId row_of(std::uint8_t fill) {
  RowId r{};
  r.fill(fill);
  return r;
}

// A frame of the store's write-ahead log: 24 bytes of header and a page of 4,096.
inline constexpr std::uintmax_t kLogFrameBytes = 4096 + kLogFrameHeaderBytes;

// A row id that carries `n` in its first four bytes: distinct ids for many rows.
inline RowId numbered_row(std::uint32_t n) {
  RowId r{};
  for (int i = 0; i < 4; ++i) r[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return r;
}

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes to_bytes(const crypto::SecretBytes& s) { return Bytes(s.begin(), s.end()); }

// Runs the sqlite3 shell on the database and answers its output (and the exit status).
inline std::string sqlite_shell(const std::filesystem::path& db, const std::string& sql,
                                int* status = nullptr) {
  const std::string cmd = "sqlite3 -batch '" + db.string() + "' \"" + sql + "\" 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  if (status != nullptr) *status = rc;
  return out;
}

inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every file under the account directory (store.db, its WAL and shared memory, blobs).
inline std::vector<std::filesystem::path> store_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  return out;
}

// The files under `dir` that contain `needle` anywhere in their raw bytes.
inline std::vector<std::string> files_containing(const std::filesystem::path& dir,
                                                 ByteView needle) {
  std::vector<std::string> hits;
  for (const auto& f : store_files(dir)) {
    const Bytes raw = read_file(f);
    if (!raw.empty() && ::memmem(raw.data(), raw.size(), needle.data(), needle.size()) != nullptr) {
      hits.push_back(f.filename().string());
    }
  }
  return hits;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = dir_ = make_temp_dir(); }
  void TearDown() override {
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  Store& open() {
    auto s = open_store(dir_, master_.view());
    if (!s) fail_current_test("open_store: " + std::string(store_error_message(s.error())));
    store_.emplace(std::move(*s));
    return *store_;
  }
  void close() {
    ASSERT_TRUE(store_.has_value());
    ASSERT_TRUE(close_store(*store_).has_value());
    store_.reset();
  }
  ItemId new_item() {
    if (!store_) fail_current_test("new_item: no open store");
    auto id = store_create_item_txn(*store_);
    if (!id)
      fail_current_test("store_create_item_txn: " + std::string(store_error_message(id.error())));
    return *id;
  }
  std::filesystem::path db_path() const { return dir_ / "store.db"; }
  // The database's write-ahead log, and its size (0 when there is none).
  std::filesystem::path log_path() const { return dir_ / "store.db-wal"; }
  std::uintmax_t log_size() const {
    std::error_code ec;
    const std::uintmax_t n = std::filesystem::file_size(log_path(), ec);
    return ec ? 0 : n;
  }

  std::filesystem::path root_;  // removed at the end
  std::filesystem::path dir_;   // the account directory, root_ or below it
  crypto::Key32 master_ = key_of(0x42);
  std::optional<Store> store_;
};

}  // namespace vantrel::store::testing
