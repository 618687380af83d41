#pragma once
// Building the embedded interface table from a folder: every regular file under it, keyed "/" +
// its path relative to the folder, compressed with brotli at quality 11; the SHA-256 hash
// source of each page's one inline script (a <script> element without "src"). A page with a
// second inline script, a hash of another length or a file that cannot be read fails the build.
// The generated source is byte-identical for the same folder.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/shell/context/assets.hpp"

namespace vantrel::shell::embed {

// "'sha256-" + the standard base64 of the SHA-256 of `text` + "'" (53 characters).
std::string policy_hash_text(std::string_view text);

// The text of the page's inline script, none when it has none; an error for a second one.
std::expected<std::optional<std::string_view>, std::string> inline_script_of(std::string_view page);

// The table of every file under `dist`, owning its bytes.
std::expected<EmbeddedAssets, std::string> build_asset_table(const std::filesystem::path& dist);

// The C++ source that defines `vantrel::shell::embedded_interface()` for `table`.
std::string write_asset_source(const EmbeddedAssets& table);

}  // namespace vantrel::shell::embed
