#pragma once
// The desktop services on Linux: the single instance on a lock and a Unix socket of our own, the
// link scheme and the login start as freedesktop desktop files, the tray on
// libayatana-appindicator3 (shown only where a status-notifier host is registered on the
// session bus), notifications on libnotify, GTK dialogs, message box and clipboard, and
// xdg-open as the opener. No GTK header is reached through this one.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vantrel/shell/host/desktop_services.hpp"

namespace vantrel::shell::linux_host {

struct DesktopOptions {
  // The application identifier ("dev.vantrel.desktop.trial"): the desktop files' and the
  // instance folder's name.
  std::string identifier;
  // The absolute path of the program that the link scheme and the login start run.
  std::string program;
  // The product name the notifications are sent under.
  std::string product_name;
  // The desktop link schemes ("vantrel").
  std::vector<std::string> schemes;
  // The main loop's poster (the window host's `post_to_main`).
  host::MainPoster post;
};

// The absolute path of the running program (/proc/self/exe).
std::string running_program();

// "<XDG_RUNTIME_DIR or the cache directory>/<identifier>".
std::filesystem::path instance_dir(std::string_view identifier);

std::unique_ptr<host::SingleInstance> make_single_instance(std::filesystem::path dir,
                                                           host::MainPoster post);
// `name` is what the desktop shows for the program (the link handler a browser asks to open, the
// login item); without one, the identifier.
std::unique_ptr<host::DeepLinks> make_deep_links(std::string identifier, std::string program,
                                                 std::vector<std::string> schemes,
                                                 std::string name = {});
std::unique_ptr<host::Autostart> make_autostart(std::string identifier, std::string program,
                                                std::string name = {});
// xdg-open found on PATH.
std::unique_ptr<host::Opener> make_opener();
std::unique_ptr<host::Locale> make_locale();

// These need GTK initialised (the window host does it) and run on the main loop.
host::TrayBuilder make_tray_builder(std::string identifier);
std::unique_ptr<host::Notifier> make_notifier(std::string product_name, host::MainPoster post);
std::unique_ptr<host::Dialogs> make_dialogs(host::MainPoster post);
std::unique_ptr<host::MessageBox> make_message_box();
std::unique_ptr<host::Clipboard> make_clipboard(host::MainPoster post);

// Every service above.
host::DesktopServices make_desktop_services(const DesktopOptions& options);

}  // namespace vantrel::shell::linux_host
