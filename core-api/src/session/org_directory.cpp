#include "vantrel/api/session/org_directory.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "vantrel/api/business/org_roles.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/org/org_directory.hpp"
#include "vantrel/crypto/org/policy_access.hpp"
#include "vantrel/platform/org_admin_keys.hpp"
#include "vantrel/proto/encoding/wipe.hpp"

namespace vantrel::api {

namespace {

using proto::ErrorKind;

constexpr std::uint8_t kNothingPublished = 2;

}  // namespace

rt::awaitable<KindResult<std::optional<proto::SealedOrgRecord>>> org_directory_fetch(
    SessionHandle session, net::PolicyClient client, proto::OrgId org_id, crypto::Key32 access) {
  using R = KindResult<std::optional<proto::SealedOrgRecord>>;
  if (session == nullptr) co_return R(std::unexpect, ErrorKind::NotInitialized);
  net::PolicyCredential credential;
  credential.identity =
      std::make_shared<const crypto::IdentityKey>(session->identity->device_secrets.identity);
  credential.device_id = crypto::device_id(session->identity->device_secrets);
  std::copy(access.view().begin(), access.view().end(), credential.policy_access.begin());
  auto call = net::fetch_org_directory(std::move(client), org_id, credential);
  auto answer = co_await std::move(call);
  proto::wipe_bytes(credential.policy_access);
  if (!answer) {
    if (answer.error().kind == net::PolicyError::Kind::Server &&
        answer.error().code == kNothingPublished)
      co_return R(std::nullopt);
    co_return R(std::unexpect, net::org_directory_error_code(answer.error()));
  }
  auto sealed = crypto::org_directory_decode(answer->sealed.view());
  if (!sealed) co_return R(std::unexpect, ErrorKind::VerificationFailed);
  co_return R(std::move(*sealed));
}

rt::awaitable<KindResult<std::optional<proto::SignedOrgDirectory>>> org_directory_entries(
    SessionHandle session, net::PolicyClient client, const proto::BusinessState& business,
    platform::SecureChip& key_store) {
  using R = KindResult<std::optional<proto::SignedOrgDirectory>>;
  auto admin = business::ensure_org_admin(business);
  if (!admin) co_return R(std::unexpect, admin.error());
  const proto::OrgId org_id = (*admin)->org.org_id;
  // Only the shared key is kept past the opening; the rest of the key set goes at once.
  std::optional<crypto::Key32> shared;
  {
    auto keys = platform::admin_signing_key(business, key_store);
    if (!keys) co_return R(std::unexpect, keys.error());
    shared.emplace(keys->shared_key.view());
  }
  auto fetch = org_directory_fetch(std::move(session), std::move(client), org_id,
                                   crypto::policy_access_key(shared->view(), org_id));
  auto sealed = co_await std::move(fetch);
  if (!sealed) co_return R(std::unexpect, sealed.error());
  if (!*sealed) co_return R(std::nullopt);
  auto opened = crypto::open_org_directory(shared->view(), org_id, **sealed);
  if (!opened) co_return R(std::unexpect, ErrorKind::VerificationFailed);
  co_return R(std::move(*opened));
}

}  // namespace vantrel::api
