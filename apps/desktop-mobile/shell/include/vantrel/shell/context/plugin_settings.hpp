#pragma once
// The settings the window host hands to its plugins: one JSON text per plugin name, objects
// with their keys in insertion order. "deep-link" registers the "vantrel" scheme on the desktop;
// "updater" names no endpoint (the update code gives one at run time), the public key of the
// release signing (the build setting VANTREL_UPDATE_PUBKEY) and signed versions required.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vantrel::shell {

using PluginSettings = std::unordered_map<std::string, std::string>;

// The release signing's public key: the standard base64 of a minisign public-key file.
std::string_view update_public_key() noexcept;

PluginSettings plugin_settings();

// What the deep-link facility reads of its settings on the desktop: the union of every desktop
// protocol's schemes, in order of first appearance; none for a null value (no settings). An
// error names what makes the settings unreadable.
std::expected<std::optional<std::vector<std::string>>, std::string> deep_link_desktop_schemes(
    std::string_view json);

}  // namespace vantrel::shell
