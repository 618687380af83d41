#include "vantrel/api/devices/join.hpp"

#include <utility>

#include "vantrel/api/account/helpers.hpp"
#include "vantrel/api/account/install_restore.hpp"
#include "vantrel/mail/enroll/enrolment.hpp"
#include "vantrel/net/directory.hpp"

namespace vantrel::api {

KindResult<PendingJoin> new_join(const std::filesystem::path& account_dir, proto::DeviceKind kind,
                                 proto::Platform platform) {
  if (auto target = check_join_target(account_dir); !target) {
    return std::unexpected(target.error());
  }
  auto state = mail::new_join_state(kind, platform, now_secs_from_ms());
  if (!state) return std::unexpected(net::enroll_error_kind(state.error().code));
  return PendingJoin(std::move(*state), account_dir);
}

KindResult<JoinCode> join_pairing_code(PendingJoin& join, const proto::PeerEndpoint& addresses,
                                       std::uint64_t now) {
  auto link = mail::join_pairing_code(join.state, addresses, now);
  if (!link) return std::unexpected(link.error());
  JoinCode out;
  out.text = std::move(link->text);
  out.expires_at = link->code.expires_at;
  join.pairing_code = std::move(link->code);
  return out;
}

KindResult<proto::PeerEndpoint> join_own_addresses(const PendingJoin& join) {
  if (!join.endpoint) return std::unexpected(proto::ErrorKind::NotInitialized);
  return mail::peer_endpoint_of(net::endpoint_own_addr(*join.endpoint));
}

std::optional<net::Endpoint> join_endpoint(const PendingJoin& join) { return join.endpoint; }

std::array<std::uint8_t, 32> join_endpoint_seed(const PendingJoin& join) noexcept {
  return mail::endpoint_seed_of(join.state.keys);
}

}  // namespace vantrel::api
