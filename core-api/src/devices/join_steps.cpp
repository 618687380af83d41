#include "vantrel/api/devices/join_steps.hpp"

#include <filesystem>
#include <memory>
#include <utility>

#include "vantrel/api/account/install_restore.hpp"
#include "vantrel/api/devices/device_list.hpp"
#include "vantrel/api/devices/enrol_device.hpp"
#include "vantrel/api/devices/join_enrolment.hpp"
#include "vantrel/net/directory.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;
constexpr std::string_view kJoinTarget = "vantrel::shell::onboarding::join";

class AdmitAnyPeer final : public net::PeerPolicy {
 public:
  net::PeerAdmission admission(const net::PublicKey&) const override {
    return net::PeerAdmission::Admit;
  }
};

// Removes what a failed installation left and, when the folder was there before, leaves it
// empty.
void clear_account_dir(const std::filesystem::path& dir, bool existed) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (existed) std::filesystem::create_directories(dir, ec);
}

}  // namespace

rt::awaitable<KindResult<JoinCode>> join_endpoint_start(PendingJoin& join,
                                                        net::TransportOptions options,
                                                        std::uint64_t now) {
  using R = KindResult<JoinCode>;
  const bool relayed = !options.relays.empty();
  auto bound = co_await net::bind_endpoint(std::move(options), join_endpoint_seed(join),
                                           std::make_shared<AdmitAnyPeer>());
  if (!bound) co_return R(std::unexpect, ErrorKind::ServerUnreachable);
  // With a relay, its address is part of the code once the endpoint is online (or the wait
  // passed).
  if (relayed) co_await net::wait_online(*bound, net::deadline_after(kJoinOnlineWait));
  join.endpoint = *bound;
  auto addresses = join_own_addresses(join);
  auto code =
      addresses ? join_pairing_code(join, *addresses, now) : R(std::unexpect, addresses.error());
  if (!code) {
    co_await net::close_endpoint(*bound);
    co_return R(std::unexpect, ErrorKind::Internal);
  }
  co_return code;
}

rt::awaitable<void> join_endpoint_close(net::Endpoint endpoint) {
  co_await net::close_endpoint(endpoint);
}

rt::awaitable<KindResult<Account>> join_install(const PendingJoin& join, net::Endpoint endpoint,
                                                std::optional<proto::ByteView> passphrase,
                                                std::uint64_t now) {
  using R = KindResult<Account>;
  auto exchange = co_await await_join_enrolment(endpoint, join, now);
  if (!exchange) {
    co_await net::close_endpoint(endpoint);
    co_return R(std::unexpect, ErrorKind::PairingFailed);
  }
  device_step_reached("join_received");

  // The account handed over, installed here and published before the adding device is told.
  JoinResult handed;
  handed.handle = exchange->account.handle;
  handed.server = exchange->account.account_text;
  handed.identity_seeds =
      crypto::SecretArray<crypto::kIdentitySeedsLen>(exchange->account.identity.seeds().view());
  handed.device_list = exchange->account.device_list;
  handed.billing_handover = exchange->account.account_blob;
  const std::filesystem::path dir = join.account_dir;
  std::error_code ec;
  const bool existed = std::filesystem::exists(dir, ec);
  auto account = install_joined_device(dir, join.state.keys, join.state.kind, join.state.platform,
                                       handed, passphrase);
  KindResult<void> published = std::unexpected(ErrorKind::Internal);
  if (account) published = co_await upload_device_prekeys(*account);
  if (!account || !published) {
    const ErrorKind kind = !account ? account.error() : published.error();
    if (account) {
      Account dropped = std::move(*account);  // closes its store before the erase
    }
    clear_account_dir(dir, existed);
    [[maybe_unused]] auto declined = co_await finish_join_enrolment(*exchange, false);
    co_await net::close_endpoint(endpoint);
    VANTREL_EVENT(rt::log::Level::Warn, kJoinTarget, "join_failed", rt::log::code(kind));
    co_return R(std::unexpect, kind);
  }
  auto confirmed = co_await finish_join_enrolment(*exchange, true);
  co_await net::close_endpoint(endpoint);
  if (!confirmed) co_return R(std::unexpect, net::enroll_error_kind(confirmed.error().code));
  co_return std::move(*account);
}

}  // namespace vantrel::api
