/*
 * Keeps the shell's preferences in a small TOML file and serves the commands that read and change
 * them. At startup open_prefs_store loads the file, falling back to defaults, and copies the relay
 * setting into a process-wide flag. Changes go through PrefsStore::update with a callback that
 * edits the record and returns whether it changed. The relay flag is separate from the record, so
 * whoever changes one must also set the other, as the network_set_relay_only command does.
 */
#include "vantrel/shell/prefs/app_prefs.hpp"

#include <array>
#include <chrono>
#include <utility>

#include "../shell/toml_text.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/shell/files.hpp"

namespace vantrel::shell {

namespace fs = std::filesystem;

namespace {

// Lets code without a PrefsStore read the relay setting, and without taking the store's mutex.
std::atomic<bool> g_relay_only{false};

// The order matters: parse_app_prefs picks the field by position. Index 2 is the text last_view, 4
// the number last_update_check, and the others are booleans. Moving or inserting a key means
// changing the indexes there.
constexpr std::array<std::string_view, 9> kPrefsKeys = {
    "start_minimized", "reopen_last_view",  "last_view",
    "auto_update",     "last_update_check", "hub_login_asked",
    "relay_only",      "close_to_tray",     "deliver_while_locked"};

// An empty segment fails, which is what makes valid_screen_name refuse "chat/" and "/chat".
bool lower_segment(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < 'a' || c > 'z') return false;
  return true;
}

// A clock set before 1970 gives 0; a negative count cast to unsigned would become a huge time.
std::uint64_t wall_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

// NotValid leaves the switch for the last return, which also gives a text for a value outside the
// enumeration.
std::string_view app_prefs_error_text(AppPrefsError e) noexcept {
  switch (e) {
    case AppPrefsError::TooLargeOrNotUtf8:
      return "preferences file too large or not UTF-8";
    case AppPrefsError::InvalidScreenName:
      return "invalid screen name";
    case AppPrefsError::NotValid:
      break;
  }
  return "preferences file is not valid";
}

// Accepts one or two segments of a to z, at most 48 bytes in all. "chat" and "chat/list" pass;
// "a/b/c" fails because the second segment is then "b/c", whose slash is no lower-case letter.
bool valid_screen_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > 48) return false;
  const auto slash = name.find('/');
  if (slash == std::string_view::npos) return lower_segment(name);
  return lower_segment(name.substr(0, slash)) && lower_segment(name.substr(slash + 1));
}

// All or nothing: one unknown key or one value of the wrong type rejects the whole file. A key
// that is absent leaves the default of a fresh AppPrefs.
std::expected<AppPrefs, AppPrefsError> parse_app_prefs(std::string_view bytes) {
  if (bytes.size() > kMaxAppPrefsBytes || !proto::is_valid_utf8(bytes))
    return std::unexpected(AppPrefsError::TooLargeOrNotUtf8);
  auto table = toml_text::parse(bytes);
  if (!table) return std::unexpected(AppPrefsError::NotValid);
  AppPrefs r;
  for (const auto& [key, node] : *table) {
    const auto at = std::find(kPrefsKeys.begin(), kPrefsKeys.end(), key.str());
    if (at == kPrefsKeys.end()) return std::unexpected(AppPrefsError::NotValid);
    const auto index = at - kPrefsKeys.begin();
    // The two keys that are not booleans are dealt with first, so that everything below may
    // require a boolean.
    if (index == 2) {
      const auto* s = node.as_string();
      if (s == nullptr) return std::unexpected(AppPrefsError::NotValid);
      r.last_view = s->get();
      continue;
    }
    if (index == 4) {
      const auto v = toml_text::unsigned_value(node, UINT64_MAX);
      if (!v) return std::unexpected(AppPrefsError::NotValid);
      r.last_update_check = *v;
      continue;
    }
    const auto* b = node.as_boolean();
    if (b == nullptr) return std::unexpected(AppPrefsError::NotValid);
    const bool v = b->get();
    switch (index) {
      case 0:
        r.start_minimized = v;
        break;
      case 1:
        r.reopen_last_view = v;
        break;
      case 3:
        r.auto_update = v;
        break;
      case 5:
        r.hub_login_asked = v;
        break;
      case 6:
        r.relay_only = v;
        break;
      case 7:
        r.close_to_tray = v;
        break;
      // Only index 8 gets here, since 2 and 4 were handled above. A new boolean key needs its own
      // case, or it would be stored in this field.
      default:
        r.deliver_while_locked = v;
        break;
    }
  }
  // Checked after the loop, so a bad key or type anywhere in the file is reported before a bad
  // screen name.
  if (r.last_view && !valid_screen_name(*r.last_view))
    return std::unexpected(AppPrefsError::InvalidScreenName);
  return r;
}

std::expected<std::string, std::error_code> app_prefs_to_toml(const AppPrefs& r) {
  // TOML integers are signed 64-bit, so a larger count has no valid form in the file.
  if (r.last_update_check && *r.last_update_check > static_cast<std::uint64_t>(INT64_MAX))
    return std::unexpected(std::make_error_code(std::errc::value_too_large));
  std::string out;
  out.reserve(256);
  toml_text::line(out, "start_minimized", r.start_minimized);
  toml_text::line(out, "reopen_last_view", r.reopen_last_view);
  if (r.last_view) toml_text::line(out, "last_view", std::string_view(*r.last_view));
  toml_text::line(out, "auto_update", r.auto_update);
  if (r.last_update_check) toml_text::line(out, "last_update_check", *r.last_update_check);
  toml_text::line(out, "hub_login_asked", r.hub_login_asked);
  toml_text::line(out, "relay_only", r.relay_only);
  // An unset choice is left out instead of being written as false, so a reload can tell "not
  // chosen" from "off".
  if (r.close_to_tray) toml_text::line(out, "close_to_tray", *r.close_to_tray);
  if (r.deliver_while_locked) toml_text::line(out, "deliver_while_locked", *r.deliver_while_locked);
  return out;
}

// Always returns a usable record: any trouble gives the defaults. A missing file is normal before
// the first save and is not logged; the other cases leave a warning.
AppPrefs load_app_prefs(const fs::path& directory) {
  const FileRead read = read_small_file(directory / kAppPrefsFile, kMaxAppPrefsBytes);
  if (read.error == std::errc::no_such_file_or_directory) return {};
  // Reported like the parser's own size check, so both ways of finding an oversized file give the
  // same event.
  if (read.error == std::errc::file_too_large) {
    VANTREL_EVENT(rt::log::Level::Warn, "vantrel::shell::prefs", "app_prefs_invalid",
                  rt::log::Field("error", app_prefs_error_text(AppPrefsError::TooLargeOrNotUtf8)));
    return {};
  }
  if (read.error) {
    VANTREL_EVENT(rt::log::Level::Warn, "vantrel::shell::prefs", "app_prefs_unreadable");
    return {};
  }
  auto parsed = parse_app_prefs(read.bytes);
  if (!parsed) {
    VANTREL_EVENT(rt::log::Level::Warn, "vantrel::shell::prefs", "app_prefs_invalid",
                  rt::log::Field("error", app_prefs_error_text(parsed.error())));
    return {};
  }
  return std::move(*parsed);
}

std::error_code save_app_prefs(const AppPrefs& record, const fs::path& directory) {
  std::error_code ec;
  // The file is written inside this directory, so it must exist first. One that is already there
  // is not an error.
  fs::create_directories(directory, ec);
  if (ec) return ec;
  auto text = app_prefs_to_toml(record);
  return write_file_atomically(directory / kAppPrefsFile, text ? *text : std::string());
}

// Hides a stored name while reopening is off, as when a file carries both last_view and
// reopen_last_view = false.
std::optional<std::string> visible_last_view(const AppPrefs& record) {
  if (!record.reopen_last_view) return std::nullopt;
  return record.last_view;
}

// Turning the setting off also forgets the view, so turning it on again starts with none until
// set_last_view stores one.
void set_reopen_last_view(AppPrefs& record, bool on) {
  record.reopen_last_view = on;
  if (!on) record.last_view.reset();
}

// Returns whether the record changed. The name check matters beyond this call: parse_app_prefs
// rejects a whole file for one invalid name, so storing such a name would lose every preference at
// the next load.
bool set_last_view(AppPrefs& record, std::string_view name) {
  if (!record.reopen_last_view || !valid_screen_name(name) || record.last_view == name)
    return false;
  record.last_view = std::string(name);
  return true;
}

// Hands out a copy made under the lock, so the caller can read several fields that belong
// together.
AppPrefs PrefsStore::snapshot() const {
  std::lock_guard lk(m_);
  return record_;
}

// Reads record_ without locking, so the caller must hold m_. A failed write is only logged: the
// record in memory keeps the change, and callers are not told.
void PrefsStore::save_locked() {
  if (const std::error_code ec = save_app_prefs(record_, directory_)) {
    // The kind's description in lower case, as "permission denied".
    std::string kind = ec.message();
    if (!kind.empty() && kind[0] >= 'A' && kind[0] <= 'Z')
      kind[0] = static_cast<char>(kind[0] - 'A' + 'a');
    VANTREL_EVENT(rt::log::Level::Warn, "vantrel::shell::prefs", "app_prefs_not_saved",
                  rt::log::Field("error", kind));
  }
}

// Without a data directory the store uses the current one. The relay flag is set before the store
// is handed out, so a caller that has the store also sees the saved relay setting.
std::shared_ptr<PrefsStore> open_prefs_store(const ShellApp& app) {
  fs::path directory = app_data_dir(app.identifier()).value_or(fs::path("."));
  AppPrefs record = load_app_prefs(directory);
  set_relay_only_flag(record.relay_only);
  return std::make_shared<PrefsStore>(std::move(directory), std::move(record));
}

AppPrefs prefs_snapshot(const PrefsStore& store) { return store.snapshot(); }

// The acquire load pairs with the release store below: a thread that sees the new value also sees
// what was written before it.
bool relay_only_flag() noexcept { return g_relay_only.load(std::memory_order_acquire); }
void set_relay_only_flag(bool on) noexcept { g_relay_only.store(on, std::memory_order_release); }

void mark_hub_login_asked(PrefsStore& store) {
  // exchange returns the old value: the first call finds false and reports a change, later calls
  // find true and report none.
  store.update([](AppPrefs& r) { return !std::exchange(r.hub_login_asked, true); });
}

void record_update_check(PrefsStore& store) {
  // The clock is read once, when the callback is built. The result is true even if the second is
  // the same as last time.
  store.update([now = wall_secs()](AppPrefs& r) {
    r.last_update_check = now;
    return true;
  });
}

void set_auto_update(PrefsStore& store, bool on) {
  // Reports a change only when the old value differs: with true stored, setting true gives false,
  // and setting false gives true.
  store.update([on](AppPrefs& r) { return std::exchange(r.auto_update, on) != on; });
}

void set_startup_window_prefs(PrefsStore& store, bool minimized, bool reopen) {
  store.update([&](AppPrefs& r) {
    // The whole record is compared because set_reopen_last_view may also clear last_view, a change
    // that comparing the two switches alone could miss.
    const AppPrefs before = r;
    r.start_minimized = minimized;
    set_reopen_last_view(r, reopen);
    return !(before == r);
  });
}

void startup_set_last_view_body(PrefsStore& store, std::string_view name) {
  store.update([name](AppPrefs& r) { return set_last_view(r, name); });
}

// Changes the stored preference only. The running flag is left to the caller.
void network_set_relay_only_body(PrefsStore& store, bool on) {
  store.update([on](AppPrefs& r) { return std::exchange(r.relay_only, on) != on; });
}

ipc::StartupPrefsView startup_prefs_body(ShellApp& app, const PrefsStore& store) {
  const AppPrefs r = store.snapshot();
  ipc::StartupPrefsView view;
  view.supported = true;
  // The login setting is asked of the system each time, as the preferences file has no key for it.
  // A failed query is shown as off.
  view.start_at_login = app.autostart_enabled().value_or(false);
  view.start_minimized = r.start_minimized;
  view.reopen_last_view = r.reopen_last_view;
  view.last_view = visible_last_view(r);
  return view;
}

std::expected<ipc::StartupPrefsView, ipc::CommandError> startup_set_prefs_body(
    ShellApp& app, PrefsStore& store, const ipc::StartupChange& change) {
  // Saved before autostart is touched, so a failed switch below returns an error while the window
  // preferences stay changed.
  set_startup_window_prefs(store, change.start_minimized, change.reopen_last_view);
  // The system is changed only on a difference. An unreadable state counts as off, so a request
  // for on still tries to switch, while a request for off does nothing.
  const bool enabled = app.autostart_enabled().value_or(false);
  if (enabled != change.start_at_login) {
    if (auto switched = app.set_autostart(change.start_at_login); !switched) {
      VANTREL_EVENT(rt::log::Level::Warn, "vantrel::shell::prefs", "autostart_failed",
                    rt::log::Field("error", switched.error()));
      return std::unexpected(
          ipc::CommandError{ipc::kAutostartFailedCode, ipc::kAutostartFailedMessage});
    }
  }
  // The view is built anew, so the reply shows the state after the change and not merely what was
  // asked.
  return startup_prefs_body(app, store);
}

void add_prefs_commands(CommandRegistry& registry) {
  registry.add("network_prefs", glue_command(state<PrefsStore>("prefs"), [](const PrefsStore& s) {
                 return ipc::NetworkPrefsView{s.snapshot().relay_only};
               }));
  registry.add("network_set_relay_only", glue_command(state<PrefsStore>("prefs"), arg<bool>("on"),
                                                      [](PrefsStore& s, bool on) {
                                                        network_set_relay_only_body(s, on);
                                                        // Set after the record is updated, and even when the
                                                        // stored value was already the same.
                                                        set_relay_only_flag(on);
                                                        return ipc::NetworkPrefsView{on};
                                                      }));
  registry.add("startup_prefs",
               glue_command(app(), state<PrefsStore>("prefs"), [](App& a, const PrefsStore& s) {
                 ShellApp* shell = shell_app(a);
                 if (shell == nullptr)
                   return std::expected<ipc::StartupPrefsView, ipc::CommandError>(
                       std::unexpect, ipc::CommandError::from_kind(proto::ErrorKind::Internal));
                 return std::expected<ipc::StartupPrefsView, ipc::CommandError>(
                     startup_prefs_body(*shell, s));
               }));
  registry.add("startup_set_last_view",
               glue_command(state<PrefsStore>("prefs"), arg<std::string>("view"),
                            [](PrefsStore& s, const std::string& view) {
                              startup_set_last_view_body(s, view);
                            }));
  registry.add("startup_set_prefs",
               glue_command(app(), state<PrefsStore>("prefs"), arg<ipc::StartupChange>("change"),
                            [](App& a, PrefsStore& s, const ipc::StartupChange& change) {
                              ShellApp* shell = shell_app(a);
                              if (shell == nullptr)
                                return std::expected<ipc::StartupPrefsView, ipc::CommandError>(
                                    std::unexpect,
                                    ipc::CommandError::from_kind(proto::ErrorKind::Internal));
                              return startup_set_prefs_body(*shell, s, change);
                            }));
}

}  // namespace vantrel::shell
