#pragma once
// A fresh temporary directory for a benchmark's files, under VANTREL_BENCH_DIR (default the
// system's temporary directory).
#include <stdlib.h>
#include <sys/vfs.h>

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

// Where a benchmark's store lives, named in its label: "tmpfs" (memory) or "disk".
inline const char* medium_of(const std::filesystem::path& dir) {
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return "unknown";
  return fs.f_type == 0x01021994 /* TMPFS_MAGIC */ ? "tmpfs" : "disk";
}

// A fresh directory on the disk (VANTREL_BENCH_DISK_DIR, default /var/tmp) or on tmpfs
// (VANTREL_BENCH_TMPFS_DIR, default /dev/shm), for the benchmarks that report both figures.
inline std::filesystem::path temp_dir_on(bool tmpfs) {
  const char* base = std::getenv(tmpfs ? "VANTREL_BENCH_TMPFS_DIR" : "VANTREL_BENCH_DISK_DIR");
  std::string tmpl = (std::filesystem::path(base != nullptr ? base
                                            : tmpfs         ? "/dev/shm"
                                                            : "/var/tmp") /
                      "vantrel-bench-XXXXXX")
                         .string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

}  // namespace vantrel::bench
