#pragma once
// The secret a credential form gives, checked and formed by kind before anything is stored: S3
// keys (the access key id trimmed, a line feed, the secret access key), a shared access signature
// (trimmed, without its leading "?"), a WebDAV password (unchanged).

#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "vantrel/api/offsite/offsite_http.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/ipc/backup/backup.hpp"
#include "vantrel/platform/credentials/credential_store.hpp"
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

// The credential kind a destination signs in with: none for a folder (and without a
// destination), S3 keys, a shared access signature for Azure Blob storage signed that way, a
// WebDAV password, and Entra ID for SharePoint, OneDrive and Azure Blob storage through Entra.
CredentialKind credential_kind_needed(const std::optional<proto::OffsiteDestination>& destination);

// The text stored under the kind's key of the account (`destination_kind_name`); storage_failed
// when the credential store fails.
std::expected<void, proto::ErrorKind> save_offsite_credential(platform::CredentialStore& store,
                                                              std::string_view owner,
                                                              const CredentialText& credential);
// The keys of S3, signature, WebDAV and Entra removed in this order; the first failure stops and
// is storage_failed.
std::expected<void, proto::ErrorKind> clear_offsite_credentials(platform::CredentialStore& store,
                                                                std::string_view owner);
// True for kind none; else whether the store holds a value under the kind's key (a failing store
// counts as holding none). The value read is wiped at once.
bool offsite_credential_saved(platform::CredentialStore& store, std::string_view owner,
                              CredentialKind kind);

}  // namespace vantrel::api::offsite
