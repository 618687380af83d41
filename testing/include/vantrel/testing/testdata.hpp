#pragma once
// Locates the public test vectors, which live beside the checkout and are never copied into it.
// A test that needs them fails when they are missing under CI=true and is skipped otherwise.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "vantrel/testing/testdata_dir.hpp"

namespace vantrel::testing {

inline std::filesystem::path testdata_dir() {
  if (const char* env = std::getenv("VANTREL_TESTDATA_DIR"); env != nullptr && *env != '\0') {
    return env;
  }
  return VANTREL_TESTDATA_DIR;
}

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

inline std::optional<std::filesystem::path> find_testdata(std::string_view relative) {
  std::filesystem::path p = testdata_dir() / std::filesystem::path(relative);
  std::error_code ec;
  if (std::filesystem::exists(p, ec)) return p;
  return std::nullopt;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace vantrel::testing

// Binds `var` (a std::filesystem::path) to a file or folder of the test vectors, or ends the test.
#define VANTREL_TESTDATA(var, relative)                                                           \
  const auto var##_found = ::vantrel::testing::find_testdata(relative);                           \
  if (!var##_found) {                                                                             \
    if (::vantrel::testing::in_ci()) {                                                            \
      FAIL() << "test data missing: " << (::vantrel::testing::testdata_dir() / (relative));       \
    } else {                                                                                      \
      GTEST_SKIP() << "test data missing: " << (::vantrel::testing::testdata_dir() / (relative)); \
    }                                                                                             \
  }                                                                                               \
  const std::filesystem::path var = *var##_found
