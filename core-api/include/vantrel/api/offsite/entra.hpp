#pragma once
// Entra ID for the offsite destinations: the sign-in through the system browser (authorization
// code with PKCE S256, answered on a loopback listener), the code exchange, the answer check of
// the token endpoint, and the token source that turns the stored refresh token into bearer
// access tokens, refreshed 120 seconds before they expire and rotated into the store.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vantrel/api/offsite/destination.hpp"
#include "vantrel/api/offsite/offsite_http.hpp"
#include "vantrel/api/sso/loopback.hpp"
#include "vantrel/platform/credentials/credential_store.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/org/offsite_policy.hpp"

namespace vantrel::api::offsite {

// offline_access and the Graph scopes Files.ReadWrite.All and Sites.ReadWrite.All.
inline constexpr std::string_view kEntraGraphScope =
    "offline_access https://graph.microsoft.com/Files.ReadWrite.All "
    "https://graph.microsoft.com/Sites.ReadWrite.All";
// offline_access and Azure Storage's user_impersonation.
inline constexpr std::string_view kEntraStorageScope =
    "offline_access https://storage.azure.com/user_impersonation";
inline constexpr std::size_t kTokenAnswerMax = 65'536;
inline constexpr std::size_t kTokenMax = 16'384;
inline constexpr std::uint64_t kTokenLifetimeDefault = 3'600;
inline constexpr std::uint64_t kTokenLifetimeMax = 86'400;
// A cached access token is refreshed once fewer seconds than this remain.
inline constexpr std::uint64_t kTokenRefreshMargin = 120;

struct EntraSignInParams {
  std::string authority;
  std::string tenant;
  std::string client_id;
  std::string scope;
};

// The parameters for a destination that signs in with Entra ID (Graph kinds, Azure Blob with
// auth "entra"); invalid_settings for any other destination or without an Entra application.
std::expected<EntraSignInParams, proto::ErrorKind> entra_sign_in_params(
    std::string_view authority, const proto::OffsiteDestination& destination,
    const std::optional<proto::EntraApp>& app);

// "<authority>/<tenant>/oauth2/v2.0/<endpoint>", the authority without its trailing "/".
std::string entra_endpoint(const EntraSignInParams& params, std::string_view endpoint);

// A checked answer of the token endpoint; the texts are wiped when dropped.
struct EntraToken {
  SsoText access_token;
  std::optional<SsoText> refresh_token;
  std::uint64_t lifetime = kTokenLifetimeDefault;  // seconds
};

// At most 65,536 bytes of JSON; token_type absent or "bearer" in any case; access_token (and a
// refresh_token when present) 1 to 16,384 bytes from 33 to 126; expires_in absent (3,600), a
// non-negative integer or a string of one, capped at 86,400. Anything else Malformed.
std::expected<EntraToken, DestinationError> check_token_answer(std::span<const std::uint8_t> body);

// A sign-in waiting for the browser: the loopback listener and what the redirect must match.
struct EntraPendingSignIn {
  SsoListener listener;
  std::string redirect_uri;  // http://localhost:<port>/sso/oidc
  SsoText state;             // 22 characters
  SsoText verifier;          // 43 characters
  std::string authorize_url;
  EntraSignInParams params;
};

// Binds the listener on 127.0.0.1 (a port the system picks) and makes the state, the PKCE pair
// and the authorize URL; any failure is offsite_auth_failed.
std::expected<EntraPendingSignIn, proto::ErrorKind> entra_sign_in(rt::asio::io_context& io,
                                                                  EntraSignInParams params);

// Serves the listener until the redirect with the pending state arrives (its code) or an error
// answer of this sign-in does (offsite_auth_failed). Anything else is answered 404 and the wait
// goes on; it never ends by itself, so the caller bounds it.
rt::awaitable<std::expected<SsoText, proto::ErrorKind>> entra_loopback(
    const EntraPendingSignIn& pending, std::string success_message);

// The code exchange at the token endpoint. 429, 5xx and no answer: offsite_unreachable (the
// service has no busy kind for the command); 400, 401: offsite_auth_failed;
// another answer: rejected; an answer without a refresh token: offsite_auth_failed.
rt::awaitable<std::expected<EntraToken, proto::ErrorKind>> entra_exchange_code(
    const net::HttpClient& client, const EntraPendingSignIn& pending, const SsoText& code);

// The exchange, then the refresh token stored under `key`; offsite_auth_failed when the store
// refuses it.
rt::awaitable<std::expected<void, proto::ErrorKind>> entra_complete_sign_in(
    const net::HttpClient& client, const EntraPendingSignIn& pending, const SsoText& code,
    platform::CredentialStore& store, std::string_view key);

// A destination secret from the credential store as UTF-8 text; Auth when the store fails,
// holds nothing under the key or the bytes are not UTF-8. The bytes read are wiped.
std::expected<SsoText, DestinationError> read_destination_secret(platform::CredentialStore& store,
                                                                 std::string_view key);

class EntraTokenSource final : public TokenSource {
 public:
  rt::awaitable<std::expected<std::string, DestinationError>> token() override;
  // Refreshes sent so far (for tests).
  std::uint64_t refreshes() const;

 private:
  friend std::expected<std::shared_ptr<EntraTokenSource>, DestinationError> entra_token_source_new(
      EntraSignInParams, std::shared_ptr<platform::CredentialStore>, std::string,
      std::shared_ptr<const proto::Clock>, const OffsiteNet&);
  EntraTokenSource(EntraSignInParams params, std::shared_ptr<platform::CredentialStore> store,
                   std::string key, std::shared_ptr<const proto::Clock> clock,
                   net::HttpClient client)
      : params_(std::move(params)),
        store_(std::move(store)),
        key_(std::move(key)),
        clock_(std::move(clock)),
        client_(std::move(client)) {}
  rt::awaitable<std::expected<std::string, DestinationError>> refresh();

  EntraSignInParams params_;
  std::shared_ptr<platform::CredentialStore> store_;
  std::string key_;
  std::shared_ptr<const proto::Clock> clock_;
  net::HttpClient client_;
  mutable std::mutex mutex_;
  std::optional<SsoText> cached_;
  std::uint64_t expiry_ = 0;
  std::uint64_t refreshes_ = 0;
};

// Unreachable when the client cannot be built.
std::expected<std::shared_ptr<EntraTokenSource>, DestinationError> entra_token_source_new(
    EntraSignInParams params, std::shared_ptr<platform::CredentialStore> store, std::string key,
    std::shared_ptr<const proto::Clock> clock, const OffsiteNet& net = {});

}  // namespace vantrel::api::offsite
