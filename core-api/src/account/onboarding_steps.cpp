#include "vantrel/api/account/onboarding_steps.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/net/directory.hpp"
#include "vantrel/net/key_transparency.hpp"
#include "vantrel/net/registration.hpp"
#include "vantrel/proto/base/clock.hpp"

namespace vantrel::api {

std::string pending_user_id(const PendingAccount& pending) {
  auto identity = crypto::root_identity_key(pending.root_secret);
  if (!identity) return {};
  const auto key = crypto::identity_public_key_bytes(*identity);
  return proto::fmt_user_address(crypto::user_fingerprint(key, pending.handle));
}

rt::awaitable<KindResult<ipc::HandleCheck>> directory_handle_check(std::string_view directory_url,
                                                                   std::string handle) {
  using R = KindResult<ipc::HandleCheck>;
  auto client = net::directory_client_new(directory_url);
  if (!client) co_return R(std::unexpect, net::directory_error_kind(client.error()));
  auto answer = co_await net::handle_check_call(std::move(*client), std::move(handle));
  if (!answer) co_return R(std::unexpect, answer.error());
  co_return ipc::HandleCheck{answer->handle, answer->available};
}

rt::awaitable<KindResult<proto::DeviceList>> restore_directory_check(
    std::string_view directory_url, const RestoreIdentity& identity) {
  using R = KindResult<proto::DeviceList>;
  auto client = net::directory_client_with(directory_url, proto::system_clock_new());
  if (!client) co_return R(std::unexpect, net::directory_error_kind(client.error()));
  const proto::UserAddress address = restore_user_address(identity);
  auto lookup = co_await net::lookup_user(*client, address, std::nullopt, std::nullopt);
  if (!lookup) co_return R(std::unexpect, net::directory_error_kind(lookup.error()));
  const auto own_key = crypto::identity_public_key_bytes(identity.identity);
  const auto& answered = lookup->answer.identity_key.bytes;
  if (!std::equal(own_key.begin(), own_key.end(), answered.begin(), answered.end()))
    co_return R(std::unexpect, proto::ErrorKind::VerificationFailed);
  co_return std::move(lookup->answer.device_list);
}

}  // namespace vantrel::api
