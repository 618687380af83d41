#pragma once
// URL-safe base64 without padding (RFC 4648 section 5), the form of every link text. The reader
// is strict: only the 64 letters of the alphabet, no '=', no length that leaves a lone sextet,
// and no non-zero bits after the last whole byte, so each byte string has exactly one text.

#include <optional>
#include <string>
#include <string_view>

#include "vantrel/proto/wire.hpp"

namespace vantrel::proto {

std::string base64url_encode(ByteView bytes);
std::optional<Bytes> base64url_decode(std::string_view text);

}  // namespace vantrel::proto
