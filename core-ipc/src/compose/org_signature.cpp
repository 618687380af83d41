#include "vantrel/ipc/compose/org_signature.hpp"

#include <algorithm>

#include "vantrel/proto/org/policy_document.hpp"

namespace vantrel::ipc {

std::string_view image_media_type(std::span<const std::uint8_t> b) noexcept {
  auto starts = [&](std::initializer_list<std::uint8_t> magic, std::size_t at = 0) {
    return b.size() >= at + magic.size() && std::equal(magic.begin(), magic.end(), b.begin() + at);
  };
  if (starts({0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a})) return "image/png";
  if (starts({0xff, 0xd8, 0xff})) return "image/jpeg";
  if (starts({'G', 'I', 'F', '8'})) return "image/gif";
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

SignatureOrgView signature_org_view(std::string org_name,
                                    const proto::SignatureTemplateSection& section,
                                    std::string_view user_id) {
  SignatureOrgView v;
  v.org_name = std::move(org_name);
  if (section.html) v.html = section.html->str();
  v.images = template_image_views(section);
  v.locked = section.locked;
  v.on_replies = section.on_replies;
  if (section.disclaimer) v.disclaimer = section.disclaimer->str();
  v.disclaimer_external_only = section.disclaimer_external_only;
  for (const auto& m : section.members) {
    if (m.user_id.view() != user_id) continue;
    v.managed = ManagedDetailsView{m.name.str(), m.title.str(), m.department.str(), m.phone.str(),
                                   m.mobile.str()};
    break;
  }
  return v;
}

}  // namespace vantrel::ipc
