/*
 * Bodies and registration of the UI commands that list, remove, add and scan devices, show the hub
 * and the sync status, and take the start-at-login answer. A session command reads the current
 * application handle from the slot, takes the guard on the account where it needs the account
 * itself, and answers not_initialized when either is missing. Removal and enrolment change the
 * account under that guard, then refresh the own devices after it is released, and log one
 * outcome. A scanned frame joins the same enrolment path as a code given directly. The slot is
 * held by reference across suspensions, so it has to outlive the task.
 */
#include "vantrel/shell/devices/device_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/api/account/helpers.hpp"
#include "vantrel/api/account/small_ops.hpp"
#include "vantrel/api/account/views.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/app/confirmation.hpp"
#include "vantrel/api/app/session_security.hpp"
#include "vantrel/api/devices/device_list.hpp"
#include "vantrel/api/devices/devices_sync.hpp"
#include "vantrel/api/devices/enrol_device.hpp"
#include "vantrel/api/devices/own_devices_refresh.hpp"
#include "vantrel/api/session/hub_view.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/ipc/account/account.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/ipc/ui_failure.hpp"
#include "vantrel/shell/prefs/app_prefs.hpp"
#include "vantrel/shell/session/on_slot.hpp"
#include "vantrel/shell/shell/shell_app.hpp"
#include "vantrel/shell/vantrel/background.hpp"

namespace vantrel::shell {
namespace {

using proto::ErrorKind;
constexpr std::string_view kDevicesTarget = "vantrel::shell::devices";

// The form in which a device id leaves this code in an answer: the raw bytes as lower-case hex
// text.
std::string device_id_hex(const proto::DeviceId& id) {
  return api::hex_lower(proto::ByteView(id.data(), id.size()));
}

// After a change: the session's own devices brought up to date; a failure is only logged.
rt::awaitable<void> refresh_after_change(api::AppSessionHandle app) {
  // The handle is passed on by value, so the refresh does not depend on a variable of the caller.
  // The error goes no further than the log because the change itself is already done: passing it
  // on would report a completed removal or enrolment as failed.
  auto refreshed = co_await api::refresh_own_devices(std::move(app));
  if (!refreshed) {
    VANTREL_EVENT(rt::log::Level::Warn, kDevicesTarget, "own_devices_not_updated",
                  rt::log::code(refreshed.error()));
  }
}

// Turns the two ways of stating an outcome into one: a null pointer gives a successful result, any
// other pointer an error with the kind it points to. The pointer is read only during the call, so
// a local variable of the caller is enough.
void log_outcome(std::string_view event, ErrorKind* failure) {
  api::KindResult<void> r;
  if (failure != nullptr) r = std::unexpected(*failure);
  log_device_result(event, r);
}

using ListResult = std::expected<std::vector<ipc::DeviceView>, ipc::UiError>;

// Answers from the account as it is held, without the directory fetch that a removal makes.
rt::awaitable<ListResult> devices_list_body(api::SessionSlot& slot) {
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app) co_return ui_failure<std::vector<ipc::DeviceView>>(ErrorKind::NotInitialized);
  auto guard = co_await api::with_app_session(*app);
  // Two layers are tested: the guard itself may have failed, and a guard that was obtained may
  // hold no account. Only after both tests may the triple dereference below reach the account.
  if (!guard || !**guard) {
    co_return ui_failure<std::vector<ipc::DeviceView>>(ErrorKind::NotInitialized);
  }
  co_return api::account_devices(***guard);
}

using RemovedResult = std::expected<ipc::DeviceRemovedView, ipc::UiError>;

// Under the account lock: the directory's list, the new one without the device published and
// installed.
rt::awaitable<api::KindResult<ipc::DeviceRemovedView>> remove_under_lock(api::AppSession& app,
                                                                         std::string id_text) {
  using R = api::KindResult<ipc::DeviceRemovedView>;
  // The guard lives until this coroutine returns, so the fetch, the publication and the
  // installation form one step for others that need the same guard. Releasing it between them
  // would let another change slip in after the list was fetched.
  auto guard = co_await api::with_app_session(app);
  if (!guard || !**guard) co_return R(std::unexpected(ErrorKind::NotInitialized));
  api::Account& account = ***guard;
  auto id = api::parse_device_id_text(id_text);
  // Text that is no device id gets the same answer as an absent device, and no request goes to the
  // directory for it.
  if (!id) co_return R(std::unexpected(ErrorKind::NotFound));
  auto fetched = co_await api::device_list_fetch(account);
  if (!fetched) co_return R(std::unexpected(fetched.error()));
  // The next list starts from the one just fetched, not from the copy in the account. A refusal
  // here ends the removal before anything is published.
  auto next = api::remove_device_entry(account, *fetched, *id, api::now_secs_from_ms());
  if (!next) co_return R(std::unexpected(next.error()));
  auto published = co_await api::publish_account_list(account, *next);
  if (!published) co_return R(std::unexpected(published.error()));
  // The installation comes after the publication on purpose: when publishing fails, the function
  // has already returned and this call has not replaced the account's list with one the directory
  // never accepted.
  if (auto installed = api::adopt_device_list(account, *next); !installed) {
    co_return R(std::unexpected(installed.error()));
  }
  // Sent only once the new list is installed, so a listener that reads the account in response
  // finds the list without the device.
  api::notify_account_event(account.events, api::kDevicesChangedEvent);
  ipc::DeviceRemovedView view;
  // Written from the parsed id, not copied from id_text, so the answer has one spelling whatever
  // form the parser accepted. The version and the devices below are read after the installation
  // for the same reason: they describe the new list.
  view.device_id = device_id_hex(*id);
  view.device_list_version = account.own_device.device_list.version;
  view.devices = api::account_devices(account);
  co_return R(std::move(view));
}

rt::awaitable<RemovedResult> devices_remove_body(api::SessionSlot& slot, std::string id_text) {
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app) co_return ui_failure<ipc::DeviceRemovedView>(ErrorKind::NotInitialized);
  auto removed = co_await remove_under_lock(*app, std::move(id_text));
  // The guard was a local of remove_under_lock and is gone by now, so the refresh runs without it.
  // A failed removal changes nothing worth refreshing and skips it.
  if (removed) co_await refresh_after_change(app);
  // Internal is only a filler for the success case: log_outcome then gets a null pointer and never
  // reads it. On failure, for example NotFound, kind holds NotFound and its address is passed.
  ErrorKind kind = removed ? ErrorKind::Internal : removed.error();
  log_outcome("device_removed", removed ? nullptr : &kind);
  if (!removed) co_return ui_failure<ipc::DeviceRemovedView>(removed.error());
  co_return std::move(*removed);
}

using AddedResult = std::expected<ipc::DeviceListView, ipc::UiError>;

// The confirmation of adding a device, the policy, then the enrolment under the account lock and
// the refresh after it.
rt::awaitable<AddedResult> add_with_code(api::SessionSlot& slot, std::string code) {
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app) co_return ui_failure<ipc::DeviceListView>(ErrorKind::NotInitialized);
  // Awaited before the account guard is taken, so that other commands are not held up while the
  // confirmation is pending. A refusal ends the command before the code is used.
  if (auto ok = co_await api::ensure_confirmed(*app, api::SensitiveAction::AddDevice); !ok) {
    co_return ui_failure<ipc::DeviceListView>(ok.error());
  }
  // A copy taken once, so the whole enrolment is judged by one policy even if the session's policy
  // changes while it runs.
  const proto::PolicyDocument policy = api::app_policy_snapshot(*app);
  // The starting value is the answer for a missing guard or account: neither branch below then
  // assigns it. The block around the guard ends before the refresh, which therefore runs without
  // the lock.
  api::KindResult<ipc::DeviceListView> added = std::unexpected(ErrorKind::NotInitialized);
  {
    auto guard = co_await api::with_app_session(*app);
    if (guard && **guard) {
      api::Account& account = ***guard;
      auto view = co_await api::enrol_device(account, policy,
                                             api::slot_enrol_transport(slot, account), {}, code);
      if (view) {
        ipc::DeviceListView out;
        out.device = std::move(*view);
        // Read under the guard and after the enrolment, so version and devices belong to the same
        // state of the account.
        out.device_list_version = account.own_device.device_list.version;
        out.devices = api::account_devices(account);
        added = std::move(out);
      } else {
        added = std::unexpected(view.error());
      }
    }
  }
  // The code is a secret of the pairing, so this copy is overwritten as soon as the enrolment has
  // ended, whether it succeeded or not, and before the refresh suspends the task again.
  proto::wipe_bytes(code.data(), code.size());
  if (added) co_await refresh_after_change(app);
  ErrorKind kind = added ? ErrorKind::Internal : added.error();
  log_outcome("device_added", added ? nullptr : &kind);
  if (!added) co_return ui_failure<ipc::DeviceListView>(added.error());
  co_return std::move(*added);
}

using ScanResult = std::expected<std::optional<ipc::DeviceListView>, ipc::UiError>;

rt::awaitable<ScanResult> devices_scan_body(api::SessionSlot& slot, std::uint32_t width,
                                            std::uint32_t height, std::string luma) {
  // The job owns its copy of the frame because it runs on another thread. It is mutable so that
  // luma can really be moved out; in a const closure std::move would quietly make a copy.
  auto job = [width, height, luma = std::move(luma)]() mutable {
    return api::scan_frame(width, height, std::move(luma));
  };
  auto scanned = co_await rt::spawn_blocking(std::move(job));
  if (!scanned) co_return ScanResult(std::unexpect, ipc::UiError::from_kind(scanned.error()));
  // No payload in the frame is a success with an empty value, not an error: the caller can go on
  // with the next frame, and no confirmation is asked for.
  if (!*scanned) co_return ScanResult(std::nullopt);
  std::string payload = std::move(**scanned);
  // The payload comes from an image and can hold arbitrary bytes, while the code is handled as
  // text from here on. Invalid bytes are wiped and answered as an invalid pairing code, before any
  // confirmation is requested.
  if (!proto::is_valid_utf8(payload)) {
    proto::wipe_bytes(payload.data(), payload.size());
    co_return ScanResult(std::unexpect, ipc::UiError::from_kind(ErrorKind::InvalidPairingCode));
  }
  auto added = co_await add_with_code(slot, std::move(payload));
  if (!added) co_return ScanResult(std::unexpect, std::move(added.error()));
  co_return ScanResult(std::move(*added));
}

using HubResult = std::expected<ipc::HubView, ipc::UiError>;

// The session's hub view. The start-at-login question is only for a Desktop hub: then the
// preferences and the autostart facility are read (a failing query counts as off).
rt::awaitable<HubResult> devices_hub_body(api::SessionSlot& slot, ShellApp* shell,
                                          PrefsStore* prefs) {
  api::AppSessionHandle app = api::slot_current(slot);
  // A handle can exist without a session, and the session is dereferenced just below, so both are
  // tested.
  if (!app || !app->session) co_return ui_failure<ipc::HubView>(ErrorKind::NotInitialized);
  const api::DevicesHubView hub = api::devices_hub_view(*app->session);
  ipc::HubView view;
  view.hub_device_id = hub.hub_device_id;
  view.standby_device_id = hub.standby_device_id;
  view.this_device = hub.hub_flag;
  // The session's own answer: this device is the hub and its class is a Desktop one.
  const bool eligible = hub.hub_flag && hub.ask_start_at_login;
  if (eligible) {
    // Missing preferences count as already asked, so the question is not shown when its answer
    // could not be remembered. The next line tests from left to right: the autostart facility is
    // queried only if the question is still open and there is a shell to query.
    const bool asked = prefs == nullptr || prefs->snapshot().hub_login_asked;
    view.ask_start_at_login = !asked && shell != nullptr && !autostart_enabled(*shell);
  }
  co_return view;
}

using SyncResult = std::expected<std::vector<ipc::DeviceSyncView>, ipc::UiError>;

rt::awaitable<SyncResult> devices_sync_status_body(api::SessionSlot& slot) {
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app || !app->session) {
    co_return ui_failure<std::vector<ipc::DeviceSyncView>>(ErrorKind::NotInitialized);
  }
  co_return co_await api::devices_sync_status(*app->session);
}

}  // namespace

std::expected<void, ipc::UiError> hub_login_answer_body(ShellApp& app, PrefsStore& prefs,
                                                        bool turn_on) {
  // Whatever the answer, the question is not asked again; a failed save is logged by the store.
  mark_hub_login_asked(prefs);
  // Declining leaves the autostart setting as it is; it is not switched off here. If switching on
  // fails, the detailed error goes to the log and the UI gets Internal, and the question still
  // counts as answered.
  if (turn_on) {
    if (auto switched = autostart_set(app, true); !switched) {
      VANTREL_EVENT(rt::log::Level::Warn, kDevicesTarget, "autostart_failed",
                    rt::log::Field("error", switched.error()));
      return std::unexpected(ipc::UiError::from_kind(ErrorKind::Internal));
    }
  }
  VANTREL_EVENT(rt::log::Level::Info, kDevicesTarget, "hub_login_answered",
                rt::log::Field("turn_on", turn_on));
  return {};
}

// One call site per outcome name: an event's name is part of its static call site.
#define VANTREL_DEVICE_OUTCOME(name, result)                                                    \
  do {                                                                                          \
    if (result) {                                                                               \
      VANTREL_EVENT(rt::log::Level::Info, kDevicesTarget, name);                                \
    } else {                                                                                    \
      VANTREL_EVENT(rt::log::Level::Warn, kDevicesTarget, name, rt::log::code(result.error())); \
    }                                                                                           \
  } while (0)

// Maps the event name at run time to one of the fixed call sites, with Info for success and Warn
// plus the error code for failure. A name without a branch is logged as device_result, so a new
// event needs its own branch to appear under its name.
void log_device_result(std::string_view event, const api::KindResult<void>& result) {
  if (event == "device_added") {
    VANTREL_DEVICE_OUTCOME("device_added", result);
  } else if (event == "device_removed") {
    VANTREL_DEVICE_OUTCOME("device_removed", result);
  } else if (event == "device_joined") {
    VANTREL_DEVICE_OUTCOME("device_joined", result);
  } else {
    VANTREL_DEVICE_OUTCOME("device_result", result);
  }
}

#undef VANTREL_DEVICE_OUTCOME

// The command names and the argument keys such as deviceId and turnOn are the contract with the
// UI; a change here needs the same change there. Arguments arrive in the order of the lambda's
// parameters, and strings are moved on into the coroutine, which outlives the lambda call.
void add_device_commands(CommandRegistry& registry) {
  registry.add("devices_list", async_command(state<Slot>("s"), [](const Slot& s) {
                 return on_session_slot(s, devices_list_body);
               }));
  registry.add("devices_remove", async_command(state<Slot>("s"), arg<std::string>("deviceId"),
                                               [](const Slot& s, std::string id) {
                                                 return on_session_slot(s, devices_remove_body,
                                                                        std::move(id));
                                               }));
  registry.add("devices_add", async_command(state<Slot>("s"), arg<std::string>("code"),
                                            [](const Slot& s, std::string code) {
                                              return on_session_slot(s, add_with_code,
                                                                     std::move(code));
                                            }));
  registry.add("devices_hub", async_command(app(), state<Slot>("s"), state<PrefsStore>("prefs"),
                                            [](App& a, const Slot& s, PrefsStore& prefs) {
                                              return on_session_slot(s, devices_hub_body,
                                                                     shell_app(a), &prefs);
                                            }));
  registry.add("devices_sync_status", async_command(state<Slot>("s"), [](const Slot& s) {
                 return on_session_slot(s, devices_sync_status_body);
               }));
  registry.add("devices_hub_login_answer",
               async_command(app(), state<PrefsStore>("prefs"), arg<bool>("turnOn"),
                             [](App& a, PrefsStore& prefs, bool turn_on) {
                               ShellApp* shell = shell_app(a);
                               // Without a shell there is no autostart to switch, so the command
                               // fails before the question is marked as asked and it can be put
                               // again.
                               if (shell == nullptr) {
                                 return std::expected<void, ipc::UiError>(
                                     std::unexpect, ipc::UiError::from_kind(ErrorKind::Internal));
                               }
                               return hub_login_answer_body(*shell, prefs, turn_on);
                             }));
  registry.add(
      "devices_scan",
      async_command(state<Slot>("s"), arg<std::uint32_t>("width"), arg<std::uint32_t>("height"),
                    arg<std::string>("luma"),
                    [](const Slot& s, std::uint32_t width, std::uint32_t height, std::string luma) {
                      return on_session_slot(s, devices_scan_body, width, height, std::move(luma));
                    }));
}

}  // namespace vantrel::shell
