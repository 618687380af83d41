/*
 * Turns the images of a signature template section into data URLs. The media type of each comes
 * from its leading bytes, so no declared type is consulted.
 */
#include "vantrel/ipc/compose/org_signature.hpp"

#include <algorithm>

#include "vantrel/proto/org/policy_document.hpp"

namespace vantrel::ipc {

std::string_view image_media_type(std::span<const std::uint8_t> b) noexcept {
  auto starts = [&](std::initializer_list<std::uint8_t> magic, std::size_t at = 0) {
    // The size test comes first, so a short or empty input fails to match instead of being read
    // past its end.
    return b.size() >= at + magic.size() && std::equal(magic.begin(), magic.end(), b.begin() + at);
  };
  if (starts({0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a})) return "image/png";
  if (starts({0xff, 0xd8, 0xff})) return "image/jpeg";
  if (starts({'G', 'I', 'F', '8'})) return "image/gif";
  // RIFF is a general container, so bytes 8 to 11 must also read WEBP; bytes 4 to 7 are not
  // compared.
  if (starts({'R', 'I', 'F', 'F'}) && starts({'W', 'E', 'B', 'P'}, 8)) return "image/webp";
  return "application/octet-stream";
}

std::vector<NewImage> template_image_views(const proto::SignatureTemplateSection& section) {
  std::vector<NewImage> out;
  out.reserve(section.images.size());
  for (const auto& image : section.images) {
    const proto::ByteView bytes = image.data.view();
    out.push_back(NewImage{image.cid.str(), data_url(image_media_type(bytes), bytes)});
  }
  return out;
}

}  // namespace vantrel::ipc
