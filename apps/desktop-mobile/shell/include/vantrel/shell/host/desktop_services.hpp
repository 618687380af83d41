#pragma once
// The desktop's system services as the shell sees them: one instance per user, the program's own
// link scheme, start at login, the tray, notifications, file dialogs, a blocking message box, the
// clipboard, the system opener and the user's language. Each is an interface here; the GTK and
// freedesktop implementations live in linux/ (`linux_host::make_desktop_services`), recording
// fakes in fake_desktop_services.hpp.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::shell::host {

// Runs work on the main loop, in the order posted (the window host's `post_to_main`).
using MainPoster = std::function<void(std::move_only_function<void()>)>;

// ---- one instance ---------------------------------------------------------------------------

enum class InstanceRole : std::uint8_t {
  First,   // this process is the running instance: it listens for later launches
  Handed,  // a running instance took this launch's arguments: the caller exits with code 0
};

// A later launch's arguments (the program path first) and working directory.
using SecondInstanceHandler =
    std::function<void(std::vector<std::string> arguments, std::string working_directory)>;

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // Becomes the first instance, or hands `arguments` and `working_directory` to the running one
  // and answers Handed once it acknowledged them. The error text when neither works.
  virtual std::expected<InstanceRole, std::string> claim(const std::vector<std::string>& arguments,
                                                         const std::string& working_directory) = 0;
  // The first instance's callback for each later launch; it runs on the main loop.
  virtual void on_second_instance(SecondInstanceHandler handler) = 0;
  // The first instance is ending (its main loop is over): later launches are no longer taken,
  // while the instance is still held until this object goes. A launch then waits for it to go
  // instead of being acknowledged by an instance that would never act on it.
  virtual void stop_taking_launches() = 0;
};

// ---- the program's links ----------------------------------------------------------------------

class DeepLinks {
 public:
  virtual ~DeepLinks() = default;
  // Makes the program the user's handler of each scheme, in order; the first failure's text is
  // answered and the later schemes are not registered.
  virtual std::expected<void, std::string> register_schemes(
      const std::vector<std::string>& schemes) = 0;
  // The links a launch carries: [the argument] when exactly one argument follows the program
  // path and it is a URL whose scheme is one of the desktop schemes; otherwise none.
  virtual std::vector<std::string> links_in(const std::vector<std::string>& arguments) const = 0;
};

// The rule of `DeepLinks::links_in` for the given schemes.
std::vector<std::string> links_in(const std::vector<std::string>& arguments,
                                  const std::vector<std::string>& schemes);

// ---- start at login ---------------------------------------------------------------------------

// The argument the login start passes: the program starts without showing its window.
inline constexpr std::string_view kHiddenArgument = "--hidden";

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual std::expected<bool, std::string> enabled() = 0;
  virtual std::expected<void, std::string> set(bool on) = 0;
};

// ---- the tray ---------------------------------------------------------------------------------

struct TrayItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TraySpec {
  std::string title;  // shown as the tooltip
  std::vector<TrayItem> items;
  // The icon as PNG bytes.
  std::vector<std::uint8_t> icon_png;
};

using TrayMenuHandler = std::function<void(std::string_view item_id)>;

// Called on the main thread only.
class Tray {
 public:
  virtual ~Tray() = default;
  // No effect for an id the menu does not hold.
  virtual void set_item_text(std::string_view id, std::string text) = 0;
  virtual void set_item_enabled(std::string_view id, bool enabled) = 0;
  virtual void set_title(std::string title) = 0;
  virtual void set_visible(bool visible) = 0;
  // The handler of a chosen menu item, with the item's id.
  virtual void on_menu(TrayMenuHandler handler) = 0;
  // The handler of a click on the icon itself (where the platform reports one).
  virtual void on_icon_click(std::function<void()> handler) = 0;
};

// Builds the tray; fails with the reason (on Linux "no status notifier host" when nothing on the
// session bus would show it).
using TrayBuilder = std::function<std::expected<std::unique_ptr<Tray>, std::string>(TraySpec)>;

// ---- notifications ----------------------------------------------------------------------------

struct Notification {
  std::string title;
  std::string body;
  // Extra items handed back with an action ("messageId" and its value).
  std::vector<std::pair<std::string, std::string>> extra;
};

// A notification's action ("tap" for a click on it) with its extra items as a JSON object.
using NotificationHandler = std::function<void(std::string_view action, std::string extra_json)>;

class Notifier {
 public:
  virtual ~Notifier() = default;
  // From any thread; the failure's text when the notification could not be shown.
  virtual std::expected<void, std::string> show(const Notification& notification) = 0;
  // Runs on the main loop.
  virtual void on_action(NotificationHandler handler) = 0;
};

// ---- dialogs, message box, clipboard ----------------------------------------------------------

struct FileFilter {
  std::string name;
  // Without the dot: "eml", "txt".
  std::vector<std::string> extensions;
};

// Called from the blocking pool (never the main thread): each runs on the main loop and the
// caller waits for the user's answer. A cancel answers none.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual std::optional<std::string> save_file(std::string proposed_name, FileFilter filter) = 0;
  virtual std::optional<std::vector<std::string>> open_files(std::vector<FileFilter> filters) = 0;
};

class MessageBox {
 public:
  virtual ~MessageBox() = default;
  // Blocks until the user closes it; shows nothing where there is no display.
  virtual void show_error(std::string_view title, std::string_view message) = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual std::expected<void, std::string> set_text(std::string text) = 0;
  // The text offered together with the hint that keeps it out of clipboard history and sync
  // ("x-kde-passwordManagerHint" = "secret"); the text is wiped once the clipboard lets it go.
  virtual std::expected<void, std::string> set_secret_text(std::string text) = 0;
  // None when the clipboard holds no text.
  virtual std::optional<std::string> text() = 0;
};

// ---- the system opener ------------------------------------------------------------------------

struct OpenError {
  enum class Kind : std::uint8_t {
    InvalidInput,  // refused before anything was started
    StartFailed,   // the opener could not be started
  };
  Kind kind = Kind::StartFailed;
  std::string message;
};

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens a URL with the user's handler; refuses a text beginning with "-".
  virtual std::expected<void, OpenError> open_url(std::string_view url) = 0;
  // Opens a file with its default program; refuses a path that is not UTF-8, holds '"', begins
  // with "-" or is relative.
  virtual std::expected<void, OpenError> open_path(std::string_view path) = 0;
};

// The opener's argument rules, shared by every opener: the refusal, or none when it may start.
std::optional<OpenError> check_open_url(std::string_view url);
std::optional<OpenError> check_open_path(std::string_view path);

// ---- the user's language ----------------------------------------------------------------------

class Locale {
 public:
  virtual ~Locale() = default;
  // The user's first interface language ("de_DE.UTF-8", "pt-BR"), or none.
  virtual std::optional<std::string> first_language() const = 0;
};

// The rule of the Linux locale over the four variables' values (none for an unset one): the first
// entry of LANGUAGE's colon-separated list, else LC_ALL, LC_MESSAGES, LANG; an empty value, "C"
// and "POSIX" count as none.
std::optional<std::string> first_language_of(std::optional<std::string_view> language,
                                             std::optional<std::string_view> lc_all,
                                             std::optional<std::string_view> lc_messages,
                                             std::optional<std::string_view> lang);

// ---- all of them ------------------------------------------------------------------------------

struct DesktopServices {
  std::unique_ptr<SingleInstance> single_instance;
  std::unique_ptr<DeepLinks> deep_links;
  std::unique_ptr<Autostart> autostart;
  TrayBuilder build_tray;
  std::unique_ptr<Notifier> notifier;
  std::unique_ptr<Dialogs> dialogs;
  std::unique_ptr<MessageBox> message_box;
  std::unique_ptr<Clipboard> clipboard;
  std::unique_ptr<Opener> opener;
  std::unique_ptr<Locale> locale;
};

}  // namespace vantrel::shell::host
