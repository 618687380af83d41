#pragma once
// What signature resolution gives the compose operations and the message builder, and what the
// builder does with it in the body of a message about to be sent: the organisation block is put
// in (replacing the first "org" block, else right after the first "user" block, else at the
// end), every "disclaimer" block is removed, and the disclaimer is appended when it applies
// (always, or only when some recipient is outside the organisation). Also the administrator's
// side: a template as it is stored, and the view of the organisation's signature.

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/api/business/signature_template.hpp"
#include "vantrel/ipc/sso/sso.hpp"
#include "vantrel/proto/account/signature_set.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/org/policy_document.hpp"

namespace vantrel::api::signature {

using business::SignatureBlockKind;

struct ResolvedSignatures {
  std::optional<std::string> org_block;         // a block of kind "org"
  std::optional<std::string> disclaimer_block;  // a block of kind "disclaimer"
  // Recipient addresses inside the organisation; filled only when there is a disclaimer block.
  std::set<std::string> internal_addresses;
  // Every signature image a body may name as "cid:" + name (organisation and own images).
  std::map<std::string, proto::SignatureImage> images;
  bool enforce_org_block = false;
  bool disclaimer_external_only = false;
  friend bool operator==(const ResolvedSignatures&, const ResolvedSignatures&) = default;
};

// The body to send; never fails. The recipient lists are to, cc and bcc.
std::string apply_signature_blocks(const ResolvedSignatures& resolved, std::string_view body_html,
                                   std::span<const std::string> to, std::span<const std::string> cc,
                                   std::span<const std::string> bcc);

// `html` without any block of `kind`.
std::string remove_signature_blocks(std::string_view html, SignatureBlockKind kind);

// An organisation template as an administrator stores it: none for a blank one; invalid_settings
// when it does not parse, or is blank or no longer parses once normalised as outgoing HTML;
// content_too_large or invalid_draft from the normalisation.
std::expected<std::optional<std::string>, proto::ErrorKind> normalize_org_template(
    std::string_view text);

// The placeholder names offered to administrators, in the order they are offered.
inline constexpr std::string_view kTemplateVariables[] = {
    "name", "title", "department", "company", "phone", "mobile", "email", "org"};

// The section's images in list order, each decoded and encoded again (an image that does not
// re-encode is left out), under its name.
std::vector<std::pair<std::string, proto::SignatureImage>> reencoded_org_images(
    const proto::SignatureTemplateSection& section);

// A member of the organisation's directory: its user id and its organisation address.
struct DirectoryMember {
  std::string user_id;
  std::string address;
};

// The administrator's view: template and disclaimer ("" when absent), the three switches, the
// re-encoded images as data URLs, the placeholder names, and the members: one per directory
// member in the given order (with the details of the section's entry of the same user id, exact
// bytes), then the section's entries for users outside the directory with an empty address.
ipc::OrgSignatureView org_signature_view_build(const proto::SignatureTemplateSection& section,
                                               std::span<const DirectoryMember> directory_members);

}  // namespace vantrel::api::signature
