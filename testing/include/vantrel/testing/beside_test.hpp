#pragma once
// The programs and checkout files a test starts or reads are named on its compile line by their
// path relative to the test's own executable (vantrel_test_path in cmake/Vantrel.cmake), so that
// the line names no path of the checkout. beside_test() turns such a path into the absolute path
// in the tree of the executable that runs: a test never starts another checkout's program.

#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel::testing {

// The folder of the running executable. Throws std::filesystem::filesystem_error when
// /proc/self/exe cannot be read.
inline const std::filesystem::path& test_executable_dir() {
  static const std::filesystem::path dir =
      std::filesystem::read_symlink("/proc/self/exe").parent_path();
  return dir;
}

// `relative` joined to the executable's folder, without "." and ".." steps.
inline std::string beside_test(std::string_view relative) {
  return (test_executable_dir() / std::filesystem::path(relative)).lexically_normal().string();
}

}  // namespace vantrel::testing
