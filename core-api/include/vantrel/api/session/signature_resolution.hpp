#pragma once
// Which organisation signature, which disclaimer and which signature images apply to the mail
// the user writes now. Three sources are combined: the signature section of the session's
// current policy (template, disclaimer, images, per-member details, three switches), the user's
// identity record and signature settings, and the organisation membership of the business state.
//
// Nothing is cached or written: each call reads the policy snapshot, the identity record and the
// signature settings (each copied under its own lock, never nested), the business state (one
// store job) and the contact map (under its read lock), and returns values. No step reports an
// error: a part that cannot be produced is left out.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/session/session.hpp"
#include "vantrel/api/signature/blocks.hpp"
#include "vantrel/ipc/compose/org_signature.hpp"
#include "vantrel/proto/org/policy_document.hpp"

namespace vantrel::api {

using signature::ResolvedSignatures;

// The eight values a template can name, in this order.
struct SignatureFields {
  std::string name;
  std::string email;
  std::string org;
  std::string title;
  std::string department;
  std::string company;
  std::string phone;
  std::string mobile;
  friend bool operator==(const SignatureFields&, const SignatureFields&) = default;
};

// An image as the signature setup view shows it: "cid:" + name and a data URL of the re-encoded
// picture.
using NewImage = ipc::NewImage;

// The five values the organisation set for the user (all empty without a member entry).
using ManagedDetails = ipc::ManagedDetailsView;

// The organisation part of the signature setup view; only when the policy has a template or a
// disclaimer.
using OrgSignatureDisplay = ipc::SignatureOrgView;

struct OrgSignature {
  std::optional<OrgSignatureDisplay> display;
  ResolvedSignatures resolved;
  friend bool operator==(const OrgSignature&, const OrgSignature&) = default;
};

// The user's values: the display name (else the handle), the organisation address (else the own
// address written out), `org_name`, and the five work details of the signature settings.
rt::awaitable<SignatureFields> signature_org_context(SessionHandle session, std::string org_name);
// The policy's organisation signature rendered for the user; the business state is read only
// when the policy has a template or a disclaimer.
rt::awaitable<OrgSignature> signature_context(SessionHandle session);
// What a compose command gets: none when there is no organisation block, no disclaimer block and
// no image. The own images replace organisation images of the same name.
rt::awaitable<std::optional<ResolvedSignatures>> resolve_signatures(SessionHandle session);
// The same result in one operation.
rt::awaitable<std::optional<ResolvedSignatures>> resolve_signatures_full(SessionHandle session);

// The addresses of the contacts whose organisation bindings, current at the session's now, name
// the session's organisation; empty without an organisation.
rt::awaitable<std::set<std::string>> org_internal_addresses(SessionHandle session);

// The rendering step of `signature_context`: the member entry of `own_address` (exact bytes),
// the overlaid values, both blocks, the re-encoded images and the flags.
OrgSignature render_org_signature(const proto::SignatureTemplateSection& section,
                                  std::string_view own_address, const SignatureFields& fields);
// One template as one block of `kind`: none when it does not parse, fails the outgoing
// normalisation or is blank once normalised.
std::optional<std::string> render_signature_part(std::string_view template_text,
                                                 const SignatureFields& values,
                                                 signature::SignatureBlockKind kind);
// name, title, department, phone and mobile from the member entry where it sets them; email, org
// and company always from `fields`.
SignatureFields signature_fill_values(const SignatureFields& fields,
                                      const proto::MemberDetails* member);
// The value a placeholder receives: company falls back to org; an unknown name gives "".
std::string signature_value_lookup(const SignatureFields& values, std::string_view name);

}  // namespace vantrel::api
