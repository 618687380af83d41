/*
 * Places an organisation's signature and disclaimer in outgoing message bodies and prepares the
 * organisation's template for storage and display. apply_signature_blocks settles the organisation
 * block first, then strips old disclaimers and appends the current one, so the disclaimer comes
 * last. normalize_org_template checks template text before and after normalizing it. The view
 * builder joins the stored section with the directory's members and shows images only in
 * re-encoded form.
 */
#include "vantrel/api/signature/blocks.hpp"

#include <algorithm>
#include <cstring>

#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/signature/images.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/scan/images/reencode.hpp"

namespace vantrel::api::signature {

namespace {

// An empty internal set gives false, so when nobody is known to be internal, recipients count as
// external. Addresses are compared exactly, including letter case. With internal {a, b}, lists
// {a}, {b}, {} give true; adding x to one of them gives false.
bool all_internal(const std::set<std::string>& internal,
                  std::initializer_list<std::span<const std::string>> lists) {
  if (internal.empty()) return false;
  return std::all_of(lists.begin(), lists.end(), [&](std::span<const std::string> l) {
    return std::all_of(l.begin(), l.end(),
                       [&](const std::string& a) { return internal.contains(a); });
  });
}

bool blank(std::string_view s) noexcept { return proto::trim_white_space(s).empty(); }

// Whether the body holds any block's opening text at all: one scan, after which a body without
// blocks needs no search of each kind. The scan runs on the "-" of the opening text, the byte of
// it that markup holds least often, so memchr passes over most of the body at its full speed.
bool holds_blocks(std::string_view body) noexcept {
  constexpr std::string_view kPrefix = "<div data-signature=\"";
  constexpr std::size_t kDash = 9;  // kPrefix[kDash] == '-'
  static_assert(kPrefix[kDash] == '-');
  if (body.size() < kPrefix.size()) return false;
  const char* const first = body.data();
  // Beyond this place the rest of the prefix would not fit, so the bound keeps memcmp inside the
  // body. The prefix has 21 bytes: a 21-byte body gives last = first + 9, a single place to try.
  const char* const last = first + body.size() - (kPrefix.size() - kDash);  // the last dash place
  for (const char* at = first + kDash; at <= last;) {
    const void* hit = std::memchr(at, '-', static_cast<std::size_t>(last - at) + 1);
    if (hit == nullptr) return false;
    const char* dash = static_cast<const char*>(hit);
    if (std::memcmp(dash - kDash, kPrefix.data(), kPrefix.size()) == 0) return true;
    // A dash that is not part of the prefix is stepped over by one byte; otherwise memchr would
    // find the same one again.
    at = dash + 1;
  }
  return false;
}

}  // namespace

std::string remove_signature_blocks(std::string_view html, SignatureBlockKind kind) {
  std::string out(html);
  // Offsets are stale after an erase, so the search runs again on the shortened text until no
  // block of this kind is left.
  while (const auto range = business::find_signature_block(out, kind))
    out.erase(range->begin, range->end - range->begin);
  return out;
}

std::string apply_signature_blocks(const ResolvedSignatures& resolved, std::string_view body_html,
                                   std::span<const std::string> to, std::span<const std::string> cc,
                                   std::span<const std::string> bcc) {
  // Taken from the body as received, before anything is appended. When false, both the block
  // searches and the disclaimer removal are skipped.
  const bool blocks = holds_blocks(body_html);
  std::string body;
  body.reserve(body_html.size() + (resolved.org_block ? resolved.org_block->size() : 0) +
               (resolved.disclaimer_block ? resolved.disclaimer_block->size() : 0));
  body.append(body_html);
  if (!blocks) {
    if (resolved.enforce_org_block && resolved.org_block) body += *resolved.org_block;
  } else if (resolved.enforce_org_block && resolved.org_block) {
    // An existing organisation block is replaced where it stands, so applying the same signature
    // again does not add a second one. Without one, the block goes right after the user's
    // signature, or at the end if that is missing too.
    if (const auto org = business::find_signature_block(body, SignatureBlockKind::Org)) {
      body.replace(org->begin, org->end - org->begin, *resolved.org_block);
    } else if (const auto user = business::find_signature_block(body, SignatureBlockKind::User)) {
      body.insert(user->end, *resolved.org_block);
    } else {
      body += *resolved.org_block;
    }
  }
  // Old disclaimers go even when none is added below, for example when the recipients are now all
  // internal.
  if (blocks) body = remove_signature_blocks(body, SignatureBlockKind::Disclaimer);
  if (resolved.disclaimer_block) {
    // With no recipient at all the every-recipient test holds, so nothing is added.
    const bool none = to.empty() && cc.empty() && bcc.empty();
    // For an external-only disclaimer, one outside address in to, cc or bcc is enough to add it.
    const bool add = !resolved.disclaimer_external_only ||
                     (!none && !all_internal(resolved.internal_addresses, {to, cc, bcc}));
    if (add) body += *resolved.disclaimer_block;
  }
  return body;
}

std::expected<std::optional<std::string>, proto::ErrorKind> normalize_org_template(
    std::string_view text) {
  // Blank input is a success that carries no template, unlike text that turns blank through
  // normalizing, which is refused below.
  if (blank(text)) return std::nullopt;
  if (business::check_signature_template(text)) {
    return std::unexpected(proto::ErrorKind::InvalidSettings);
  }
  auto normalized = compose::normalize_body(text);
  if (!normalized) return std::unexpected(normalized.error());
  // Normalizing rewrites the markup, so the earlier check does not vouch for its result and the
  // same check runs again.
  if (blank(normalized->html) || business::check_signature_template(normalized->html))
    return std::unexpected(proto::ErrorKind::InvalidSettings);
  return std::move(normalized->html);
}

std::vector<std::pair<std::string, proto::SignatureImage>> reencoded_org_images(
    const proto::SignatureTemplateSection& section) {
  std::vector<std::pair<std::string, proto::SignatureImage>> out;
  out.reserve(section.images.size());
  for (const auto& image : section.images) {
    auto re = scan::images::reencode_image(image.data.view());
    // An image that cannot be re-encoded is left out, so the result can be shorter than
    // section.images. The media type comes from the re-encoder, not from the stored section.
    if (!re) continue;
    out.emplace_back(image.cid.str(),
                     proto::SignatureImage{std::move(re->mime), std::move(re->bytes)});
  }
  return out;
}

ipc::OrgSignatureView org_signature_view_build(const proto::SignatureTemplateSection& section,
                                               std::span<const DirectoryMember> directory_members) {
  ipc::OrgSignatureView v;
  if (section.html) v.template_html = section.html->str();
  v.locked = section.locked;
  v.on_replies = section.on_replies;
  if (section.disclaimer) v.disclaimer = section.disclaimer->str();
  v.disclaimer_external_only = section.disclaimer_external_only;
  for (const auto& [name, image] : reencoded_org_images(section))
    v.images.push_back({"cid:" + name, image_data_url(image.content_type, image.data)});
  v.variables.assign(std::begin(kTemplateVariables), std::end(kTemplateVariables));

  auto entry_of = [&](std::string_view user_id) -> const proto::MemberDetails* {
    // The first entry with this id wins; null means the directory member has no stored details.
    const auto it = std::find_if(section.members.begin(), section.members.end(),
                                 [&](const auto& m) { return m.user_id.view() == user_id; });
    return it == section.members.end() ? nullptr : &*it;
  };
  // Remembers which ids the directory supplied, so that the second loop adds just the stored
  // entries the directory lacks, with an empty address. Directory order comes first, then section
  // order.
  std::set<std::string_view> listed;
  for (const auto& member : directory_members) {
    listed.insert(member.user_id);
    if (const proto::MemberDetails* entry = entry_of(member.user_id)) {
      v.members.push_back(ipc::member_details_view(*entry, member.address));
    } else {
      v.members.push_back({member.user_id, member.address, "", "", "", "", ""});
    }
  }
  for (const auto& entry : section.members) {
    if (!listed.contains(entry.user_id.view()))
      v.members.push_back(ipc::member_details_view(entry, ""));
  }
  return v;
}

}  // namespace vantrel::api::signature
