#pragma once
// The secret a credential form gives, checked and formed by kind before anything is stored: S3
// keys (the access key id trimmed, a line feed, the secret access key), a shared access signature
// (trimmed, without its leading "?"), a WebDAV password (unchanged).

#include <expected>
#include <utility>

#include "vantrel/api/offsite/offsite_http.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/ipc/backup/backup.hpp"
#include "vantrel/proto/base/error_kind.hpp"

namespace vantrel::api::offsite {

struct CredentialText {
  CredentialKind kind = CredentialKind::None;
  crypto::SecretBytes text;  // what the credential store keeps under the kind's key
};

// invalid_settings, with nothing formed: an S3 access key id empty once trimmed or either S3 text
// holding a carriage return or a line feed, or an empty secret access key; a signature empty
// after trimming and dropping every leading "?", or holding white space; an empty password.
std::expected<CredentialText, proto::ErrorKind> offsite_credential_text(
    const ipc::CredentialInput& input);

}  // namespace vantrel::api::offsite
