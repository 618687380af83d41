/*
 * Builds the bytes for organisation bindings and their revocations, as bodies and as labelled
 * signing bytes. The organisation and user forms all take their common fields from binding_fields,
 * so a change there reaches every one of them.
 */
#include "vantrel/proto/identity/org_binding.hpp"

#include "vantrel/proto/encoding/statement.hpp"

namespace vantrel::proto {
namespace {

// The signed fields of a binding (it carries two signatures), handed to `f` in wire order.
template <class F>
auto binding_fields(const OrgBinding& b, F&& f) {
  return f(b.mail_address, b.user_address, b.org_key, b.valid_from, b.valid_until);
}

auto with_label(std::string_view label) {
  // The label is captured as a view; its text must outlive the returned lambda.
  return [label](const auto&... fields) { return labelled_encoding(label, fields...); };
}

}  // namespace

std::expected<Bytes, ProtoError> org_binding_body(const OrgBinding& b) {
  return binding_fields(b, with_label(""));
}
std::expected<Bytes, ProtoError> org_binding_user_body(const OrgBinding& b) {
  // The organisation's signature follows the shared fields, so it must be in place before the
  // user's bytes are built; changing it changes them.
  return binding_fields(
      b, [&b](const auto&... f) { return labelled_encoding("", f..., b.org_signature); });
}
std::expected<Bytes, ProtoError> org_binding_revoke_body(const OrgBindingRevoke& r) {
  return statement_signing_bytes("", r);
}

std::expected<Bytes, ProtoError> org_binding_signing_bytes(const OrgBinding& b) {
  return binding_fields(b, with_label(kOrgBindingLabel));
}
std::expected<Bytes, ProtoError> org_binding_user_signing_bytes(const OrgBinding& b) {
  return binding_fields(b, [&b](const auto&... f) {
    return labelled_encoding(kOrgBindingUserLabel, f..., b.org_signature);
  });
}
std::expected<Bytes, ProtoError> org_binding_revoke_signing_bytes(const OrgBindingRevoke& r) {
  return statement_signing_bytes(kOrgBindingRevokeLabel, r);
}

}  // namespace vantrel::proto
