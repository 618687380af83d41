/*
 * Turns the signature form an administrator submits into the bounded section that the policy
 * document stores. Member details are trimmed and checked, pictures are re-encoded and given names
 * derived from their content, and the template's references are rewritten to those names before it
 * is normalized. Pictures the finished template does not use are then dropped. The section is
 * returned only if it passes validation as a whole; any refusal before that returns an error and
 * no partial result.
 */
#include "vantrel/api/business/org_signature.hpp"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/signature/blocks.hpp"
#include "vantrel/api/signature/images.hpp"
#include "vantrel/crypto/org/policy_validation.hpp"
#include "vantrel/ipc/shared_records.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/scan/images/reencode.hpp"

namespace vantrel::api::business {

namespace {

using proto::ErrorKind;

std::unexpected<ErrorKind> sig_fail(ErrorKind k) { return std::unexpected(k); }

// Trimmed, at most `max` bytes, no control character.
std::optional<std::string_view> member_text(std::string_view text, std::size_t max) {
  // The result is a view into the caller's text, which must outlive it. An empty text is valid and
  // gives an empty view, while no value means the text was refused.
  const std::string_view t = proto::trim_white_space(text);
  if (t.size() > max || !proto::plain_text_within(t, t.size(), false)) return std::nullopt;
  return t;
}

}  // namespace

std::expected<proto::SignatureTemplateSection, ErrorKind> org_signature_from_input(
    const ipc::OrgSignatureInput& input) {
  // Counts are checked before any picture is decoded, which bounds the work. The image limit here
  // is for submitted pictures; a separate one below applies to those kept.
  if (input.images.size() > kSignatureInputImagesMax ||
      input.members.size() > proto::kMemberDetailsMax)
    return sig_fail(ErrorKind::InvalidSettings);

  proto::SignatureTemplateSection out;
  out.locked = input.locked;
  out.on_replies = input.on_replies;
  out.disclaimer_external_only = input.disclaimer_external_only;

  std::vector<proto::MemberDetails> members;
  for (const auto& m : input.members) {
    const std::string_view user = proto::trim_white_space(m.user_id);
    // The length is checked first because value() on the copy below throws if the text does not
    // fit. The same holds for the five detail texts, which member_text limits.
    if (user.size() > proto::kUserAddressMaxLen) return sig_fail(ErrorKind::InvalidSettings);
    // The order here fixes the indexes used below: kept[0] is the name and kept[4] the mobile
    // number. A new field must be added in both places.
    const std::array<const std::string*, 5> texts = {&m.name, &m.title, &m.department, &m.phone,
                                                     &m.mobile};
    std::array<std::string_view, 5> kept{};
    bool any = false;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      auto t = member_text(*texts[i], proto::kMemberDetailMaxLen);
      if (!t) return sig_fail(ErrorKind::InvalidSettings);
      kept[i] = *t;
      any = any || !t->empty();
    }
    if (!any) continue;  // an entry with no text is dropped
    proto::MemberDetails d;
    d.user_id = proto::AddressText::copy(user).value();
    d.name = proto::BoundedString<proto::kMemberDetailMaxLen>::copy(kept[0]).value();
    d.title = proto::BoundedString<proto::kMemberDetailMaxLen>::copy(kept[1]).value();
    d.department = proto::BoundedString<proto::kMemberDetailMaxLen>::copy(kept[2]).value();
    d.phone = proto::BoundedString<proto::kMemberDetailMaxLen>::copy(kept[3]).value();
    d.mobile = proto::BoundedString<proto::kMemberDetailMaxLen>::copy(kept[4]).value();
    members.push_back(std::move(d));
  }

  std::map<std::string, std::string> renamed;  // input name -> new name
  std::vector<proto::TemplateImage> images;
  std::set<std::string> held;
  for (const auto& image : input.images) {
    const std::string_view url = image.data_url;
    constexpr std::string_view kMarker = ";base64,";
    const std::size_t marker = url.find(kMarker);
    if (!url.starts_with("data:image/") || marker == std::string_view::npos)
      return sig_fail(ErrorKind::InvalidDraft);
    // The payload is measured as base64 text, before decoding. For "data:image/png;base64,AAAA"
    // the marker is at 14 and 8 long, so 26 - 14 - 8 leaves 4. The marker was found, so the
    // subtraction cannot go below zero.
    if (url.size() - marker - kMarker.size() > kSignatureImagePayloadMax)
      return sig_fail(ErrorKind::AttachmentTooLarge);
    auto data = ipc::parse_data_url(url);
    if (!data || !data->media_type.starts_with("image/")) return sig_fail(ErrorKind::InvalidDraft);
    // The bytes stored are those of the re-encoded picture, never the submitted ones, so the size
    // limit is applied again to the new bytes.
    auto picture = scan::images::reencode_image(data->bytes);
    if (!picture) return sig_fail(ErrorKind::InvalidSettings);
    if (picture->bytes.size() > proto::kSignatureImageMax)
      return sig_fail(ErrorKind::AttachmentTooLarge);
    std::string name = signature::content_image_name("org-", picture->bytes, picture->mime);
    std::string_view given = image.cid;
    // The name may come with or without its scheme: "cid:logo" and "logo" both become the key
    // "logo". If two pictures share a key, the later one takes it.
    if (given.starts_with("cid:")) given.remove_prefix(4);
    // The new name is recorded before the test for repeats, so a second input name for the same
    // picture still leads to the one copy kept.
    renamed[std::string(given)] = name;
    if (!held.insert(name).second) continue;  // the same picture again
    proto::TemplateImage t;
    t.cid = proto::BoundedString<proto::kSignatureImageCidMax>::copy(name).value();
    t.data =
        proto::BoundedBytes<proto::kSignatureImageMax>::from(std::move(picture->bytes)).value();
    images.push_back(std::move(t));
  }

  // Renaming must come before normalizing and before the search for references, as both the kept
  // images and that search go by the new names. Only the template is renamed, not the disclaimer.
  const std::string html = signature::signature_inline_images(input.template_html, renamed);
  auto template_html = signature::normalize_org_template(html);
  if (!template_html) return sig_fail(template_html.error());
  auto disclaimer = signature::normalize_org_template(input.disclaimer);
  if (!disclaimer) return sig_fail(disclaimer.error());

  // Success with an empty optional means there is no template, so no picture can be in use.
  if (!*template_html) {
    images.clear();
  } else {
    // References are read from the normalized template, so a picture whose reference did not
    // survive normalizing is dropped as well.
    const std::set<std::string> refs = signature::signature_image_refs(**template_html);
    std::erase_if(images,
                  [&](const proto::TemplateImage& i) { return !refs.contains(i.cid.str()); });
  }
  // These limits are tested before the bounded types are built, because value() below would throw
  // on an oversized text or list instead of returning an error.
  if (*template_html && (*template_html)->size() > proto::kSignatureTemplateMax)
    return sig_fail(ErrorKind::ContentTooLarge);
  if (*disclaimer && (*disclaimer)->size() > proto::kDisclaimerMax)
    return sig_fail(ErrorKind::ContentTooLarge);
  if (images.size() > proto::kSignatureImagesMax || members.size() > proto::kMemberDetailsMax)
    return sig_fail(ErrorKind::InvalidSettings);

  if (*template_html)
    out.html = proto::BoundedString<proto::kSignatureTemplateMax>::from(std::move(**template_html))
                   .value();
  if (*disclaimer)
    out.disclaimer =
        proto::BoundedString<proto::kDisclaimerMax>::from(std::move(**disclaimer)).value();
  out.images =
      proto::BoundedList<proto::TemplateImage, proto::kSignatureImagesMax>::from(std::move(images))
          .value();
  out.members =
      proto::BoundedList<proto::MemberDetails, proto::kMemberDetailsMax>::from(std::move(members))
          .value();
  if (!crypto::signature_template_validate(out)) return sig_fail(ErrorKind::InvalidSettings);
  return out;
}

}  // namespace vantrel::api::business
