#pragma once
// The webview security settings and the content-security policy sent with each interface page.
//
// A request resolves to an asset by trying the path, the path + ".html", the path +
// "/index.html" and last "/index.html". A page (a resolved path ending in ".html") is served
// with the policy extended for that response: every {{VANTREL_SCRIPT_NONCE}} placeholder gets a
// fresh 64-bit nonce (likewise {{VANTREL_STYLE_NONCE}}), and "script-src" / "style-src" gain
// "'self'" (once), the nonces and the page's hashes, unless the rewrite settings forbid
// extending that directive. Any other asset is served as stored, without a policy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/shell/context/assets.hpp"

namespace vantrel::shell {

inline constexpr std::string_view kScriptNoncePlaceholder = "{{VANTREL_SCRIPT_NONCE}}";
inline constexpr std::string_view kStyleNoncePlaceholder = "{{VANTREL_STYLE_NONCE}}";

// The interface's origin and the origin its commands are sent to.
inline constexpr std::string_view kInterfaceOrigin = "vantrel-ui://localhost";
inline constexpr std::string_view kCommandOrigin = "ipc://localhost";

// The policy of every page (193 bytes).
std::string_view interface_content_policy() noexcept;

// Either one flag for every directive, or the names of the directives that may not be extended.
using PolicyRewriteDisabled = std::variant<bool, std::vector<std::string>>;

struct LocalFileProtocol {
  bool enabled = false;
  std::vector<std::string> allowed_paths;  // the scope: empty
};

struct SecuritySettings {
  std::optional<std::string> content_policy;
  std::optional<std::string> dev_content_policy;
  std::optional<std::vector<std::pair<std::string, std::string>>> extra_headers;
  std::vector<std::string> capabilities;  // the window grants travel in the access table
  PolicyRewriteDisabled policy_rewrite_disabled = false;
  LocalFileProtocol local_files;
  bool isolated_command_channel = false;
  bool freeze_object_prototype = true;
};

SecuritySettings security_settings();

// Whether `directive` may be extended under `rewrite`.
bool policy_may_extend(const PolicyRewriteDisabled& rewrite, std::string_view directive);

// What the window host runs first in every page, before its own bridge scripts.
std::string_view init_script_prefix() noexcept;

// The asset path a request path resolves to, or none.
std::optional<std::string> resolve_asset(const AssetProvider& assets, std::string_view path);

struct ServedAsset {
  std::string path;          // the resolved asset path
  std::string content_type;  // by extension
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> policy;  // the Content-Security-Policy header of a page
};

// The response for `path`, or none when nothing resolves. Nonces are drawn from `random`; when
// it fails, no nonce is made for that page (its placeholders stay, so no script that carries one
// runs) rather than a guessable one.
std::optional<ServedAsset> serve_asset(const AssetProvider& assets,
                                       const SecuritySettings& security, std::string_view path,
                                       crypto::RandomSource& random);

// The content type of a file name by its extension.
std::string_view content_type_of(std::string_view path) noexcept;

// The operating system's generator as a RandomSource.
crypto::RandomSource& system_random() noexcept;

}  // namespace vantrel::shell
