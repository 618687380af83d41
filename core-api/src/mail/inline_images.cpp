/*
 * Finds the attached pictures that an HTML body refers to by "cid:" and returns each as a
 * re-encoded data URL, keyed by its lowercased name. Only attachments with scan facts that class
 * them as images and allow a preview are fetched, and a shared budget limits the total.
 */
#include "vantrel/api/mail/inline_images.hpp"

#include <algorithm>
#include <string>

#include "vantrel/ipc/shared_records.hpp"
#include "vantrel/scan/images/reencode.hpp"

namespace vantrel::api {

namespace {

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

InlinePictures inline_pictures(std::string_view html,
                               std::span<const proto::AttachmentRef> attachments,
                               std::span<const std::optional<ipc::ScanFacts>> scans,
                               const AttachmentFetch& fetch, const InlineLimits& limits) {
  InlinePictures out;
  out.shown.assign(attachments.size(), false);
  if (attachments.empty() || html.empty()) return out;
  const std::string body = ascii_lowered(html);
  std::size_t left = limits.budget;
  for (std::size_t i = 0; i < attachments.size() && i < scans.size(); ++i) {
    const auto& a = attachments[i];
    const std::string cid = ascii_lowered(a.name.view());
    // A name is taken only once its picture succeeded, so a later attachment of the same name can
    // stand in for one that failed.
    if (cid.empty() || out.images.contains(cid)) continue;
    if (body.find("cid:" + cid) == std::string::npos) continue;
    const auto& scan = scans[i];
    if (!scan || scan->content_class != ipc::ContentClass::Image || ipc::preview_forbidden(*scan))
      continue;
    const std::size_t limit = std::min(limits.image_max, left);
    if (a.size > limit) continue;
    crypto::SecretBytes content;
    // The size is tested again because a.size is only the stated size.
    if (!fetch(i, content) || content.size() > limit) continue;
    auto picture = scan::images::reencode_image(content);
    if (!picture) continue;
    std::string url = ipc::data_url(picture->mime, picture->bytes);
    crypto::wipe(picture->bytes);
    // The budget is charged with the URL's length, and min keeps the unsigned value from wrapping:
    // with 100 left, a URL of 120 leaves 0.
    left -= std::min(left, url.size());
    out.images.emplace(cid, std::move(url));
    out.shown[i] = true;
  }
  return out;
}

}  // namespace vantrel::api
