#pragma once
// The release endpoint the updater fetches, the updater's current status (a managed state) and
// the "update_state" event that pushes the updater view to every window.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/ipc/shell/shell.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/shell/shell_app.hpp"
#include "vantrel/shell/updater/update_readers.hpp"

namespace vantrel::shell {

inline constexpr std::string_view kUpdateStateEvent = "update_state";

// Trailing "/" removed; must start with "https://"; then "/{{target}}.json" (the placeholder
// literal: the updater puts the update target there). The text is checked by the URL parser and
// answered as written, since a parser's serialisation would escape the braces. Failure: "release
// URL must be https: " and the stripped text, or the parser's failure.
std::expected<std::string, std::string> release_endpoint(std::string_view text);

// A downloaded, verified update waiting to take effect: with the package bytes when it is still
// to be installed, without when it is already in place (a swapped portable program).
struct StagedUpdate {
  UpdateRecord record;
  std::optional<std::vector<std::uint8_t>> package;
};

// The managed state: the updater's newest status (none before its first report), the update a
// check found and did not download, the staged update, and whether a pass runs. The lock is held
// only to read or replace these.
class UpdaterStatus {
 public:
  void replace(ipc::UpdateState status);
  std::optional<ipc::UpdateState> current() const;

  // Starts a pass unless one runs or a staged update waits.
  bool try_begin_pass();
  // The install command's own download: busy whatever runs or waits (it does not wait for a
  // running pass).
  void begin_download();
  void end_pass();
  // A found update replaces the one kept before.
  void put_found(UpdateRecord record);
  std::optional<UpdateRecord> take_found();
  // A staged update replaces the one kept before.
  void put_ready(StagedUpdate update);
  std::optional<StagedUpdate> take_ready();
  bool has_ready() const;

 private:
  mutable std::mutex m_;
  std::optional<ipc::UpdateState> status_;
  std::optional<UpdateRecord> found_;
  std::optional<StagedUpdate> ready_;
  bool busy_ = false;
};

// "deb" when the program runs from the system's program folders (/usr/bin, /usr/lib), else
// "portable".
std::string linux_install_flavour(std::string_view program_path);
// The flavour of the running program (its /proc/self/exe).
std::string install_flavour_here();
// "linux-<arch>-<flavour>".
std::string update_target_text();

// The updater view: the build's channel, the install flavour, the installed deployment's update
// settings, the preferences' auto_update and last_update_check (defaults without PrefsStore) and
// the current status.
ipc::UpdateStatusView update_target(const ShellApp& app);

// Replaces the status (under the state's lock, released before the view is built), then emits
// the view to every window as "update_state". Without UpdaterStatus the status is dropped.
void emit_update_state(ShellApp& app, ipc::UpdateState status);

// updates_view, and the updater's commands with the program's options (add_updater_commands).
void add_update_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
