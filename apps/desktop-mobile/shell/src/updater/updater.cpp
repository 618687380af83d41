/*
 * Finds, downloads, verifies and installs program updates. update_pass fetches the manifest; in
 * automatic mode a found record goes straight to updater_download, otherwise UpdaterStatus keeps
 * it until install_update takes it. updater_download verifies the package, then swaps a portable
 * program in place or keeps a deb package in memory, and stores the result as ready.
 * install_staged reads the file back from disk, verifies it again and starts it or hands it to the
 * installer. updater_loop repeats the pass at intervals, and install_pending_on_quit hands over a
 * staged package as the program ends.
 */
#include "vantrel/shell/updater/updater.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

#include "vantrel/net/http_stream.hpp"
#include "vantrel/proto/deployment/deployment_install.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/prefs/app_prefs.hpp"
#include "vantrel/shell/shell/build_info.hpp"
#include "vantrel/shell/startup/setup.hpp"
#include "vantrel/shell/updater/registration.hpp"

namespace vantrel::shell {
namespace {

constexpr std::string_view kUpdaterTarget = "vantrel::shell::updater";
constexpr std::chrono::milliseconds kCheckTimeout{120'000};
constexpr std::size_t kManifestCap = std::size_t{1} << 20;

std::string_view bundle_type_of(std::string_view flavour) noexcept {
  return flavour == "deb" ? std::string_view("deb") : std::string_view("unknown");
}

std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

AppPrefs prefs_of(const ShellApp& app) {
  const PrefsStore* store = app.states().find<PrefsStore>();
  return store != nullptr ? store->snapshot() : AppPrefs{};
}

net::HttpSettings http_settings(const UpdaterOptions& options, std::chrono::milliseconds timeout,
                                std::size_t cap) {
  net::HttpSettings settings;
  settings.request_timeout = timeout;
  settings.answer_cap = cap;
  settings.deployment = config::installed_deployment();
  settings.trust = options.trust;
  return settings;
}

std::string http_failure(const net::HttpError& e) {
  return std::string(net::http_error_name(e.kind)) + ": " + e.detail;
}

// The check: the manifest's record, none when nothing newer is offered, or an error text.
rt::awaitable<std::expected<std::optional<UpdateRecord>, std::string>> check_for_update(
    const net::HttpClient& client, const std::string& url, std::string current,
    std::string target) {
  using Result = std::expected<std::optional<UpdateRecord>, std::string>;
  // `client` and `url` are references, so the caller must keep both alive until this coroutine
  // ends; update_pass holds them in its own frame.
  net::HttpRequest request;
  request.url = url;
  request.headers.push_back({"Accept", "application/json"});
  auto answer = co_await client.send(std::move(request));
  if (!answer)
    co_return Result(std::unexpect, "failed to check for updates: " + http_failure(answer.error()));
  // An answer of 204 means that nothing newer is offered. It carries no body, so it has to be
  // handled before the manifest is parsed.
  if (answer->status == 204) co_return Result(std::nullopt);
  if (answer->status < 200 || answer->status > 299)
    co_return Result(std::unexpect,
                     "update endpoint did not respond with a successful status code " +
                         std::to_string(answer->status));
  const std::string body(answer->body.begin(), answer->body.end());
  auto record = read_update_manifest(body, current, target);
  if (!record)
    co_return Result(std::unexpect, "failed to deserialize update response: " + record.error());
  co_return Result(std::move(*record));
}

bool starts_with_bytes(proto::ByteView bytes, std::string_view magic) {
  return bytes.size() >= magic.size() &&
         std::equal(magic.begin(), magic.end(), bytes.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Where the swap keeps the program it replaced, beside it.
std::filesystem::path previous_program_path(std::filesystem::path executable) {
  // Replaces an existing extension or adds one: `/opt/app/prog` gives `/opt/app/prog.exe.old`.
  // portable_swap and put_back_previous_program both take the name from here, so that one finds
  // what the other left.
  executable.replace_extension("exe.old");
  return executable;
}

// Split into two literals because a hex escape takes in every hex digit that follows and would
// swallow the `E` of `ELF`.
constexpr std::string_view kElfMagic =
    "\x7f"
    "ELF";
// The header of an ar archive, the container format of a .deb file.
constexpr std::string_view kDebMagic = "!<arch>\n";

// The package of `record`, verified and staged for the context's flavour: the ready state, or
// a failure code.
rt::awaitable<std::expected<ipc::UpdateState, std::string>> updater_download(
    ShellApp& app, const UpdateRecord& record, const InstallContext& context,
    const UpdaterOptions& options) {
  using Result = std::expected<ipc::UpdateState, std::string>;
  // Reported before the first byte arrives, so without a percentage. `context.source` must be set
  // by the caller, as it is read further down without a test.
  emit_update_state(app, ipc::update::Downloading{record.version, std::nullopt});
  auto client = net::HttpStreamClient::create(
      http_settings(options, options.download_timeout, options.package_cap));
  if (!client) {
    VANTREL_EVENT(rt::log::Level::Warn, kUpdaterTarget, "update_download_failed",
                  rt::log::Field("error", http_failure(client.error())));
    co_return Result(std::unexpect, "network");
  }
  if (!record.download_url.starts_with("https:"))
    VANTREL_EVENT(rt::log::Level::Warn, kUpdaterTarget, "update_download_not_https",
                  rt::log::Field("url", record.download_url));
  net::HttpRequest request;
  request.url = record.download_url;
  request.headers.push_back({"Accept", "application/octet-stream"});
  // The body is counted and kept piece by piece as it arrives, so the interface sees the
  // download move; an answer outside 2xx is not read.
  std::optional<DownloadProgress> progress;
  proto::Bytes package;
  // Runs before the first chunk and creates `progress`, which on_chunk uses without a test. For a
  // status outside 2xx it returns false and leaves `progress` empty.
  net::HttpHeadSink on_head = [&](const net::HttpResponse& head) {
    if (head.status < 200 || head.status > 299) return false;
    std::optional<std::uint64_t> total;
    if (auto length = head.header("Content-Length")) total = content_length_value(*length);
    // The announced length is only a hint. The reservation is limited to package_cap, so a huge
    // Content-Length does not claim that much memory.
    if (total)
      package.reserve(
          static_cast<std::size_t>(std::min<std::uint64_t>(*total, options.package_cap)));
    progress.emplace(total);
    return true;
  };
  net::HttpChunkSink on_chunk = [&](proto::ByteView chunk) {
    // add answers only when the shown percentage should move, so small chunks do not each send an
    // event to the windows.
    if (auto due = progress->add(chunk.size()))
      emit_update_state(app, ipc::update::Downloading{record.version, *due});
    package.insert(package.end(), chunk.begin(), chunk.end());
  };
  auto sending = client->send(std::move(request), std::move(on_head), std::move(on_chunk));
  auto answer = co_await std::move(sending);
  if (!answer) {
    VANTREL_EVENT(rt::log::Level::Warn, kUpdaterTarget, "update_download_failed",
                  rt::log::Field("error", http_failure(answer.error())));
    co_return Result(std::unexpect, "network");
  }
  if (answer->status < 200 || answer->status > 299) {
    VANTREL_EVENT(rt::log::Level::Warn, kUpdaterTarget, "update_download_failed",
                  rt::log::Field("error", "Download request failed with status: " +
                                              std::to_string(answer->status)));
    co_return Result(std::unexpect, "network");
  }

  // Nothing is written to disk or staged before this holds. It binds the bytes to the deployment's
  // key and to record.version, so the manifest alone cannot decide what gets installed.
  if (auto verified = verify_update_signature(context.source->pubkey, record.signature, package,
                                              record.version);
      !verified) {
    VANTREL_EVENT(rt::log::Level::Warn, kUpdaterTarget, "update_download_failed",
                  rt::log::Field("error", verified.error()));
    co_return Result(std::unexpect, "signature");
  }

  // An empty `package` means that the program has already been swapped at its path; a filled one
  // still has to go to the installer. install_staged and install_pending_on_quit tell the two
  // cases apart by this member alone.
  StagedUpdate staged{record, std::nullopt};
  if (context.flavour == "portable") {
    if (auto swapped = portable_swap(package, context.executable); !swapped) {
      VANTREL_EVENT(rt::log::Level::Warn, kUpdaterTarget, "update_install_failed",
                    rt::log::Field("error", swapped.error()));
      co_return Result(std::unexpect, "install");
    }
  } else if (context.flavour == "deb") {
    if (!starts_with_bytes(package, kDebMagic)) co_return Result(std::unexpect, "install");
    staged.package = package;
  } else {
    co_return Result(std::unexpect, "not_configured");
  }
  // Once the update is stored, try_begin_pass refuses new passes until take_ready removes it.
  if (UpdaterStatus* status = app.states().find<UpdaterStatus>())
    status->put_ready(std::move(staged));
  VANTREL_EVENT(rt::log::Level::Info, kUpdaterTarget, "update_ready",
                rt::log::Field("version", record.version));
  co_return Result(ipc::update::Ready{record.version});
}

void sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// `code` picks the reply in update_install_failure and is only a view, so it must refer to a
// literal; `error` is the text for the log.
struct InstallFailure {
  std::string_view code;  // "signature" or "install"
  std::string error;
};

std::expected<proto::Bytes, std::string> read_file_capped(const std::filesystem::path& path,
                                                          std::size_t cap) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path.string() + ": cannot be read");
  proto::Bytes bytes;
  char buf[64 * 1024];
  // read fails on the last, shorter block but still sets gcount, so the second test keeps that
  // tail. A file of 100 KiB gives one block of 64 KiB and one of 36 KiB, and the third round ends
  // the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    const auto n = static_cast<std::size_t>(in.gcount());
    if (bytes.size() + n > cap) return std::unexpected(path.string() + ": larger than an update");
    bytes.insert(bytes.end(), buf, buf + n);
  }
  // The end of the file also stops the loop; bad() singles out a real read error, so a partly read
  // file is not returned as a whole one.
  if (in.bad()) return std::unexpected(path.string() + ": cannot be read");
  return bytes;
}

// The package written into a folder of its own (mode 0700) under `parent`, under a fixed name:
// the manifest's texts never name a path.
std::expected<std::filesystem::path, std::string> write_package(proto::ByteView bytes,
                                                                std::filesystem::path parent) {
  if (parent.empty()) {
    std::error_code ec;
    parent = std::filesystem::temp_directory_path(ec);
    if (ec) parent = "/tmp";
  }
  // mkdtemp replaces the six X characters in the string itself, so `pattern` holds the real folder
  // name afterwards.
  std::string pattern = (parent / "vantrel-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected(pattern + ": " + std::system_category().message(errno));
  const std::filesystem::path file = std::filesystem::path(pattern) / "update.deb";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out)
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    // Flushing brings a write error, such as a full disk, into the stream's state before the path
    // is returned. The stream closes as the block is left.
    if (out) out.flush();
    if (out) return file;
  }
  std::error_code ec;
  std::filesystem::remove_all(pattern, ec);
  return std::unexpected(file.string() + ": cannot be written");
}

// A refused swap undone: the previous program renamed back over the file at the program's path
// (one rename, so a program is in place at every moment). Where that cannot be done the refused
// file loses its execute rights, so it cannot start unchecked.
std::string put_back_previous_program(const std::filesystem::path& executable) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::rename(previous_program_path(executable), executable, ec);
  if (!ec) return "the previous program was put back";
  std::error_code chmod_ec;
  fs::permissions(executable,
                  fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::remove, chmod_ec);
  return "the previous program could not be put back (" + ec.message() + "); the refused file " +
         (chmod_ec ? "kept its execute rights (" + chmod_ec.message() + ")"
                   : "can no longer be run");
}

// The install step: the bytes that are about to run (the swapped program at its path, or the
// package as written for the installer) read back from disk and verified once more, then the
// program started again or the package handed to the installer.
std::expected<void, InstallFailure> install_staged(const StagedUpdate& staged,
                                                   const InstallContext& context,
                                                   const UpdaterOptions& options) {
  if (!context.source) return std::unexpected(InstallFailure{"install", "no update key"});
  std::filesystem::path file = context.executable;
  if (staged.package) {
    auto written = write_package(*staged.package, options.package_dir);
    if (!written) return std::unexpected(InstallFailure{"install", written.error()});
    file = *written;
  }
  // A file that fails its check never stays where it would run: the package's folder goes, and
  // the swapped program gives way to the previous one.
  const auto discard_package = [&] {
    std::error_code ec;
    if (staged.package) std::filesystem::remove_all(file.parent_path(), ec);
  };
  // Undoes the step before it returns the error: a package's folder is removed, while a swapped
  // program gives way to the previous one and the result of that is added to the text.
  const auto refuse = [&](std::string_view code, std::string error) {
    discard_package();
    if (!staged.package) error += "; " + put_back_previous_program(file);
    return std::unexpected(InstallFailure{code, std::move(error)});
  };
  // Checks what is on disk now, not the bytes held in memory, since the file could differ from
  // what was downloaded and verified.
  auto bytes = read_file_capped(file, options.package_cap);
  if (!bytes) return refuse("install", bytes.error());
  if (auto verified = verify_update_signature(context.source->pubkey, staged.record.signature,
                                              *bytes, staged.record.version);
      !verified)
    return refuse("signature", verified.error());
  // On success the package's folder is left in place: the installer is given a path and may still
  // be reading the file after this returns.
  auto started = staged.package ? options.open_installer(file) : options.relaunch(file);
  if (!started) {
    // The verified program stays in place: it is what the next start should run.
    discard_package();
    return std::unexpected(InstallFailure{"install", started.error()});
  }
  return {};
}

// `args` is taken by value because argv points into its strings, and those pointers must be
// writable; the list has to end with a null pointer. With `wait` set, success means that the child
// exited with 0; without it, only that the child was started.
std::expected<void, std::string> spawn_detached(std::vector<std::string> args, bool wait) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: the waiter outlives this process and its terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // Nothing of this process past the standard three: its sockets, locks and stores stay its own.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself instead of setting errno, and it searches PATH
  // for a name without a slash, such as `xdg-open`.
  const int rc = ::posix_spawnp(&pid, argv[0], &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(args[0] + ": " + std::system_category().message(rc));
  if (!wait) return {};
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(args[0] + " did not take the file");
  return {};
}

rt::awaitable<std::expected<ipc::UpdateStatusView, ipc::CommandError>> check_now_body(
    App& a, UpdaterOptions options) {
  ShellApp* app = shell_app(a);
  if (app == nullptr)
    co_return std::unexpected(ipc::CommandError::from_kind(proto::ErrorKind::Internal));
  const bool automatic = auto_update_in_effect(*app, options.context());
  co_return co_await update_pass(*app, automatic, std::move(options));
}

rt::awaitable<std::expected<ipc::UpdateStatusView, ipc::CommandError>> set_auto_body(
    App& a, bool on, UpdaterOptions options) {
  ShellApp* app = shell_app(a);
  if (app == nullptr)
    co_return std::unexpected(ipc::CommandError::from_kind(proto::ErrorKind::Internal));
  // Saved before the check, because check_now_body asks auto_update_in_effect again and has to see
  // the new value.
  if (PrefsStore* prefs = app->states().find<PrefsStore>()) set_auto_update(*prefs, on);
  ipc::UpdateStatusView view = update_target(*app);
  if (on) {
    auto checked = co_await check_now_body(a, std::move(options));
    if (!checked) co_return checked;
    view = std::move(*checked);
  }
  // The switch itself reaches every window, also when no pass ran.
  app->emit_to_all(kUpdateStateEvent, ipc::to_json(view));
  co_return view;
}

rt::awaitable<std::expected<void, ipc::CommandError>> install_body(App& a, UpdaterOptions options) {
  ShellApp* app = shell_app(a);
  if (app == nullptr)
    co_return std::unexpected(ipc::CommandError::from_kind(proto::ErrorKind::Internal));
  co_return co_await install_update(*app, std::move(options));
}

}  // namespace

// Only the codes in the table have a reply of their own; every other code, `install` included,
// gets the last one.
ipc::CommandError update_install_failure(std::string_view code) {
  static constexpr ipc::CommandError kReplies[] = {
      {"network", "The update could not be downloaded. Try again later."},
      {"signature", "The update's signature did not verify. It was not installed."},
      {"not_found", "There is no update to install."},
      {"not_configured", "The update could not be installed."},
  };
  for (const ipc::CommandError& r : kReplies)
    if (r.code == code) return r;
  return {"install", "The update could not be installed."};
}

std::expected<void, std::string> relaunch_after_exit(const std::filesystem::path& executable) {
  if (executable.empty())
    return std::unexpected(std::string("the running program's path is not known"));
  // The waiter polls this process for up to a minute, then starts the program; the path and
  // the process id are its arguments, never part of the script's text.
  static constexpr std::string_view kWaiter =
      "i=0; while kill -0 \"$1\" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.2; i=$((i+1)); done; "
      "exec \"$2\"";
  // The name after the script becomes $0, so the process id is $1 and the path is $2. `wait` is
  // false because the child waits for this process to end; waiting for the child in turn would
  // hold both up until its loop gives up.
  return spawn_detached({"/bin/sh", "-c", std::string(kWaiter), "vantrel-relaunch",
                         std::to_string(::getpid()), executable.string()},
                        false);
}

std::expected<void, std::string> open_with_system_installer(const std::filesystem::path& package) {
  if (!package.is_absolute()) return std::unexpected(package.string() + ": not an absolute path");
  // Waits for xdg-open, so that its exit status shows whether the file was accepted.
  return spawn_detached({"xdg-open", package.string()}, true);
}

InstallContext install_context() {
  InstallContext context;
  const std::optional<std::filesystem::path> exe = running_executable();
  if (exe) context.executable = *exe;
  context.flavour = ipc::install_flavour(context.executable.string(),
                                         linux_install_flavour(context.executable.string()));
  if (const config::Deployment* d = config::installed_deployment(); d != nullptr && d->updates) {
    // Both values are needed: without the URL there is nothing to ask, and without the key nothing
    // can be verified. If one is missing, `source` stays empty and update_pass returns without a
    // check.
    if (d->updates->url && d->updates->pubkey)
      context.source = UpdateSource{*d->updates->url, *d->updates->pubkey};
    context.control = d->updates->mode;
  }
  return context;
}

// Gives the name that the manifest's `platforms` keys are matched against. If build_arch() is
// `x86_64` and the flavour is `deb`, the result is `linux-x86_64-deb`.
std::string update_target_for(std::string_view flavour) {
  std::string t = "linux-";
  t.append(build_arch()).append("-").append(flavour);
  return t;
}

// The deployment's mode is asked first; the stored preference counts only when that mode is User.
bool auto_update_in_effect(const ShellApp& app, const InstallContext& context) {
  switch (context.control) {
    case config::UpdateMode::Automatic:
      return true;
    case config::UpdateMode::Off:
      return false;
    case config::UpdateMode::User:
      break;
  }
  return prefs_of(app).auto_update;
}

std::string fill_update_endpoint(std::string_view endpoint, std::string_view current_version,
                                 std::string_view target, std::string_view bundle_type) {
  std::string version;
  for (unsigned char c : current_version) {
    // Percent-encodes the version for a URL, so `1.2.0+7` becomes `1.2.0%2B7`; a bare plus is
    // often read as a space in a query. `c` is unsigned, so bytes from 0x80 up compare as intended
    // and `c >> 4` stays below 16.
    if (c < 0x20 || c == 0x7F || c == '+' || c >= 0x80) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      version += '%';
      version += kHex[c >> 4];
      version += kHex[c & 0xF];
    } else {
      version += static_cast<char>(c);
    }
  }
  const std::pair<std::string_view, std::string_view> names[] = {{"current_version", version},
                                                                 {"target", target},
                                                                 {"arch", build_arch()},
                                                                 {"bundle_type", bundle_type}};
  std::string out(endpoint);
  for (const auto& [name, value] : names) {
    for (const std::string& form :
         {"{{" + std::string(name) + "}}", "%7B%7B" + std::string(name) + "%7D%7D"}) {
      // The search resumes after the inserted value, so a value that contains the placeholder
      // itself cannot make the loop endless.
      for (std::size_t at = out.find(form); at != std::string::npos;
           at = out.find(form, at + value.size()))
        out.replace(at, form.size(), value);
    }
  }
  return out;
}

// A total of 0 is treated as unknown, which keeps add from dividing by zero.
DownloadProgress::DownloadProgress(std::optional<std::uint64_t> total) noexcept
    : total_(total == 0 ? std::nullopt : total) {}

// An outer none means that there is nothing new to show; otherwise the inner value is the
// percentage. With a total of 1000 bytes and last_ still empty, 30 bytes received give 3 and are
// reported, 49 give 4 and are held back, and 50 give 5 and are reported, because a new step of
// five has begun.
std::optional<std::optional<std::uint8_t>> DownloadProgress::add(std::uint64_t chunk) noexcept {
  // Stops at the largest value instead of wrapping round to a small one, so the percentage cannot
  // fall back.
  received_ = received_ > UINT64_MAX - chunk ? UINT64_MAX : received_ + chunk;
  std::optional<std::uint8_t> percent;
  if (total_) {
    __extension__ using Wide = unsigned __int128;  // received × 100 cannot overflow
    const Wide p = static_cast<Wide>(received_) * 100 / *total_;
    // More bytes than announced still show as 100, which also keeps the cast to eight bits in
    // range.
    percent = static_cast<std::uint8_t>(p > 100 ? 100 : p);
  }
  const bool due =
      percent.has_value() != last_.has_value() || (percent && *percent / 5 != *last_ / 5);
  if (!due) return std::nullopt;
  last_ = percent;
  return percent;
}

std::expected<void, std::string> portable_swap(proto::ByteView bytes,
                                               const std::filesystem::path& executable) {
  namespace fs = std::filesystem;
  if (!starts_with_bytes(bytes, kElfMagic))
    return std::unexpected(std::string("update is not a Linux executable"));
  if (executable.empty())
    return std::unexpected(std::string("the running program's path is not known"));
  const fs::path old_copy = previous_program_path(executable);
  fs::path new_copy = executable;
  new_copy.replace_extension("exe.new");
  const auto failed = [](const fs::path& p, const std::error_code& ec) {
    return std::unexpected(p.string() + ": " + ec.message());
  };
  std::error_code ec;
  {
    // The block closes the stream before the file takes the program's place: Linux refuses to run
    // a file that is still open for writing.
    std::ofstream out(new_copy, std::ios::binary | std::ios::trunc);
    if (out)
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    if (out) out.flush();
    if (!out) return failed(new_copy, std::make_error_code(std::errc::io_error));
  }
  // The new copy runs as the program does.
  const fs::perms perms = fs::status(executable, ec).permissions();
  if (!ec) fs::permissions(new_copy, perms, ec);
  if (ec) return failed(new_copy, ec);
  fs::remove(old_copy, ec);
  // On Linux the file of a running program can be renamed but not opened for writing, so it is
  // moved aside and the new copy takes over its path. If the second rename fails, the old file is
  // moved back, because nothing is at that path by then.
  fs::rename(executable, old_copy, ec);
  if (ec) return failed(executable, ec);
  fs::rename(new_copy, executable, ec);
  if (ec) {
    std::error_code back;
    fs::rename(old_copy, executable, back);
    return failed(executable, ec);
  }
  return {};
}

rt::awaitable<ipc::UpdateStatusView> update_pass(ShellApp& app, bool automatic,
                                                 UpdaterOptions options) {
  const InstallContext context = options.context();
  // These cases return before the busy flag is taken, so they need no end_pass. The caller gets
  // the current view even when no pass ran.
  if (context.flavour == "msix" || !context.source || context.control == config::UpdateMode::Off)
    co_return update_target(app);
  UpdaterStatus* status = app.states().find<UpdaterStatus>();
  // Once try_begin_pass has succeeded, a return must come after end_pass, or later passes would be
  // refused.
  if (status == nullptr || !status->try_begin_pass()) co_return update_target(app);
  emit_update_state(app, ipc::update::Checking{});

  const std::string target = update_target_for(context.flavour);
  std::optional<ipc::UpdateState> outcome;
  std::optional<UpdateRecord> found;
  auto endpoint = release_endpoint(context.source->url);
  std::expected<net::HttpClient, net::HttpError> client =
      std::unexpected(net::HttpError{net::HttpErrorKind::Setup, ""});
  std::string url;
  if (endpoint) {
    url = fill_update_endpoint(*endpoint, app.version(), target, bundle_type_of(context.flavour));
    client = net::HttpClient::create(http_settings(options, kCheckTimeout, kManifestCap));
  }
  if (!endpoint || !client) {
    VANTREL_EVENT(
        rt::log::Level::Warn, kUpdaterTarget, "updater_build_failed",
        rt::log::Field("error", endpoint ? http_failure(client.error()) : endpoint.error()));
    outcome = ipc::update::Failed{"not_configured"};
  } else {
    auto checked = co_await check_for_update(*client, url, std::string(app.version()), target);
    if (!checked) {
      VANTREL_EVENT(rt::log::Level::Warn, kUpdaterTarget, "update_check_failed",
                    rt::log::Field("error", checked.error()));
      outcome = ipc::update::Failed{"network"};
    } else if (!*checked) {
      outcome = ipc::update::UpToDate{};
    } else {
      found = std::move(**checked);
    }
  }
  // Recorded whether the check failed or succeeded, and before the final event, whose view reads
  // the last check from the preferences.
  if (PrefsStore* prefs = app.states().find<PrefsStore>()) record_update_check(*prefs);

  if (found && automatic) {
    VANTREL_EVENT(rt::log::Level::Info, kUpdaterTarget, "update_found",
                  rt::log::Field("version", found->version));
    auto staged = co_await updater_download(app, *found, context, options);
    outcome = staged ? std::move(*staged) : ipc::UpdateState(ipc::update::Failed{staged.error()});
  } else if (found) {
    // The version is copied into `outcome` first, because the next step moves the record away. The
    // record is stored before the Available event goes out, so an install asked for in response
    // can find it.
    outcome = ipc::update::Available{found->version};
    status->put_found(std::move(*found));
  }
  // Comes before the event, so a check started in answer to it is not turned away as busy. By now
  // `outcome` is set on every path: by the failure and up-to-date branches, or by one of the two
  // branches for a found record.
  status->end_pass();
  emit_update_state(app, std::move(*outcome));
  co_return update_target(app);
}

// Blocks the calling thread until `sleep` returns false. The default sleep returns true each time,
// so with it the loop does not end by itself.
void updater_loop(ShellApp& app, rt::Handle runtime, UpdaterOptions options) {
  const auto sleep = options.sleep ? options.sleep : [](std::chrono::milliseconds d) {
    sleep_for(d);
    return true;
  };
  if (!sleep(options.start_delay)) return;
  while (true) {
    // Asked anew in each round, so a changed preference takes effect at the next period without a
    // restart.
    if (auto_update_in_effect(app, options.context()))
      (void)rt::block_on(runtime, update_pass(app, true, options));
    if (!sleep(options.period)) return;
  }
}

void install_pending_on_quit(ShellApp& app, UpdaterOptions options) {
  const InstallContext context = options.context();
  if (!auto_update_in_effect(app, context)) return;
  UpdaterStatus* status = app.states().find<UpdaterStatus>();
  if (status == nullptr) return;
  std::optional<StagedUpdate> staged = status->take_ready();
  // Without a package the staged update is a portable one, which was swapped when it was
  // downloaded and needs no installer now.
  if (!staged || !staged->package) return;
  VANTREL_EVENT(rt::log::Level::Info, kUpdaterTarget, "update_installing_on_quit",
                rt::log::Field("version", staged->record.version));
  // The package goes to the system's installer, which installs it with its own rights; the
  // program ends as asked either way.
  if (auto installed = install_staged(*staged, context, options); !installed)
    VANTREL_EVENT(rt::log::Level::Warn, kUpdaterTarget, "update_install_failed",
                  rt::log::Field("error", installed.error().error));
}

rt::awaitable<std::expected<void, ipc::CommandError>> install_update(ShellApp& app,
                                                                     UpdaterOptions options) {
  UpdaterStatus* status = app.states().find<UpdaterStatus>();
  if (status == nullptr) co_return std::unexpected(update_install_failure("not_configured"));
  // Present when a check found an update without downloading it. take_found removes the record, so
  // after a failed download another check has to find the update again.
  if (std::optional<UpdateRecord> found = status->take_found()) {
    status->begin_download();
    const InstallContext context = options.context();
    std::expected<ipc::UpdateState, std::string> staged =
        std::unexpected(std::string("not_configured"));
    if (context.source) staged = co_await updater_download(app, *found, context, options);
    status->end_pass();
    if (!staged) {
      emit_update_state(app, ipc::update::Failed{staged.error()});
      co_return std::unexpected(update_install_failure(staged.error()));
    }
    emit_update_state(app, std::move(*staged));
  }
  std::optional<StagedUpdate> staged = status->take_ready();
  if (!staged) co_return std::unexpected(update_install_failure("not_found"));
  if (staged->package)
    VANTREL_EVENT(rt::log::Level::Info, kUpdaterTarget, "update_installing",
                  rt::log::Field("version", staged->record.version));
  if (auto installed = install_staged(*staged, options.context(), options); !installed) {
    VANTREL_EVENT(rt::log::Level::Warn, kUpdaterTarget, "update_install_failed",
                  rt::log::Field("error", installed.error().error));
    // What would have run is not what was signed: the interface shows why nothing happened.
    if (installed.error().code == "signature")
      emit_update_state(app, ipc::update::Failed{"signature"});
    co_return std::unexpected(update_install_failure(installed.error().code));
  }
  // Reached only after the hand-over succeeded. A waiter started by relaunch_after_exit polls for
  // the end of this process before it starts the program.
  app.exit(0);
  co_return std::expected<void, ipc::CommandError>();
}

// Each command keeps its own copy of `options` and passes it on by value, so a suspended coroutine
// does not depend on the registered lambda for it.
void add_updater_commands(CommandRegistry& registry, UpdaterOptions options) {
  registry.add("updates_check_now",
               async_command(app(), [options](App& a) { return check_now_body(a, options); }));
  registry.add("updates_set_auto",
               async_command(app(), arg<bool>("on"),
                             [options](App& a, bool on) { return set_auto_body(a, on, options); }));
  registry.add("updates_install",
               async_command(app(), [options](App& a) { return install_body(a, options); }));
}

void use_program_updater(SetupServices& services, const rt::Handle& runtime) {
  // `runtime` is captured by copy because the callback runs after this function has returned. The
  // callback stays inside updater_loop for as long as the loop runs, so it occupies the thread it
  // is called on.
  services.start_updater = [runtime](host::HostApp& app, std::string) {
    updater_loop(app, runtime);
  };
  services.install_update_on_quit = [](host::HostApp& app) { install_pending_on_quit(app); };
}

}  // namespace vantrel::shell
