#pragma once
// The installation's own preferences: one record in "app-prefs.toml" of the application data
// directory and in memory behind one lock (`PrefsStore`). Readers take a copy; writers change a
// field and save at once while still holding the lock, so the file always holds a whole record.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "vantrel/ipc/errors.hpp"
#include "vantrel/ipc/shell/shell.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/shell/shell_app.hpp"

namespace vantrel::shell {

inline constexpr std::string_view kAppPrefsFile = "app-prefs.toml";
inline constexpr std::size_t kMaxAppPrefsBytes = 4096;

struct AppPrefs {
  bool start_minimized = true;
  bool reopen_last_view = false;
  std::optional<std::string> last_view;
  bool auto_update = true;
  std::optional<std::uint64_t> last_update_check;
  bool hub_login_asked = false;
  bool relay_only = false;
  // The background mode's choices; none (read as true) until first chosen.
  std::optional<bool> close_to_tray;
  std::optional<bool> deliver_while_locked;
  friend bool operator==(const AppPrefs&, const AppPrefs&) = default;
};

enum class AppPrefsError : std::uint8_t { TooLargeOrNotUtf8, NotValid, InvalidScreenName };
std::string_view app_prefs_error_text(AppPrefsError e) noexcept;

// 1 to 48 bytes: one or two "/"-separated segments of a to z.
bool valid_screen_name(std::string_view name) noexcept;

std::expected<AppPrefs, AppPrefsError> parse_app_prefs(std::string_view bytes);
// One "key = value" line per field in declaration order; absent optional fields are left out.
std::expected<std::string, std::error_code> app_prefs_to_toml(const AppPrefs& record);
// Never fails: a missing file gives the defaults silently, an unreadable one logs
// "app_prefs_unreadable", a rejected one "app_prefs_invalid" with the reason.
AppPrefs load_app_prefs(const std::filesystem::path& directory);
// Through the atomic file helper: the file is either the old or the new record after any stop.
std::error_code save_app_prefs(const AppPrefs& record, const std::filesystem::path& directory);

// The record operations.
std::optional<std::string> visible_last_view(const AppPrefs& record);
void set_reopen_last_view(AppPrefs& record, bool on);
bool set_last_view(AppPrefs& record, std::string_view name);

class PrefsStore {
 public:
  PrefsStore(std::filesystem::path directory, AppPrefs record)
      : directory_(std::move(directory)), record_(std::move(record)) {}

  const std::filesystem::path& directory() const noexcept { return directory_; }
  AppPrefs snapshot() const;

  // Runs `change` on the record under the lock; when it answers true the record is saved before
  // the lock is released (a failure logs "app_prefs_not_saved"; the change stays in memory).
  template <class F>
  void update(F&& change) {
    std::lock_guard lk(m_);
    if (change(record_)) save_locked();
  }

 private:
  void save_locked();

  std::filesystem::path directory_;
  mutable std::mutex m_;
  AppPrefs record_;
};

// The application data directory, "." when it cannot be resolved; loads the record and sets the
// process-wide relay-only flag from it.
std::shared_ptr<PrefsStore> open_prefs_store(const ShellApp& app);
AppPrefs prefs_snapshot(const PrefsStore& store);

// The process-wide relay-only flag the session's network set-up reads.
bool relay_only_flag() noexcept;
void set_relay_only_flag(bool on) noexcept;

// The writers.
void mark_hub_login_asked(PrefsStore& store);
void record_update_check(PrefsStore& store);
void set_auto_update(PrefsStore& store, bool on);
void set_startup_window_prefs(PrefsStore& store, bool minimized, bool reopen);
void startup_set_last_view_body(PrefsStore& store, std::string_view name);
void network_set_relay_only_body(PrefsStore& store, bool on);

// The command bodies.
ipc::StartupPrefsView startup_prefs_body(ShellApp& app, const PrefsStore& store);
std::expected<ipc::StartupPrefsView, ipc::CommandError> startup_set_prefs_body(
    ShellApp& app, PrefsStore& store, const ipc::StartupChange& change);

// startup_set_last_view, network_set_relay_only, network_prefs, startup_set_prefs, startup_prefs.
void add_prefs_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
