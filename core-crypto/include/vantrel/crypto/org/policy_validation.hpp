#pragma once
// Whether a policy document may be held and applied: the values its wire reader accepts but the
// system does not (numeric limits, repeated list entries, the canonical form of addresses and
// domains), the offsite section's records and the signature template. Every check reads its
// input only and answers the first failure as Invalid carrying the failing check's name.

#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "vantrel/crypto/org/policy_state.hpp"
#include "vantrel/proto/org/offsite_policy.hpp"
#include "vantrel/proto/org/policy_document.hpp"

namespace vantrel::crypto {

using PolicyCheck = std::expected<void, PolicyError>;

// Every entry must be a user address in its canonical text (the lenient reader's result written
// back byte for byte), else Invalid "user id". An empty list passes.
PolicyCheck check_user_addresses(std::span<const proto::AddressText> users);
// The same check under the name the organisation policy code gives it.
inline PolicyCheck user_id_list_check(std::span<const proto::AddressText> users) {
  return check_user_addresses(users);
}

// The offsite records, by destination kind, Entra application and rule.
PolicyCheck offsite_destination_valid(const proto::OffsiteDestination& destination);
PolicyCheck entra_app_check(const proto::EntraApp& app);
PolicyCheck offsite_rule_check(const proto::OffsiteRule& rule);
// True for SharePoint and OneDrive, and for Azure Blob storage signed in through Entra.
bool destination_needs_entra(const proto::OffsiteDestination& destination) noexcept;
// The whole offsite section; `archive_key_present` tells whether the policy names an archive
// node, which sealed copies need.
PolicyCheck offsite_policy_check(const proto::OffsiteSection& section, bool archive_key_present);

// The defaults: nothing enforced and members may configure their own destinations; a rule that
// copies all mail, sent and received, with attachments; the path template
// "{year}/{month}/{folder}".
proto::OffsiteSection offsite_policy_default();
proto::OffsiteRule offsite_rule_default();
std::string_view offsite_path_template() noexcept;
// The enforced configuration when it applies to `user_id`: every member when it names none, else
// only a member whose user id text is listed byte for byte (an empty list applies to nobody).
// None when nothing is enforced.
std::optional<proto::OffsitePolicy> offsite_policy_for_member(const proto::OffsiteSection& section,
                                                              std::string_view user_id);

// "org-", then lower-case ASCII letters, digits or '-', then ".png" or ".jpg"; 9 bytes at least.
bool signature_image_name_ok(std::string_view name) noexcept;
// The organisation signature: template and disclaimer, the flags that need them, the images and
// the members' details (at most 163,840 bytes of details in all).
PolicyCheck signature_template_validate(const proto::SignatureTemplateSection& section);

// The document's checks in their fixed order; the first failure ends the validation. Usable as
// the `PolicyDocumentCheck` of `decode_policy_state`.
PolicyCheck validate_policy(const proto::PolicyDocument& document);

}  // namespace vantrel::crypto
