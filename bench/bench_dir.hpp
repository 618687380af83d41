#pragma once
// A fresh temporary directory for a benchmark's files, under VANTREL_BENCH_DIR (default the
// system's temporary directory).
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vantrel::bench {

inline std::filesystem::path temp_dir() {
  const char* base = std::getenv("VANTREL_BENCH_DIR");
  std::string tmpl =
      ((base != nullptr ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
       "vantrel-bench-XXXXXX")
          .string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

}  // namespace vantrel::bench
