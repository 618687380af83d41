#pragma once
// What signature resolution gives the compose operations and the message builder, and what the
// builder does with it in the body of a message about to be sent: the organisation block is put
// in (replacing the first "org" block, else right after the first "user" block, else at the
// end), every "disclaimer" block is removed, and the disclaimer is appended when it applies
// (always, or only when some recipient is outside the organisation).

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "vantrel/api/business/signature_template.hpp"
#include "vantrel/proto/account/signature_set.hpp"
#include "vantrel/proto/base/error_kind.hpp"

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

}  // namespace vantrel::api::signature
