#pragma once
// Records handed from person to person as text: a fixed prefix naming the kind, then the
// unpadded URL-safe base64 of the record's versioned encoding. Texts may carry sealed key
// material, so the encoded and decoded bytes are wiped on every path.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/text/base64.hpp"

namespace vantrel::proto {

namespace detail {

// Steps 1 to 4 of reading a text: trim, the length limit (before any decoding), the exact
// prefix, the base64 body. None when any of them fails.
std::optional<Bytes> link_text_bytes(std::string_view prefix, std::size_t max_len,
                                     std::string_view text);

}  // namespace detail

// The prefix followed by the text of `encoded_len` bytes.
constexpr std::size_t link_text_len(std::string_view prefix, std::size_t encoded_len) noexcept {
  return prefix.size() + base64url_len(encoded_len);
}

// Writes the text. A record whose text would be longer than `max_len` is refused with the
// length error {length, max_len}, since no reader would take it back; a field the encoder
// refuses gives its error.
template <class T>
std::expected<std::string, ProtoError> encode_link_text(std::string_view prefix,
                                                        std::size_t max_len, const T& record) {
  SizeSink count;
  if (!encode_value(count, record)) return std::unexpected(ProtoError::encode());
  const std::size_t encoded_len = count.size() + 1;  // the version byte
  const std::size_t text_len = link_text_len(prefix, encoded_len);
  if (auto c = check_max_len(text_len, max_len); !c)
    return std::unexpected(ProtoError::length(c.error()));
  Bytes encoded;
  encoded.reserve(encoded_len);  // exact room: no reallocation leaves a copy behind
  const WipeOnExit wipe{encoded};
  if (auto e = encode_versioned(record, encoded); !e) return std::unexpected(e.error());
  std::string text;
  text.reserve(text_len);
  text += prefix;
  base64url_encode_into(text, encoded);
  return text;
}

// Reads a text: trimmed of white space at both ends; refused when longer than `max_len` bytes,
// when it does not begin with `prefix` (byte for byte), when its body is not exact unpadded
// URL-safe base64, or when the bytes are not one canonical versioned T. The decoded bytes are
// held in `decoded` and wiped before the reader returns, whatever the outcome. The record's own
// checks are the caller's.
template <class T>
std::optional<T> parse_link_text(std::string_view prefix, std::size_t max_len,
                                 std::string_view text, Bytes& decoded) {
  const WipeOnExit wipe{decoded};
  auto bytes = detail::link_text_bytes(prefix, max_len, text);
  if (!bytes) return std::nullopt;
  decoded = std::move(*bytes);
  auto record = decode_versioned<T>(decoded);
  if (!record) return std::nullopt;
  return std::move(*record);
}

template <class T>
std::optional<T> parse_link_text(std::string_view prefix, std::size_t max_len,
                                 std::string_view text) {
  Bytes decoded;
  return parse_link_text<T>(prefix, max_len, text, decoded);
}

}  // namespace vantrel::proto
