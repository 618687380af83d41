/*
 * Finds out whether the directory still runs under the key that this account's verifier holds. It
 * fetches the current key, compares it with the verifier's, and goes on with a different key only
 * if the deployment lists or pins it. It then looks up the account's own entry under that key: a
 * not-found answer means Reset, while an entry that is found means Untrusted. The check only
 * reports, and the account's own client keeps its verifier throughout.
 */
#include "vantrel/api/account/backend_check.hpp"

#include "vantrel/api/account/views.hpp"
#include "vantrel/crypto/deployment/deployment_keys.hpp"
#include "vantrel/net/key_transparency.hpp"
#include "vantrel/proto/deployment/endpoint_resolution.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api {
namespace {

constexpr std::string_view kBackendCheckTarget = "vantrel::api::account::backend_check";
// The server code that turns a failed lookup of the own entry into Reset; a failure with another
// code is returned as an error.
constexpr std::uint32_t kBackendNotFoundCode = 9;

}  // namespace

std::string_view backend_status_text(BackendStatus status) noexcept {
  switch (status) {
    case BackendStatus::Same:
      return "same";
    case BackendStatus::Reset:
      return "reset";
    case BackendStatus::Untrusted:
      return "untrusted";
  }
  // A value outside the enum reads as the most cautious status.
  return "untrusted";
}

BackendTrust deployment_backend_trust() {
  BackendTrust trust;
  for (const auto& wire : config::deployment_kt_anchors()) {
    // An anchor that does not parse is dropped without a report, so the list can be shorter than
    // the configured one, or empty.
    if (auto key = crypto::kt_key_from_wire(wire)) trust.trusted.push_back(std::move(*key));
  }
  trust.pinned = crypto::deployment_kt_anchor();
  return trust;
}

// With A and B listed and C pinned, C passes and D fails. With an empty list and no pin no key
// passes, so a changed key ends as Untrusted.
bool backend_key_trusted(const BackendTrust& trust, const crypto::KtKey& key) {
  for (const auto& entry : trust.trusted) {
    if (entry == key) return true;
  }
  return trust.pinned.has_value() && *trust.pinned == key;
}

net::Task<net::DirectoryResult<crypto::KtKey>> current_directory_key(net::DirectoryClient client) {
  {
    // The environment is asked first. If that fetch fails or yields no keys, the separate key
    // request below decides, and its error is the one the caller sees. The client is not moved
    // here because that request still needs it.
    auto env_task = net::fetch_environment(client);
    auto env = co_await std::move(env_task);
    if (env) {
      auto keys = crypto::kt_verifier_from_environment(*env, std::nullopt);
      if (keys && keys->has_value()) {
        crypto::KtKey key{(*keys)->kt_key, (*keys)->vrf_key};
        co_return net::DirectoryResult<crypto::KtKey>(std::move(key));
      }
    }
  }
  auto key_task = net::fetch_kt_key(std::move(client));
  co_return co_await std::move(key_task);
}

rt::awaitable<KindResult<BackendStatus>> check_backend_environment(AppSession& app,
                                                                   BackendTrust trust) {
  using R = KindResult<BackendStatus>;
  // 1. The account lock, held to the end.
  auto guard = co_await with_app_session(app);
  if (!guard) co_return R(std::unexpected(proto::ErrorKind::NotInitialized));
  Account& account = ***guard;
  // 2. Nothing to compare without a verifier.
  if (!account.directory_layer || !account.directory_layer->client)
    co_return R(BackendStatus::Same);
  net::DirectoryClient client = account.directory_layer->client->get();
  std::shared_ptr<net::KtVerifier> verifier = client.verifier();
  if (!verifier) co_return R(BackendStatus::Same);
  // 3. The current key material.
  auto current_task = current_directory_key(client);
  auto current = co_await std::move(current_task);
  if (!current) co_return R(std::unexpected(net::directory_error_kind(current.error())));
  // 4.
  if (*current == verifier->key()) co_return R(BackendStatus::Same);
  // 5. Only a key the deployment lists or pins is believed.
  if (!backend_key_trusted(trust, *current)) {
    VANTREL_EVENT(rt::log::Level::Warn, kBackendCheckTarget, "backend_untrusted");
    co_return R(BackendStatus::Untrusted);
  }
  // 6. A copy of the client under the new key, from position 0; the account's client stays.
  auto copy = net::directory_client_set_verifier(client, net::kt_verifier_new(*current, 0));
  // 7. The own entry under the new key.
  auto lookup_task =
      net::lookup_user(std::move(copy), own_user_fingerprint(account), std::nullopt, std::nullopt);
  auto lookup = co_await std::move(lookup_task);
  if (lookup) {
    VANTREL_EVENT(rt::log::Level::Warn, kBackendCheckTarget, "backend_untrusted");
    co_return R(BackendStatus::Untrusted);
  }
  const auto& error = lookup.error();
  if (error.kind == net::DirectoryError::Kind::Server &&
      error.server.code == kBackendNotFoundCode) {
    VANTREL_EVENT(rt::log::Level::Warn, kBackendCheckTarget, "backend_reset");
    co_return R(BackendStatus::Reset);
  }
  co_return R(std::unexpected(net::directory_error_kind(error)));
}

rt::awaitable<KindResult<BackendStatus>> check_backend_environment(AppSession& app) {
  co_return co_await check_backend_environment(app, deployment_backend_trust());
}

}  // namespace vantrel::api
