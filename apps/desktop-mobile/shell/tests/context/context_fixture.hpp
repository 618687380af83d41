/*
 * Builds throwaway folders of interface files and turns them into the asset tables that the
 * context tests serve from. A test writes files into a TempFolder and then passes it to table_of,
 * which records a test failure and returns an empty table if the build fails.
 */
#pragma once
// Fixture folders of interface files for the context's tests, and the tables built from them.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "asset_embed.hpp"
#include "vantrel/shell/context/assets.hpp"

namespace vantrel::shell::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-shell-XXXXXX").string();
    // mkdtemp replaces the X characters inside tmpl itself, so path_ is copied only after it
    // succeeds. On failure path_ stays empty, and the destructor then removes nothing.
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  void write(const std::string& relative, std::string_view bytes) const {
    const auto p = path_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  }

 private:
  std::filesystem::path path_;
};

inline EmbeddedAssets table_of(const TempFolder& folder) {
  auto table = embed::build_asset_table(folder.path());
  EXPECT_TRUE(table) << (table ? "" : table.error());
  return table ? std::move(*table) : EmbeddedAssets{};
}

inline std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace vantrel::shell::testing
