#pragma once
// Signature pictures as the interface hands them in and as HTML refers to them: a "data:" URL of
// a new picture, the rewriting of "cid:" references once the pictures have their final names,
// the references a body makes, and a draft's inline signature attachments kept in step with its
// body.

#include <expected>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/compose/compose_store.hpp"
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

// A picture's name after its content: `prefix` + the first 8 bytes of the BLAKE3 hash of the
// stored bytes in lower-case hex + ".jpg" for "image/jpeg", else ".png"; equal pictures share it.
std::string content_image_name(std::string_view prefix, std::span<const std::uint8_t> bytes,
                               std::string_view media_type);

// "data:" + media type + ";base64," + the bytes in standard base64 with padding.
std::string image_data_url(std::string_view media_type, std::span<const std::uint8_t> bytes);

// The own ("sig-…") and organisation ("org-…") image names that `src="cid:` references in
// `html` name, found with ASCII letters lower-cased (so "SRC=\"CID:" counts and yields the
// lower-case name); a reference without a closing quote runs to the end.
std::set<std::string> signature_image_refs(std::string_view html);

// Removes, in place and keeping the order, every inline attachment named like a signature image
// that `refs` does not hold; other attachments stay.
void drop_unreferenced_signature_images(std::vector<compose::ComposeAttachment>& attachments,
                                        const std::set<std::string>& refs);

// Brings a draft's inline signature images in line with its body: unreferenced ones dropped,
// each referenced name that `images` holds and the draft lacks appended in ascending name order
// (numbered from the draft's counter) while the draft has fewer than 100 attachments and the
// counter is below its maximum. True when the attachments changed.
bool sync_draft_signature_images(compose::ComposeDraft& draft,
                                 const std::map<std::string, proto::SignatureImage>& images);

}  // namespace vantrel::api::signature
