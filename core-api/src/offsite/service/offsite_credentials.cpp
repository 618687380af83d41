/*
 * Checks the credentials a user enters for an offsite destination, brings them into one stored
 * text per kind, and saves, clears or looks them up in the platform's credential store. The store
 * entry's name is built from owner and kind, so saving, clearing and looking up must pass the same
 * owner to reach the same entry. Checking is separate from saving: save_offsite_credential writes
 * the text it is given as it stands, so that text should come from offsite_credential_text.
 */
#include "vantrel/api/offsite/offsite_credentials.hpp"

#include <string_view>

#include "vantrel/crypto/org/policy_validation.hpp"
#include "vantrel/proto/encoding/bounded.hpp"

namespace vantrel::api::offsite {

namespace {

using proto::ErrorKind;

std::string_view view_of(const crypto::SecretBytes& b) {
  // Borrows the buffer without copying the secret, so the view must not outlive it.
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

bool has_line_break(std::string_view t) {
  return t.find_first_of("\r\n") != std::string_view::npos;
}

// Whether some code point of the text is Unicode white space (a code point's bytes that trim to
// nothing).
bool holds_white_space(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size()) {
    const auto lead = static_cast<unsigned char>(t[i]);
    // The lead byte gives the sequence length, so a wide space is tested whole: U+00A0 is the
    // bytes C2 A0, which trim to nothing only together. At the end of the text substr shortens the
    // piece.
    const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (proto::trim_white_space(t.substr(i, len)).empty()) return true;
    i += len;
  }
  return false;
}

crypto::SecretBytes secret_of(std::string_view t) {
  return crypto::SecretBytes(t.begin(), t.end());
}

}  // namespace

std::expected<CredentialText, ErrorKind> offsite_credential_text(
    const ipc::CredentialInput& input) {
  const std::unexpected<ErrorKind> refused(ErrorKind::InvalidSettings);
  if (const auto* s3 = std::get_if<ipc::cred::S3>(&input)) {
    // The id is trimmed before the check, so a line break pasted after it does no harm. The secret
    // is kept exactly as entered, and one line break anywhere in it refuses the input.
    const std::string_view id = proto::trim_white_space(view_of(s3->access_key_id));
    const std::string_view secret = view_of(s3->secret_access_key);
    if (id.empty() || has_line_break(id) || secret.empty() || has_line_break(secret)) {
      return refused;
    }
    CredentialText out{CredentialKind::S3, {}};
    out.text.reserve(id.size() + 1 + secret.size());
    out.text.insert(out.text.end(), id.begin(), id.end());
    // The line break separates the two parts, which is why neither may contain one.
    out.text.push_back('\n');
    out.text.insert(out.text.end(), secret.begin(), secret.end());
    return out;
  }
  if (const auto* sas = std::get_if<ipc::cred::Sas>(&input)) {
    std::string_view token = proto::trim_white_space(view_of(sas->token));
    while (token.starts_with('?')) token.remove_prefix(1);
    // Checked after trimming and after dropping leading question marks, so "?" alone counts as
    // empty. White space left inside the token refuses it.
    if (token.empty() || holds_white_space(token)) return refused;
    return CredentialText{CredentialKind::Sas, secret_of(token)};
  }
  // The last alternative is taken without a test: a further credential type in the variant would
  // make std::get throw here.
  const auto& password = std::get<ipc::cred::Password>(input).password;
  if (password.empty()) return refused;
  return CredentialText{CredentialKind::WebDav, password};
}

CredentialKind credential_kind_needed(const std::optional<proto::OffsiteDestination>& destination) {
  if (!destination) return CredentialKind::None;
  // Must come before the tests by type, so that a destination needing Entra is not given the
  // credential kind of its type.
  if (crypto::destination_needs_entra(*destination)) return CredentialKind::Entra;
  if (std::holds_alternative<proto::S3Destination>(*destination)) return CredentialKind::S3;
  if (std::holds_alternative<proto::AzureBlobDestination>(*destination)) return CredentialKind::Sas;
  if (std::holds_alternative<proto::WebDavDestination>(*destination)) return CredentialKind::WebDav;
  return CredentialKind::None;
}

std::expected<void, ErrorKind> save_offsite_credential(platform::CredentialStore& store,
                                                       std::string_view owner,
                                                       const CredentialText& credential) {
  // Replaces only the entry of this kind; credentials of other kinds stay saved for the owner.
  if (!store.set(destination_kind_name(owner, credential.kind), credential.text)) {
    return std::unexpected(ErrorKind::StorageFailed);
  }
  return {};
}

std::expected<void, ErrorKind> clear_offsite_credentials(platform::CredentialStore& store,
                                                         std::string_view owner) {
  // Stops at the first failure, with the earlier kinds already removed and the later ones still
  // there. A new credential kind has to be added to this list to be cleared.
  for (CredentialKind kind :
       {CredentialKind::S3, CredentialKind::Sas, CredentialKind::WebDav, CredentialKind::Entra}) {
    if (!store.remove(destination_kind_name(owner, kind))) {
      return std::unexpected(ErrorKind::StorageFailed);
    }
  }
  return {};
}

bool offsite_credential_saved(platform::CredentialStore& store, std::string_view owner,
                              CredentialKind kind) {
  // A destination that needs no credential counts as ready.
  if (kind == CredentialKind::None) return true;
  auto held = store.get(destination_kind_name(owner, kind));
  // A store that cannot be read gives the same answer as one with no entry.
  return held && held->has_value();  // the value is a wiping buffer, released here
}

}  // namespace vantrel::api::offsite
