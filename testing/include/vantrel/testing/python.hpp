#pragma once
// Runs a Python script as an independent peer for a cross-check: the script and its input go
// to a scratch folder, the output comes back as text.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/testing/testdata.hpp"

namespace vantrel::testing {

// The first interpreter that can import `module` ("hashlib", "mnemonic"): python3 on the path,
// then the system one (Debian's python3-* modules belong to /usr/bin/python3).
inline std::optional<std::string> find_python_with(std::string_view module) {
  for (const char* candidate : {"python3", "/usr/bin/python3"}) {
    const std::string probe =
        std::string(candidate) + " -c 'import " + std::string(module) + "' >/dev/null 2>&1";
    if (std::system(probe.c_str()) == 0) return candidate;
  }
  return std::nullopt;
}

struct ScriptResult {
  int status = -1;
  std::string output;

  // The output, one entry a line.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

// Runs `script` with `python`, the path of a file holding `input` as its one argument.
inline ScriptResult run_python_script(const std::string& python, std::string_view script,
                                      std::string_view input) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("vantrel-python-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "run.py") << script;
  std::ofstream(dir / "input.txt") << input;
  const std::string cmd =
      python + " '" + (dir / "run.py").string() + "' '" + (dir / "input.txt").string() + "'";
  ScriptResult result;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) result.output.append(buf, n);
    result.status = ::pclose(p);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return result;
}

}  // namespace vantrel::testing

// Binds `var` (a std::string) to an interpreter that has `module`, or ends the test: a failure
// under CI=true, a skip otherwise.
#define VANTREL_PYTHON_WITH(var, module)                                               \
  const auto var##_found = ::vantrel::testing::find_python_with(module);               \
  if (!var##_found) {                                                                  \
    if (::vantrel::testing::in_ci()) FAIL() << "python3 module missing: " << (module); \
    GTEST_SKIP() << "python3 module missing: " << (module);                            \
  }                                                                                    \
  const std::string var = *var##_found
