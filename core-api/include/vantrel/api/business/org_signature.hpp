#pragma once
// The organisation signature an administrator sets: the policy's signature section built from
// the administrator's input. Member details are trimmed and checked (entries with no text are
// dropped); each image is read from its data URL, decoded and encoded again, and renamed after
// its content ("org-" and 16 hex digits of its BLAKE3, ".png" or ".jpg"), so equal pictures
// collapse into one; the template's references follow the new names; template and disclaimer
// are sanitised as compose HTML and must stay valid templates; only images the template refers
// to are kept. The section must then pass the policy's signature check.

#include <expected>

#include "vantrel/ipc/sso/sso.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/org/policy_document.hpp"

namespace vantrel::api::business {

inline constexpr std::size_t kSignatureInputImagesMax = 16;
inline constexpr std::size_t kSignatureImagePayloadMax = 10'485'760;

// invalid_settings (counts, member texts, a picture that does not decode, a text that is no
// template, the section's check), invalid_draft (a malformed data URL), attachment_too_large (a
// payload over 10 MiB, or a picture over 49,152 bytes once encoded again), content_too_large
// (a template over 16,384 or a disclaimer over 8,192 bytes), and the sanitiser's failures.
std::expected<proto::SignatureTemplateSection, proto::ErrorKind> org_signature_from_input(
    const ipc::OrgSignatureInput& input);

}  // namespace vantrel::api::business
