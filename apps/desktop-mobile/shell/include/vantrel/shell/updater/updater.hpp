#pragma once
// The updater: how this copy was installed and where its updates come from, the update pass
// (check the manifest, and when updates are automatic download, verify and stage the package),
// the "updater" thread's loop, and the install of a staged update when the user quits.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/ipc/errors.hpp"
#include "vantrel/ipc/shell/shell.hpp"
#include "vantrel/net/http.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/shell/shell_app.hpp"
#include "vantrel/shell/updater/update_readers.hpp"
#include "vantrel/shell/updater/update_state.hpp"

namespace vantrel::shell {

struct UpdateSource {
  std::string url;     // the deployment's release address
  std::string pubkey;  // standard base64 of a minisign public key file
};

// Computed afresh at every use, never stored.
struct InstallContext {
  std::string flavour;  // "portable", "deb" or "msix" (the store updates such a copy)
  std::optional<UpdateSource> source;
  config::UpdateMode control = config::UpdateMode::User;
  std::filesystem::path executable;  // empty when it cannot be determined
};

// From the installed deployment (none: no source, control user) and the running program.
InstallContext install_context();
// "linux-<arch>-<flavour>".
std::string update_target_for(std::string_view flavour);

// The user's auto_update (on without the preferences) under the context's control: user → the
// preference, automatic → always, off → never.
bool auto_update_in_effect(const ShellApp& app, const InstallContext& context);

// The check's address: every placeholder ({{current_version}}, {{target}}, {{arch}},
// {{bundle_type}}, plain or with its braces percent-escaped) replaced; the version with its
// control characters, "+" and non-ASCII bytes percent-encoded.
std::string fill_update_endpoint(std::string_view endpoint, std::string_view current_version,
                                 std::string_view target, std::string_view bundle_type);

// The progress of one download, after its first report (no percent): a report is due when the
// percent appears or disappears, or moves into another step of five.
class DownloadProgress {
 public:
  explicit DownloadProgress(std::optional<std::uint64_t> total) noexcept;
  // Adds a chunk's length; the percent to report (none: no percent) when a report is due.
  std::optional<std::optional<std::uint8_t>> add(std::uint64_t chunk) noexcept;

 private:
  std::optional<std::uint64_t> total_;
  std::uint64_t received_ = 0;
  std::optional<std::uint8_t> last_;
};

// Replaces the program at `executable` by `bytes` (an ELF executable): written beside it as
// ".exe.new" with the program's permissions, the program moved to ".exe.old" (removed at the next
// start), the new copy moved into its place; a failed last move puts the program back.
std::expected<void, std::string> portable_swap(proto::ByteView bytes,
                                               const std::filesystem::path& executable);

// Starts the program at `executable` again once this process has ended: a detached waiter
// watches this process and then runs the program, so the new copy does not hand its launch to
// the ending one. An error text when the waiter cannot be started.
std::expected<void, std::string> relaunch_after_exit(const std::filesystem::path& executable);
// Hands a downloaded package file to the desktop's package installer (xdg-open, which runs the
// program registered for the file's type); an error text when it cannot be handed over.
std::expected<void, std::string> open_with_system_installer(const std::filesystem::path& package);

struct UpdaterOptions {
  net::TlsTrust trust = net::TlsTrust::system();
  std::function<InstallContext()> context = install_context;
  std::chrono::milliseconds start_delay{30'000};
  std::chrono::milliseconds period{21'600'000};
  // Sleeps for the given time; false ends the loop (the program's never does).
  std::function<bool(std::chrono::milliseconds)> sleep;
  std::size_t package_cap = std::size_t{256} << 20;
  std::chrono::milliseconds download_timeout{30 * 60'000};
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> relaunch =
      relaunch_after_exit;
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> open_installer =
      open_with_system_installer;
  // Where a package is written for the installer: a private folder made inside it (empty: the
  // system's temporary directory, else /tmp).
  std::filesystem::path package_dir;
};

// One update pass; never fails (every failure ends as a state) and answers the view after it.
rt::awaitable<ipc::UpdateStatusView> update_pass(ShellApp& app, bool automatic,
                                                 UpdaterOptions options = {});

// The "updater" thread: after the start delay, and then after every period, one automatic pass
// when automatic updates are in effect, driven on `runtime`.
void updater_loop(ShellApp& app, rt::Handle runtime, UpdaterOptions options = {});

// The tray's quit: with automatic updates in effect, a staged package is installed (a program
// already swapped in place needs nothing).
void install_pending_on_quit(ShellApp& app, UpdaterOptions options = {});

// The failure reply of updates_install: the code with the message it chooses ("install" for a
// code it does not know).
ipc::CommandError update_install_failure(std::string_view code);

// updates_install: a found update is downloaded first (the interface sees its states); then the
// staged update is taken out of its slot and checked against its signature once more, as it is
// on disk right before it runs (another process may have written the file since the download):
// a swapped portable program is started again, a package is handed to the system's installer,
// and the program ends. A failed check answers "signature" and emits the state failed; nothing
// staged answers "not_found".
rt::awaitable<std::expected<void, ipc::CommandError>> install_update(ShellApp& app,
                                                                     UpdaterOptions options = {});

// updates_check_now, updates_set_auto and updates_install over `options`.
void add_updater_commands(CommandRegistry& registry, UpdaterOptions options = {});

}  // namespace vantrel::shell
