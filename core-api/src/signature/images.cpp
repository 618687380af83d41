#include "vantrel/api/signature/images.hpp"

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/text/base64.hpp"

namespace vantrel::api::signature {

std::expected<proto::Bytes, proto::ErrorKind> parse_image_data_url(std::string_view url) {
  constexpr std::string_view kScheme = "data:";
  constexpr std::string_view kMarker = ";base64,";
  if (!url.starts_with(kScheme)) return std::unexpected(proto::ErrorKind::InvalidDraft);
  const std::size_t marker = url.find(kMarker, kScheme.size());
  if (marker == std::string_view::npos) return std::unexpected(proto::ErrorKind::InvalidDraft);
  const std::string_view media = url.substr(kScheme.size(), marker - kScheme.size());
  if (!media.starts_with("image/")) return std::unexpected(proto::ErrorKind::InvalidDraft);
  const std::string_view payload = url.substr(marker + kMarker.size());
  if (payload.size() > kDataUrlPayloadMax)
    return std::unexpected(proto::ErrorKind::AttachmentTooLarge);
  auto bytes = proto::base64_decode(proto::trim_white_space(payload));
  if (!bytes) return std::unexpected(proto::ErrorKind::InvalidDraft);
  return std::move(*bytes);
}

std::string signature_inline_images(std::string_view html,
                                    const std::map<std::string, std::string>& renames) {
  std::string text(html);
  for (const auto& [old_name, new_name] : renames) {
    const std::string from = "src=\"cid:" + old_name + "\"";
    const std::string to = "src=\"cid:" + new_name + "\"";
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (std::size_t hit = text.find(from); hit != std::string::npos; hit = text.find(from, at)) {
      out.append(text, at, hit - at);
      out += to;
      at = hit + from.size();
    }
    out.append(text, at, std::string::npos);
    text = std::move(out);
  }
  return text;
}

}  // namespace vantrel::api::signature
