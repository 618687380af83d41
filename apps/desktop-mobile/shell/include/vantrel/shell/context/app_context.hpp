#pragma once
// The fixed record the window host starts from: who the program is, window "main", the page
// policy, the plugin, build and packaging settings, the embedded interface and the default window
// icon and the access authority over the commands. Every value is fixed in the program; only the
// icon is read (from the embedded table). It is built once, on a thread of its own with an 8 MiB
// stack, and only read afterwards.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/proto/base/app_version.hpp"
#include "vantrel/proto/text/semver.hpp"
#include "vantrel/shell/access/authority.hpp"
#include "vantrel/shell/context/assets.hpp"
#include "vantrel/shell/context/build_settings.hpp"
#include "vantrel/shell/context/icon.hpp"
#include "vantrel/shell/context/page_policy.hpp"
#include "vantrel/shell/context/plugin_settings.hpp"
#include "vantrel/shell/context/window_settings.hpp"

namespace vantrel::shell {

inline constexpr std::string_view kProductName = "Quenvale Trial";
inline constexpr std::string_view kVersionText = proto::kAppVersionText;
inline constexpr std::string_view kIdentifier = "dev.vantrel.desktop.trial";
inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

struct ShellConfig {
  Identity identity;
  std::vector<WindowSettings> windows;  // exactly one: "main"
  SecuritySettings security;
  bool tray_icon = false;  // the configuration builds no tray icon
  BuildSettings build;
  PackagingSettings packaging;
  PluginSettings plugins;
};

struct PackageIdentity {
  std::string name;
  proto::SemVer version;
  std::string description;
  std::string package_name;
};

// Nothing stands between the interface and the core's command channel.
enum class IpcPattern : std::uint8_t { Direct, Isolated };

struct AppContext {
  ShellConfig config;
  std::unique_ptr<AssetProvider> assets;
  std::optional<RgbaImage> default_window_icon;
  std::optional<std::vector<std::uint8_t>> app_icon;
  std::optional<RgbaImage> tray_icon;
  PackageIdentity package;
  IpcPattern ipc_pattern = IpcPattern::Direct;
  // Which window may invoke which command: every invocation is checked against it first.
  access::AccessAuthority access;
  std::optional<std::vector<std::string>> global_scripts;

  // A request of the interface answered from the embedded table under the page policy.
  std::optional<ServedAsset> serve(std::string_view path, crypto::RandomSource& random) const {
    return serve_asset(*assets, config.security, path, random);
  }
};

// Builds the record from `assets` (a defect of a built-in literal throws).
AppContext app_context(EmbeddedAssets assets);

using ContextBuilder = std::function<AppContext(EmbeddedAssets)>;

// Runs `builder` (app_context) on a thread named "context" with an 8 MiB stack and waits for it.
// A thread that cannot start ends the program with "unable to create thread with 8MiB stack: "
// and the system's error; a builder that throws writes "the creation of the generated context
// panicked: " and what it threw on one line of standard error and ends the process with exit
// status 101. No partial record is ever answered.
AppContext create_context(EmbeddedAssets assets, ContextBuilder builder = app_context);

}  // namespace vantrel::shell
