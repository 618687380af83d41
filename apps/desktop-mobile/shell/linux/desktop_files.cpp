// The link scheme and the login start as desktop files, xdg-open as the opener, the user's
// language from the environment.

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "vantrel/shell/linux/desktop_services.hpp"
#include "vantrel/shell/linux/process_start.hpp"
#include "vantrel/shell/shell/files.hpp"

// Connects the program to a Linux desktop through per-user desktop entries, environment variables
// and child processes. The factories near the end hand out the link, autostart, opener and
// language objects, which keep only the strings given to them, so the desktop files themselves are
// the lasting state. Link registration and autostart share the directory lookup and the Exec
// quoting. Three process helpers build on spawn_process, which leaves the child to be reaped; they
// differ in whether the caller waits for its end, for a limited time or not at all.
extern char** environ;

namespace vantrel::shell::linux_host {

namespace {

// A relative or empty value counts as unset, in the variable and in HOME alike. With
// XDG_CONFIG_HOME=conf and HOME=/home/u, the fallback .config gives /home/u/.config; without an
// absolute HOME either there is no directory, and the caller must handle that.
std::optional<std::filesystem::path> env_dir(const char* variable, const char* home_relative) {
  if (const char* v = std::getenv(variable); v != nullptr && v[0] == '/') return v;
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/')
    return std::filesystem::path(h) / home_relative;
  return std::nullopt;
}

// A name as one line of a desktop entry: the line ends and other control characters become
// spaces, so the name cannot add a key of its own.
std::string entry_name(std::string name) {
  for (char& c : name) {
    // The cast matters where char is signed: the bytes of a UTF-8 letter such as 0xC3 0xA9 would
    // be negative, compare below 0x20 and be blanked.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return name;
}

// The program path as one Exec argument. A path of none of the format's reserved characters is
// written bare: xdg-open's own reader (the one a session without a desktop environment gets, such
// as openbox alone) takes the first blank-separated word as it stands and would look for a
// program named with the quotes. Any other path is quoted as the format defines: inside the
// quotes '"', '`', '$' and '\' take a backslash, and every backslash is doubled again as the
// file's string escape. '%' is doubled either way.
std::string exec_argument(std::string_view program) {
  // '%' is not in this set because quoting does not protect it: /opt/a%b stays bare and becomes
  // /opt/a%%b, while /opt/a b is written inside quotes.
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  const bool bare = program.find_first_of(kReserved) == std::string_view::npos;
  std::string out = bare ? "" : "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$') {
      // Two backslashes reach the file. Undoing the string escape leaves one, which then escapes
      // the character inside the quotes, so $ is stored as \\$.
      out += "\\\\";
      out += c;
    } else if (c == '\\') {
      // Four backslashes reach the file for one in the path: the string escape halves them to two,
      // and the quoting rule reads those two as one.
      out += "\\\\\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  if (!bare) out += '"';
  return out;
}

// links_in filters by the schemes given at construction, whereas register_schemes works on the
// list passed to it, so a caller has to keep the two lists in step.
class DesktopDeepLinks final : public host::DeepLinks {
 public:
  DesktopDeepLinks(std::string identifier, std::string program, std::vector<std::string> schemes,
                   std::string name)
      : identifier_(std::move(identifier)),
        program_(std::move(program)),
        schemes_(std::move(schemes)),
        name_(std::move(name)) {}

  std::expected<void, std::string> register_schemes(
      const std::vector<std::string>& schemes) override {
    const auto data = env_dir("XDG_DATA_HOME", ".local/share");
    if (!data) return std::unexpected("neither XDG_DATA_HOME nor HOME is an absolute path");
    const std::string name = identifier_ + ".desktop";
    std::string mime;
    for (const auto& s : schemes) mime += "x-scheme-handler/" + s + ";";
    const std::string text = "[Desktop Entry]\nType=Application\nName=" + name_ +
                             "\nExec=" + exec_argument(program_) + " %u\nMimeType=" + mime +
                             "\nNoDisplay=true\n";
    const auto file = *data / "applications" / name;
    // The entry has to exist before the loop below, since xdg-mime is given only its file name and
    // the desktop looks that name up in the applications directory.
    if (auto ec = write_file_atomically(file, text))
      return std::unexpected("cannot write " + file.string() + ": " + ec.message());
    for (const auto& s : schemes) {
      // Blocks until xdg-mime ends. The first failure stops the loop, leaving the file and the
      // schemes already assigned in place; calling again rewrites the same file and repeats the
      // assignments.
      auto status = run_and_wait({"xdg-mime", "default", name, "x-scheme-handler/" + s});
      if (!status) return std::unexpected(status.error());
      if (*status != 0)
        return std::unexpected("xdg-mime default failed for " + s + " (exit status " +
                               std::to_string(*status) + ")");
    }
    return {};
  }

  std::vector<std::string> links_in(const std::vector<std::string>& arguments) const override {
    return host::links_in(arguments, schemes_);
  }

 private:
  std::string identifier_, program_;
  std::vector<std::string> schemes_;
  std::string name_;
};

// Nothing is cached: each call works out the path and looks at the file again, so a change made by
// the user or a desktop tool shows in the next answer.
class DesktopAutostart final : public host::Autostart {
 public:
  DesktopAutostart(std::string identifier, std::string program, std::string name)
      : identifier_(std::move(identifier)), program_(std::move(program)), name_(std::move(name)) {}

  std::expected<bool, std::string> enabled() override {
    auto file = path();
    if (!file) return std::unexpected(file.error());
    std::error_code ec;
    // A missing file sets no error and simply means that autostart is off; ec is set only when the
    // lookup itself fails, for example in a directory that may not be searched.
    if (!std::filesystem::exists(*file, ec)) {
      if (ec) return std::unexpected("cannot read " + file->string() + ": " + ec.message());
      return false;
    }
    auto read = read_small_file(*file, 64 * 1024);
    if (read.error)
      return std::unexpected("cannot read " + file->string() + ": " + read.error.message());
    std::string_view rest = read.bytes;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      auto line = rest.substr(0, nl);
      // The npos case ends the loop after a last line without a line end. Without it, npos + 1
      // wraps to 0 and the same line would be read forever.
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
      // An entry can be present and still switched off by this key, so the existence of the file
      // alone does not decide.
      if (line == "Hidden=true") return false;
    }
    return true;
  }

  std::expected<void, std::string> set(bool on) override {
    auto file = path();
    if (!file) return std::unexpected(file.error());
    if (!on) {
      std::error_code ec;
      // Removing a file that is not there sets no error, so switching off twice succeeds.
      std::filesystem::remove(*file, ec);
      if (ec) return std::unexpected("cannot remove " + file->string() + ": " + ec.message());
      return {};
    }
    // The hidden argument stands outside the quoted program path, so it arrives as an argument of
    // its own. The file is written whole, which also drops an earlier Hidden=true.
    const std::string text = "[Desktop Entry]\nType=Application\nName=" + name_ +
                             "\nExec=" + exec_argument(program_) + " " +
                             std::string(host::kHiddenArgument) +
                             "\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n";
    if (auto ec = write_file_atomically(*file, text))
      return std::unexpected("cannot write " + file->string() + ": " + ec.message());
    return {};
  }

 private:
  std::expected<std::filesystem::path, std::string> path() const {
    const auto config = env_dir("XDG_CONFIG_HOME", ".config");
    if (!config) return std::unexpected("neither XDG_CONFIG_HOME nor HOME is an absolute path");
    return *config / "autostart" / (identifier_ + ".desktop");
  }
  std::string identifier_, program_, name_;
};

// Both entry points run their check first, so a refused link or path never starts a process.
class XdgOpener final : public host::Opener {
 public:
  std::expected<void, host::OpenError> open_url(std::string_view url) override {
    if (auto e = host::check_open_url(url)) return std::unexpected(std::move(*e));
    return start(url);
  }
  std::expected<void, host::OpenError> open_path(std::string_view path) override {
    if (auto e = host::check_open_path(path)) return std::unexpected(std::move(*e));
    return start(path);
  }

 private:
  // xdg-open that finds no program for the link ends at once with a non-zero status; one that
  // found one either ends with 0 or stays while the program it started runs. So a start is a
  // failure only when xdg-open ends unsuccessfully within the first moments.
  static std::expected<void, host::OpenError> start(std::string_view what) {
    // The target is one element of the argument list and no shell is involved, so blanks and shell
    // characters in it have no special meaning here. The caller may be held for up to the verdict
    // time of 1.5 seconds.
    auto started = spawn_watched({"xdg-open", std::string(what)}, kOpenerVerdict);
    if (!started)
      return std::unexpected(host::OpenError{host::OpenError::Kind::StartFailed, started.error()});
    return {};
  }
  static constexpr std::chrono::milliseconds kOpenerVerdict{1500};
};

class EnvLocale final : public host::Locale {
 public:
  std::optional<std::string> first_language() const override {
    // An unset variable gives no value while a set but empty one gives an empty text, so
    // first_language_of can tell them apart. The views point into the environment and are used
    // only during this call.
    auto get = [](const char* name) -> std::optional<std::string_view> {
      const char* v = std::getenv(name);
      if (v == nullptr) return std::nullopt;
      return std::string_view(v);
    };
    return host::first_language_of(get("LANGUAGE"), get("LC_ALL"), get("LC_MESSAGES"), get("LANG"));
  }
};

}  // namespace

// argv must hold at least the program's name, which is searched in PATH. On success the caller
// owns the child and has to wait for it, or it stays a zombie after it ends.
std::expected<pid_t, std::string> spawn_process(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow the strings of argv, which outlive the spawn call; the cast only satisfies
  // the parameter type of posix_spawnp.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  // posix_spawnp returns the error number itself, so the text is made from rc and not from errno.
  if (rc != 0) return std::unexpected("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

std::expected<int, std::string> run_and_wait(const std::vector<std::string>& argv) {
  auto pid = spawn_process(argv);
  if (!pid) return std::unexpected(pid.error());
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected("cannot wait for " + argv[0]);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by a signal is reported as shells do it: signal 9 gives 137, which a caller
  // testing for 0 takes as a failure.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

std::expected<void, std::string> spawn_reaped(const std::vector<std::string>& argv) {
  auto pid = spawn_process(argv);
  if (!pid) return std::unexpected(pid.error());
  // The thread takes the pid by value because this function returns at once; its only task is to
  // reap the child, and the exit status is dropped.
  std::thread([p = *pid] {
    int status = 0;
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::expected<void, std::string> spawn_watched(const std::vector<std::string>& argv,
                                               std::chrono::milliseconds verdict) {
  auto pid = spawn_process(argv);
  if (!pid) return std::unexpected(pid.error());
  // The descriptor becomes readable when the child ends, which allows a wait with a time limit
  // that waitpid lacks. If it cannot be had, the code goes straight to the reaping thread and
  // reports success.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (fd >= 0) {
    pollfd ready{fd, POLLIN, 0};
    int r = 0;
    const auto until = std::chrono::steady_clock::now() + verdict;
    do {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      // The time left is worked out anew after each interruption, so signals cannot stretch the
      // wait. It is held at 0 or more because a negative timeout makes poll wait without limit.
      r = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    } while (r < 0 && errno == EINTR);
    ::close(fd);
    if (r > 0) {
      int status = 0;
      while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      const int code = WIFEXITED(status) ? WEXITSTATUS(status)
                                         : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      return std::unexpected(argv[0] + " could not open it (exit status " + std::to_string(code) +
                             ")");
    }
  }
  // Reached when no verdict came in time: the child keeps running, the start counts as successful,
  // and this thread reaps it whenever it ends.
  std::thread([p = *pid] {
    int status = 0;
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

// Follows the kernel's link to the running executable, so the result does not depend on argv[0] or
// the working directory; empty when the link cannot be read.
std::string running_program() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// Prefers the runtime directory, then the cache directory, then the temporary one. It only builds
// the path and creates nothing.
std::filesystem::path instance_dir(std::string_view identifier) {
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r != nullptr && r[0] == '/')
    return std::filesystem::path(r) / identifier;
  if (auto cache = env_dir("XDG_CACHE_HOME", ".cache")) return *cache / identifier;
  return std::filesystem::temp_directory_path() / identifier;
}

std::unique_ptr<host::DeepLinks> make_deep_links(std::string identifier, std::string program,
                                                 std::vector<std::string> schemes,
                                                 std::string name) {
  // Made before the moves below, because an empty name falls back to the identifier, which is
  // moved from afterwards.
  std::string shown = entry_name(name.empty() ? identifier : name);
  return std::make_unique<DesktopDeepLinks>(std::move(identifier), std::move(program),
                                            std::move(schemes), std::move(shown));
}

std::unique_ptr<host::Autostart> make_autostart(std::string identifier, std::string program,
                                                std::string name) {
  std::string shown = entry_name(name.empty() ? identifier : name);
  return std::make_unique<DesktopAutostart>(std::move(identifier), std::move(program),
                                            std::move(shown));
}

std::unique_ptr<host::Opener> make_opener() { return std::make_unique<XdgOpener>(); }

std::unique_ptr<host::Locale> make_locale() { return std::make_unique<EnvLocale>(); }

}  // namespace vantrel::shell::linux_host
