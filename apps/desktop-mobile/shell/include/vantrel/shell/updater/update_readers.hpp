#pragma once
// The readers of what the updater receives from outside: the release manifest a check answers,
// the minisign public key and signature that vouch for a package, and a download's
// Content-Length. They need none of the shell's state, so they build on their own (the fuzz
// targets compile this file alone).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/proto/encoding/wire.hpp"

namespace vantrel::shell {

// What a check found: the offered version (without a leading "v"), where its package is and its
// signature, and the rest of the manifest's facts.
struct UpdateRecord {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string download_url;
  std::string signature;  // standard base64 of a minisign signature file
  std::string target;
  std::string current_version;
  std::string manifest;  // as received
  friend bool operator==(const UpdateRecord&, const UpdateRecord&) = default;
};

// Reads the manifest a check answered: none when its version is not newer than
// `current_version`, else the record with the download address and signature for `target`. An
// error text when the manifest cannot be read or a newer version has no package for `target`.
std::expected<std::optional<UpdateRecord>, std::string> read_update_manifest(
    std::string_view body, std::string_view current_version, std::string_view target);

// The package's minisign signature under `pubkey` ("ED": over its BLAKE2b-512, "Ed": over the
// bytes), the global signature over the trusted comment, and the trusted comment's "version:"
// field equal to `version`. An error text names what failed.
std::expected<void, std::string> verify_update_signature(std::string_view pubkey,
                                                         std::string_view signature,
                                                         proto::ByteView package,
                                                         std::string_view version);

// A Content-Length value: unsigned decimal, a leading "+" accepted; none when unreadable.
std::optional<std::uint64_t> content_length_value(std::string_view text) noexcept;

}  // namespace vantrel::shell
