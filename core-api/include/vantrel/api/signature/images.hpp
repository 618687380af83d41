#pragma once
// Signature pictures as the interface hands them in and as HTML refers to them: a "data:" URL of
// a new picture, and the rewriting of "cid:" references once the pictures have their final
// names.

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::api::signature {

// A payload longer than this is refused before it is decoded.
inline constexpr std::size_t kDataUrlPayloadMax = 10'485'760;

// "data:" + a media type of at least 6 bytes starting "image/" + ";base64," + standard base64
// with padding (white space around it trimmed): the decoded bytes. An oversized payload answers
// attachment_too_large, every other fault invalid_draft.
std::expected<proto::Bytes, proto::ErrorKind> parse_image_data_url(std::string_view url);

// Replaces every `src="cid:OLD"` with `src="cid:NEW"` for each entry in key order (exact,
// left to right, non-overlapping).
std::string signature_inline_images(std::string_view html,
                                    const std::map<std::string, std::string>& renames);

}  // namespace vantrel::api::signature
