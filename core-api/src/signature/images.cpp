/*
 * Handles signature images in their three forms: data URLs, cid references in the HTML, and inline
 * attachments of a draft. Data URLs are parsed to bytes or built from them, and content_image_name
 * derives a name from the bytes. sync_draft_signature_images makes a draft's attachments follow
 * its HTML: it collects the references, drops signature images no longer used, then attaches the
 * missing ones it has data for.
 */
#include "vantrel/api/signature/images.hpp"

#include <algorithm>
#include <limits>

#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/text/base64.hpp"

namespace vantrel::api::signature {

std::expected<proto::Bytes, proto::ErrorKind> parse_image_data_url(std::string_view url) {
  constexpr std::string_view kScheme = "data:";
  constexpr std::string_view kMarker = ";base64,";
  if (!url.starts_with(kScheme)) return std::unexpected(proto::ErrorKind::InvalidDraft);
  // For "data:image/png;base64,AAAA" the marker is at 14, so the media type is the 9 characters
  // from 5, "image/png", and the payload starts at 22. Parameters before the marker stay in the
  // media part, of which only the start is checked.
  const std::size_t marker = url.find(kMarker, kScheme.size());
  if (marker == std::string_view::npos) return std::unexpected(proto::ErrorKind::InvalidDraft);
  const std::string_view media = url.substr(kScheme.size(), marker - kScheme.size());
  if (!media.starts_with("image/")) return std::unexpected(proto::ErrorKind::InvalidDraft);
  const std::string_view payload = url.substr(marker + kMarker.size());
  // The limit applies to the encoded text, surrounding white space included, so an oversized
  // payload is refused before any decoding.
  if (payload.size() > kDataUrlPayloadMax)
    return std::unexpected(proto::ErrorKind::AttachmentTooLarge);
  auto bytes = proto::base64_decode(proto::trim_white_space(payload));
  if (!bytes) return std::unexpected(proto::ErrorKind::InvalidDraft);
  return std::move(*bytes);
}

std::string signature_inline_images(std::string_view html,
                                    const std::map<std::string, std::string>& renames) {
  std::string text(html);
  // Renames run in key order, each over the result of the one before.
  for (const auto& [old_name, new_name] : renames) {
    // The closing quote is part of the match, so renaming "logo" leaves "logo2" alone.
    const std::string from = "src=\"cid:" + old_name + "\"";
    const std::string to = "src=\"cid:" + new_name + "\"";
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (std::size_t hit = text.find(from); hit != std::string::npos; hit = text.find(from, at)) {
      out.append(text, at, hit - at);
      out += to;
      // The search goes on after the old reference in the source text, so inserted text is not
      // scanned again in this pass.
      at = hit + from.size();
    }
    out.append(text, at, std::string::npos);
    text = std::move(out);
  }
  return text;
}

std::string content_image_name(std::string_view prefix, std::span<const std::uint8_t> bytes,
                               std::string_view media_type) {
  static constexpr char kHex[] = "0123456789abcdef";
  const crypto::Digest32 digest = crypto::blake3_hash(bytes);
  std::string name(prefix);
  // Eight digest bytes give 16 hex digits, high half first: 0x3F becomes "3f". Equal bytes with
  // the same media type therefore get the same name.
  for (std::size_t i = 0; i < 8; ++i) {
    name.push_back(kHex[digest[i] >> 4]);
    name.push_back(kHex[digest[i] & 0x0F]);
  }
  name += media_type == "image/jpeg" ? ".jpg" : ".png";
  return name;
}

std::string image_data_url(std::string_view media_type, std::span<const std::uint8_t> bytes) {
  std::string url = "data:";
  url += media_type;
  url += ";base64,";
  url += proto::base64_encode(bytes);
  return url;
}

namespace {

bool signature_image_name(std::string_view name) noexcept {
  return compose::signature_image_name_ok(name) || compose::org_image_name_ok(name);
}

char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

std::set<std::string> signature_image_refs(std::string_view html) {
  // Lowercasing first finds SRC="CID: as well, but the returned names are lowercase too and are
  // later compared exactly with attachment names and image keys.
  std::string lower(html);
  std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
  constexpr std::string_view kOpen = "src=\"cid:";
  std::set<std::string> out;
  const std::string_view text(lower);
  for (std::size_t at = text.find(kOpen); at != std::string_view::npos;
       at = text.find(kOpen, at + kOpen.size())) {
    const std::size_t start = at + kOpen.size();
    // Without a closing quote find gives npos, and min cuts the name at the end of the text.
    const std::size_t end = std::min(text.find('"', start), text.size());
    const std::string_view name = text.substr(start, end - start);
    if (signature_image_name(name)) out.emplace(name);
  }
  return out;
}

void drop_unreferenced_signature_images(std::vector<compose::ComposeAttachment>& attachments,
                                        const std::set<std::string>& refs) {
  std::erase_if(attachments, [&](const compose::ComposeAttachment& a) {
    // All three conditions must hold, so ordinary attachments and inline images with other names
    // stay, referenced or not.
    return a.inline_ && signature_image_name(a.name) && !refs.contains(a.name);
  });
}

bool sync_draft_signature_images(compose::ComposeDraft& draft,
                                 const std::map<std::string, proto::SignatureImage>& images) {
  const std::set<std::string> refs = signature_image_refs(draft.html);
  const std::size_t before = draft.attachments.size();
  // Dropping comes before adding, so the places it frees count towards the attachment limit below.
  drop_unreferenced_signature_images(draft.attachments, refs);
  bool changed = draft.attachments.size() != before;
  for (const auto& name : refs) {
    const bool present = std::any_of(
        draft.attachments.begin(), draft.attachments.end(),
        [&](const compose::ComposeAttachment& a) { return a.inline_ && a.name == name; });
    if (present) continue;
    const auto image = images.find(name);
    // A reference without image data is skipped and stays in the HTML.
    if (image == images.end()) continue;
    // Neither limit can ease within this loop, so it stops. Stopping at the counter's maximum
    // keeps ids from wrapping round to ones already used.
    if (draft.attachments.size() >= compose::kMaxAttachments ||
        draft.attachment_counter == std::numeric_limits<std::uint32_t>::max()) {
      break;
    }
    compose::ComposeAttachment a;
    a.id = draft.attachment_counter++;
    a.name = name;
    a.mime = image->second.content_type;
    a.inline_ = true;
    a.data = image->second.data;
    draft.attachments.push_back(std::move(a));
    changed = true;
  }
  return changed;
}

}  // namespace vantrel::api::signature
