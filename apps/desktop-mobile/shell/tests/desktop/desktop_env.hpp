#pragma once
// A scratch home for the desktop tests: HOME, the XDG folders and XDG_RUNTIME_DIR in a folder of
// its own (restored afterwards), and a bin folder put first on PATH.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace vantrel::shell::testing {

class ScratchDesktop {
 public:
  ScratchDesktop() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-desk-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    for (const char* d : {"home", "data", "config", "cache", "run", "bin"})
      std::filesystem::create_directories(root_ / d);
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
    set("HOME", root_ / "home");
    set("XDG_DATA_HOME", root_ / "data");
    set("XDG_CONFIG_HOME", root_ / "config");
    set("XDG_CACHE_HOME", root_ / "cache");
    set("XDG_RUNTIME_DIR", root_ / "run");
    const char* path = std::getenv("PATH");
    set("PATH", (root_ / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  }
  ~ScratchDesktop() {
    for (const auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const noexcept { return root_; }
  std::filesystem::path dir(const char* name) const { return root_ / name; }

  // Puts an executable script `name` into the bin folder.
  void add_program(const std::string& name, const std::string& script) {
    const auto p = root_ / "bin" / name;
    std::ofstream(p) << script;
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }

  void set(const std::string& name, const std::filesystem::path& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vantrel::shell::testing
