#pragma once
// Whether the directory the account talks to is still the one it trusts: the directory's current
// key-transparency key material against the one the account's verifier holds. A changed key is
// believed only when the deployment lists or pins it; then the account's own lookup under the new
// key tells a reset directory (it no longer knows the account) from one that still knows it.

#include <optional>
#include <string_view>
#include <vector>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/crypto/directory/key_transparency.hpp"
#include "vantrel/net/directory.hpp"
#include "vantrel/net/directory_operations.hpp"

namespace vantrel::api {

enum class BackendStatus : std::uint8_t { Same = 0, Reset = 1, Untrusted = 2 };
// "same", "reset", "untrusted".
std::string_view backend_status_text(BackendStatus status) noexcept;

// The key material a changed directory key is judged against.
struct BackendTrust {
  std::vector<crypto::KtKey> trusted;   // the deployment's additionally trusted keys
  std::optional<crypto::KtKey> pinned;  // the key the deployment (or the default) pins
};
// The installed deployment's list (entries that do not parse are left out) and its pin.
BackendTrust deployment_backend_trust();
// A changed key is trusted only when it is in the list or equals the pin; with neither, nothing
// is trusted (a directory that merely answers "not found" must not pass for a reset one).
bool backend_key_trusted(const BackendTrust& trust, const crypto::KtKey& key);

// The directory's current key material: its environment statement (at most 1 MiB, a valid
// name, the epoch verified under the key it carries), else its key answer.
net::Task<net::DirectoryResult<crypto::KtKey>> current_directory_key(net::DirectoryClient client);

// Holds the app session's account lock for the whole check. not_initialized without an account.
rt::awaitable<KindResult<BackendStatus>> check_backend_environment(AppSession& app,
                                                                   BackendTrust trust);
rt::awaitable<KindResult<BackendStatus>> check_backend_environment(AppSession& app);

}  // namespace vantrel::api
