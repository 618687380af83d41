/*
 * Adds this device to an existing account in two steps, begin and wait, with a cancel for either.
 * `join_begin_body` checks the chosen lock, starts an endpoint, returns its pairing code as text
 * and QR, and parks the join in `Joining::pending`. `join_wait_body` takes it from there,
 * completes the install, sets the unlock secret and starts the session. While it waits, the
 * endpoint is published in `Joining::waiting`, so that `join_cancel_body` can close it from
 * another call.
 */
#include "vantrel/shell/onboarding/join_commands.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "vantrel/api/account/helpers.hpp"
#include "vantrel/api/account/unlock_guard.hpp"
#include "vantrel/api/account/unlock_settings.hpp"
#include "vantrel/api/account/views.hpp"
#include "vantrel/api/devices/join_steps.hpp"
#include "vantrel/ipc/account/account.hpp"
#include "vantrel/ipc/json/value.hpp"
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

using BeginResult = std::expected<ipc::JoinBeginView, ipc::UiError>;

rt::awaitable<BeginResult> join_begin_body(Onboarding& o, Joining& j, proto::LockMethod method,
                                           crypto::SecretBytes kept, std::uint16_t minutes) {
  // A view into `kept`, so it must not be used after `kept` is moved into the join below.
  const std::string_view text(reinterpret_cast<const char*>(kept.data()), kept.size());
  if (auto ok = api::validate_auto_lock_minutes(minutes); !ok) {
    co_return ui_failure<ipc::JoinBeginView>(ok.error());
  }
  // The lock is validated before anything is started, so a rejected choice leaves no endpoint to
  // close. A missing probe counts as no chip.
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
  auto code = co_await api::join_endpoint_start(*join, std::move(options), api::now_secs_from_ms());
  if (!code) co_return ui_failure<ipc::JoinBeginView>(code.error());
  auto qr = make_qr_view(code->text);
  if (!qr) {
    // The endpoint is already running at this point and is not yet in `pending`, so nothing else
    // would close it.
    co_await api::join_endpoint_close(*join->endpoint);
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
    // A second begin replaces the first. The old endpoint is noted under the lock and closed after
    // it is released, so other calls do not wait for the close.
    auto held = co_await j.pending.lock();
    if (*held && (*held)->endpoint) replaced = (*held)->endpoint;
    *held = std::move(*join);
  }
  if (replaced) co_await api::join_endpoint_close(*replaced);
  VANTREL_EVENT(rt::log::Level::Info, kJoinTarget, "join_begun");
  co_return view;
}

using WaitResult = std::expected<ipc::JoinFinishedView, ipc::UiError>;

rt::awaitable<WaitResult> join_wait_body(Onboarding& o, Joining& j, api::SessionSlot& slot) {
  std::optional<api::PendingJoin> join;
  {
    // Taking the join out means a second wait finds nothing and answers NotFound. The `reset` is
    // needed because a moved-from optional still counts as holding a value.
    auto held = co_await j.pending.lock();
    join = std::move(*held);
    held->reset();
  }
  if (!join) co_return ui_failure<ipc::JoinFinishedView>(ErrorKind::NotFound);
  if (!join->endpoint || !join->pairing_code) {
    co_return ui_failure<ipc::JoinFinishedView>(ErrorKind::NotInitialized);
  }
  const auto endpoint = *join->endpoint;
  {
    // From here on, cancel finds the endpoint in `waiting`, since `pending` is already empty.
    std::lock_guard lock(j.waiting_mutex);
    j.waiting = endpoint;
  }
  // Clears `waiting` on each way out, including the early returns and an exception, so a later
  // cancel does not act on a finished join.
  struct Closer {
    Joining& j;
    ~Closer() {
      std::lock_guard lock(j.waiting_mutex);
      j.waiting.reset();
    }
  } closer{j};

  const bool chip = o.hardware_probe && o.hardware_probe();
  std::optional<proto::ByteView> passphrase;
  // Without a chip the secret goes to the install as a passphrase. This is a view into
  // `join->secret`, so `join` must stay alive until the install returns.
  if (!chip) passphrase = proto::ByteView(join->secret.data(), join->secret.size());
  auto account = co_await api::join_install(*join, endpoint, passphrase, api::now_secs_from_ms());
  if (!account) co_return ui_failure<ipc::JoinFinishedView>(account.error());

  ipc::JoinFinishedView view;
  view.user_id = account->user_id;
  view.devices = api::account_devices(*account);
  view.auto_lock_minutes = join->minutes;
  const std::string_view secret(reinterpret_cast<const char*>(join->secret.data()),
                                join->secret.size());
  // With a chip the chosen method and secret are set now. Without one the method becomes Password
  // and no secret is passed, because `join_install` has already received it as the passphrase.
  const auto locked = chip ? api::set_unlock_secret(*account, join->method, secret, join->minutes)
                           : api::set_unlock_secret(*account, proto::LockMethod::Password,
                                                    std::nullopt, join->minutes);
  if (!locked) co_return ui_failure<ipc::JoinFinishedView>(locked.error());
  // Read before the account is moved away in the next step.
  view.key_protection = api::account_summary(*account).key_protection;
  // The account is parked in `o` first, because `start_app_session` is given only `o` and the
  // slot.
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

// A join is either still in `pending` or already taken by a running wait, so both places are
// checked. With neither present the call still succeeds.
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
    // The value is copied, not cleared; the waiting call clears it when it ends. Both locks are
    // released before the closes below.
    waiting = j.waiting;
  }
  if (endpoint) co_await api::join_endpoint_close(*endpoint);
  if (waiting) co_await api::join_endpoint_close(*waiting);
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
                               // Goes through `on_session_slot` because the wait ends by starting
                               // a session in that slot; begin and cancel do not need it.
                               return on_session_slot(s, [&o, &j](api::SessionSlot& slot) {
                                 return join_wait_body(o, j, slot);
                               });
                             }));
  registry.add("onboarding_join_cancel",
               async_command(state<Joining>("j"), [](Joining& j) { return join_cancel_body(j); }));
}

}  // namespace vantrel::shell
