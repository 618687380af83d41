#pragma once
// Base64 of RFC 4648: the URL-safe alphabet without padding (section 5) and the standard alphabet
// with padding (section 4). The readers are exact: each value has one accepted text. A reader
// that fails leaves no decoded bytes behind (they are wiped before they are released).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/proto/encoding/wire.hpp"

namespace vantrel::proto {

// The length of the unpadded URL-safe text of `n` bytes.
constexpr std::size_t base64url_len(std::size_t n) noexcept {
  return (n / 3) * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}

std::string base64url_encode(ByteView bytes);
// Appends the text to `out`.
void base64url_encode_into(std::string& out, ByteView bytes);
// A-Z, a-z, 0-9, "-", "_" only; no "=", no length that leaves one character over, and the
// unused bits of the last character zero.
std::optional<Bytes> base64url_decode(std::string_view text);

std::string base64_encode(ByteView bytes);
// A-Z, a-z, 0-9, "+", "/"; the length a multiple of four with "=" padding only where the last
// group is short; the unused bits zero.
std::optional<Bytes> base64_decode(std::string_view text);
// The same reading with the bytes written over the text's own storage, which then holds them
// (no second buffer for a large text). False for a text `base64_decode` refuses; the text is
// then wiped and left empty.
bool base64_decode_in_place(std::string& text);

}  // namespace vantrel::proto
