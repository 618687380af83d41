#pragma once
// How the program is built and packaged, carried as data. The interface is always the embedded
// table (`interface_dist` is a directory): the program has no development mode, and the
// development server address is never loaded nor trusted as the program's own content.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vantrel/proto/text/url.hpp"

namespace vantrel::shell {

struct DistDirectory {
  std::string path;
};
using InterfaceDist = std::variant<proto::Url, DistDirectory, std::vector<std::string>>;

struct BuildSettings {
  std::optional<proto::Url> dev_server_url;
  std::optional<InterfaceDist> interface_dist;
  std::optional<std::string> runner;
  std::optional<std::string> before_dev_command, before_build_command, before_bundle_command;
  std::optional<std::vector<std::string>> features;
  std::vector<std::string> additional_watch_folders;
  bool remove_unused_commands = false;
  bool watch_interface = true;
};

enum class WebviewInstall : std::uint8_t { DownloadBootstrapperSilently, Skip, EmbedBootstrapper };

struct WindowsPackaging {
  WebviewInstall webview_install = WebviewInstall::DownloadBootstrapperSilently;
  bool allow_downgrades = true;  // carried only: nothing on Linux reads it
  bool tsp = false;
  std::optional<std::string> digest_algorithm, certificate_thumbprint, timestamp_url;
  std::optional<std::string> sign_command;
  bool msi_settings = false, nsis_settings = false;
};
struct RpmPackaging {
  std::string release = "1";
  std::uint32_t epoch = 0;
};
struct AppImagePackaging {
  bool bundle_media_framework = false;
};
struct MacPackaging {
  std::string minimum_system_version = "10.13";
  bool hardened_runtime = true;
  std::uint32_t dmg_width = 660, dmg_height = 400;
  std::uint32_t app_x = 180, app_y = 170, folder_x = 480, folder_y = 170;
};
struct IosPackaging {
  std::string minimum_system_version = "15.0";
};
struct AndroidPackaging {
  std::uint32_t min_sdk = 24;
  std::optional<std::uint32_t> version_code;
  bool auto_increment_version_code = false;
};

struct PackagingSettings {
  bool active = true;
  std::vector<std::string> targets;  // empty: every kind
  bool create_updater_artifacts = false;
  bool use_local_tools_dir = false;
  std::vector<std::string> icons;
  WindowsPackaging windows;
  RpmPackaging rpm;
  AppImagePackaging appimage;
  MacPackaging macos;
  IosPackaging ios;
  AndroidPackaging android;
};

// The eight package kinds `targets` may name.
inline constexpr std::string_view kPackageKinds[] = {"deb", "rpm",  "appimage", "pacman",
                                                     "msi", "nsis", "app",      "dmg"};

BuildSettings build_settings();
PackagingSettings packaging_settings();

}  // namespace vantrel::shell
