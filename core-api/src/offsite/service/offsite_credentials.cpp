#include "vantrel/api/offsite/offsite_credentials.hpp"

#include <string_view>

#include "vantrel/proto/encoding/bounded.hpp"

namespace vantrel::api::offsite {

namespace {

using proto::ErrorKind;

std::string_view view_of(const crypto::SecretBytes& b) {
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
    const std::string_view id = proto::trim_white_space(view_of(s3->access_key_id));
    const std::string_view secret = view_of(s3->secret_access_key);
    if (id.empty() || has_line_break(id) || secret.empty() || has_line_break(secret)) {
      return refused;
    }
    CredentialText out{CredentialKind::S3, {}};
    out.text.reserve(id.size() + 1 + secret.size());
    out.text.insert(out.text.end(), id.begin(), id.end());
    out.text.push_back('\n');
    out.text.insert(out.text.end(), secret.begin(), secret.end());
    return out;
  }
  if (const auto* sas = std::get_if<ipc::cred::Sas>(&input)) {
    std::string_view token = proto::trim_white_space(view_of(sas->token));
    while (token.starts_with('?')) token.remove_prefix(1);
    if (token.empty() || holds_white_space(token)) return refused;
    return CredentialText{CredentialKind::Sas, secret_of(token)};
  }
  const auto& password = std::get<ipc::cred::Password>(input).password;
  if (password.empty()) return refused;
  return CredentialText{CredentialKind::WebDav, password};
}

}  // namespace vantrel::api::offsite
