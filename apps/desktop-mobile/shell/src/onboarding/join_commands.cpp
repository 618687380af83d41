#include "vantrel/shell/onboarding/join_commands.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "vantrel/api/account/helpers.hpp"
#include "vantrel/api/account/install_restore.hpp"
#include "vantrel/api/account/unlock_guard.hpp"
#include "vantrel/api/account/unlock_settings.hpp"
#include "vantrel/api/account/views.hpp"
#include "vantrel/api/devices/device_list.hpp"
#include "vantrel/api/devices/enrol_device.hpp"
#include "vantrel/api/devices/join_enrolment.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/ipc/account/account.hpp"
#include "vantrel/net/directory.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/contacts/qr_view.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/ipc/ui_failure.hpp"
#include "vantrel/shell/onboarding/onboarding.hpp"
#include "vantrel/shell/session/on_slot.hpp"
#include "vantrel/shell/session/session.hpp"
#include "vantrel/shell/shell/endpoints.hpp"

namespace vantrel::shell {
namespace {

using proto::ErrorKind;
constexpr std::string_view kJoinTarget = "vantrel::shell::onboarding::join";
constexpr std::chrono::seconds kOnlineWait{15};

// The joining device takes any dialling peer: the exchange itself proves the pairing secret.
class AdmitAnyPeer final : public net::PeerPolicy {
 public:
  net::PeerAdmission admission(const net::PublicKey&) const override {
    return net::PeerAdmission::Admit;
  }
};

using BeginResult = std::expected<ipc::JoinBeginView, ipc::UiError>;

rt::awaitable<BeginResult> join_begin_body(Onboarding& o, Joining& j, proto::LockMethod method,
                                           crypto::SecretBytes kept, std::uint16_t minutes) {
  const std::string_view text(reinterpret_cast<const char*>(kept.data()), kept.size());
  if (auto ok = api::validate_auto_lock_minutes(minutes); !ok) {
    co_return ui_failure<ipc::JoinBeginView>(ok.error());
  }
  const bool chip = o.hardware_probe && o.hardware_probe();
  if (auto ok = api::validate_unlock_secret(method, text, chip); !ok) {
    co_return ui_failure<ipc::JoinBeginView>(ok.error());
  }
  auto join = api::new_join(o.account_dir, proto::DeviceKind::Desktop, api::running_platform());
  if (!join) co_return ui_failure<ipc::JoinBeginView>(join.error());

  // The deployment's relays (with the pairing token) unless the state names its own: a device
  // that cannot be dialled directly is still reached through its home relay.
  net::TransportOptions options = j.options;
  if (options.relays.empty()) {
    for (auto& relay : relay_endpoint_for_pairing(std::nullopt).relays) {
      options.relays.push_back({std::move(relay.url), std::move(relay.token)});
    }
  }
  auto bound = co_await net::bind_endpoint(options, api::join_endpoint_seed(*join),
                                           std::make_shared<AdmitAnyPeer>());
  if (!bound) co_return ui_failure<ipc::JoinBeginView>(ErrorKind::ServerUnreachable);
  // With a relay, its address is part of the code once the endpoint is online (or 15 s passed).
  if (!options.relays.empty()) {
    co_await net::wait_online(*bound, net::deadline_after(kOnlineWait));
  }
  join->endpoint = *bound;
  const std::uint64_t now = api::now_secs_from_ms();
  auto addresses = api::join_own_addresses(*join);
  auto code = addresses ? api::join_pairing_code(*join, *addresses, now)
                        : std::unexpected(addresses.error());
  auto qr = code ? make_qr_view(code->text) : std::unexpected(ErrorKind::Internal);
  if (!code || !qr) {
    co_await net::close_endpoint(*bound);
    co_return ui_failure<ipc::JoinBeginView>(ErrorKind::Internal);
  }
  join->method = method;
  join->secret = std::move(kept);
  join->minutes = minutes;

  ipc::JoinBeginView view;
  view.code.text = code->text;
  view.code.qr = std::move(*qr);
  view.code.expires_at = code->expires_at;
  std::optional<net::Endpoint> replaced;
  {
    auto held = co_await j.pending.lock();
    if (*held && (*held)->endpoint) replaced = (*held)->endpoint;
    *held = std::move(*join);
  }
  if (replaced) co_await net::close_endpoint(*replaced);
  VANTREL_EVENT(rt::log::Level::Info, kJoinTarget, "join_begun");
  co_return view;
}

// Removes what a failed installation left and, when the folder was there before, leaves it
// empty.
void clear_account_dir(const std::filesystem::path& dir, bool existed) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (existed) std::filesystem::create_directories(dir, ec);
}

using WaitResult = std::expected<ipc::JoinFinishedView, ipc::UiError>;

rt::awaitable<WaitResult> join_wait_body(Onboarding& o, Joining& j, api::SessionSlot& slot) {
  std::optional<api::PendingJoin> join;
  {
    auto held = co_await j.pending.lock();
    join = std::move(*held);
    held->reset();
  }
  if (!join) co_return ui_failure<ipc::JoinFinishedView>(ErrorKind::NotFound);
  if (!join->endpoint || !join->pairing_code) {
    co_return ui_failure<ipc::JoinFinishedView>(ErrorKind::NotInitialized);
  }
  const net::Endpoint endpoint = *join->endpoint;
  {
    std::lock_guard lock(j.waiting_mutex);
    j.waiting = endpoint;
  }
  struct Closer {
    Joining& j;
    ~Closer() {
      std::lock_guard lock(j.waiting_mutex);
      j.waiting.reset();
    }
  } closer{j};

  const bool chip = o.hardware_probe && o.hardware_probe();
  const std::uint64_t now = api::now_secs_from_ms();
  auto exchange = co_await api::await_join_enrolment(endpoint, *join, now);
  if (!exchange) {
    co_await net::close_endpoint(endpoint);
    co_return ui_failure<ipc::JoinFinishedView>(ErrorKind::PairingFailed);
  }
  api::device_step_reached("join_received");

  // The account handed over, installed here and published before the adding device is told.
  api::JoinResult handed;
  handed.handle = exchange->account.handle;
  handed.server = exchange->account.account_text;
  handed.identity_seeds =
      crypto::SecretArray<crypto::kIdentitySeedsLen>(exchange->account.identity.seeds().view());
  handed.device_list = exchange->account.device_list;
  handed.billing_handover = exchange->account.account_blob;
  const std::filesystem::path dir = join->account_dir;
  std::error_code ec;
  const bool existed = std::filesystem::exists(dir, ec);
  std::optional<proto::ByteView> passphrase;
  if (!chip) passphrase = proto::ByteView(join->secret.data(), join->secret.size());
  auto account = api::install_joined_device(dir, join->state.keys, join->state.kind,
                                            join->state.platform, handed, passphrase);
  api::KindResult<void> published = std::unexpected(ErrorKind::Internal);
  if (account) published = co_await api::upload_device_prekeys(*account);
  if (!account || !published) {
    const ErrorKind kind = !account ? account.error() : published.error();
    if (account) {
      api::Account dropped = std::move(*account);  // closes its store before the erase
    }
    clear_account_dir(dir, existed);
    [[maybe_unused]] auto declined = co_await api::finish_join_enrolment(*exchange, false);
    co_await net::close_endpoint(endpoint);
    VANTREL_EVENT(rt::log::Level::Warn, kJoinTarget, "join_failed", rt::log::code(kind));
    co_return ui_failure<ipc::JoinFinishedView>(kind);
  }
  auto confirmed = co_await api::finish_join_enrolment(*exchange, true);
  co_await net::close_endpoint(endpoint);
  if (!confirmed) {
    co_return ui_failure<ipc::JoinFinishedView>(net::enroll_error_kind(confirmed.error().code));
  }

  ipc::JoinFinishedView view;
  view.user_id = account->user_id;
  view.devices = api::account_devices(*account);
  view.auto_lock_minutes = join->minutes;
  const std::string_view secret(reinterpret_cast<const char*>(join->secret.data()),
                                join->secret.size());
  const auto locked = chip ? api::set_unlock_secret(*account, join->method, secret, join->minutes)
                           : api::set_unlock_secret(*account, proto::LockMethod::Password,
                                                    std::nullopt, join->minutes);
  if (!locked) co_return ui_failure<ipc::JoinFinishedView>(locked.error());
  view.key_protection = api::account_summary(*account).key_protection;
  if (!park_account(o, std::move(*account))) {
    co_return ui_failure<ipc::JoinFinishedView>(ErrorKind::Internal);
  }
  auto started = co_await start_app_session(o, slot);
  if (!started) co_return WaitResult(std::unexpect, std::move(started.error()));
  VANTREL_EVENT(rt::log::Level::Info, kJoinTarget, "join_finished",
                {"key_protection", view.key_protection});
  co_return view;
}

using CancelResult = std::expected<void, ipc::UiError>;

rt::awaitable<CancelResult> join_cancel_body(Joining& j) {
  std::optional<net::Endpoint> endpoint;
  {
    auto held = co_await j.pending.lock();
    if (*held) endpoint = (*held)->endpoint;
    held->reset();
  }
  std::optional<net::Endpoint> waiting;
  {
    std::lock_guard lock(j.waiting_mutex);
    waiting = j.waiting;
  }
  if (endpoint) co_await net::close_endpoint(*endpoint);
  if (waiting) co_await net::close_endpoint(*waiting);
  co_return CancelResult{};
}

}  // namespace

std::shared_ptr<Joining> joining_state_new() { return std::make_shared<Joining>(); }

void add_join_commands(CommandRegistry& registry) {
  registry.add(
      "onboarding_join_begin",
      async_command(state<Onboarding>("o"), state<Joining>("j"), arg<proto::LockMethod>("method"),
                    arg<crypto::SecretBytes>("secret"), arg<std::uint16_t>("autoLockMinutes"),
                    [](Onboarding& o, Joining& j, proto::LockMethod method,
                       crypto::SecretBytes secret, std::uint16_t minutes) {
                      return join_begin_body(o, j, method, std::move(secret), minutes);
                    }));
  registry.add("onboarding_join_wait",
               async_command(state<Onboarding>("o"), state<Joining>("j"), state<Slot>("s"),
                             [](Onboarding& o, Joining& j, const Slot& s) {
                               return on_session_slot(s, [&o, &j](api::SessionSlot& slot) {
                                 return join_wait_body(o, j, slot);
                               });
                             }));
  registry.add("onboarding_join_cancel",
               async_command(state<Joining>("j"), [](Joining& j) { return join_cancel_body(j); }));
}

}  // namespace vantrel::shell
