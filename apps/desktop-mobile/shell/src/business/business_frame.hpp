#pragma once
// The frame most organisation commands run in: open (the running session, the account key
// store, the business lock, the business state), the command's operation, optionally the status,
// close (save, publish the membership record, release the lock), one outcome event. A command
// with no session or no key store fails before it waits for the lock; a failed operation saves
// nothing and publishes nothing.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/business/org_commands.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/ipc/org/business_status.hpp"
#include "vantrel/proto/org/business_state.hpp"
#include "vantrel/runtime/sync.hpp"
#include "vantrel/shell/shell/endpoints.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell::business {

template <class T>
using UiResult = std::expected<T, ipc::UiError>;

using api::business::kBusinessTarget;

// What the open step hands the operation (core-api's organisation frame); the lock is held while
// the guard lives.
struct BusinessFrame : api::business::OrgFrame {
  std::optional<rt::MutexGuard<std::monostate>> guard;
};

// An error kind as the commands answer it.
inline ipc::UiError ui_error(proto::ErrorKind kind) { return ipc::UiError::from_kind(kind); }
// A core-api result as the commands answer it.
template <class T>
UiResult<T> ui_result(api::KindResult<T> result) {
  if (!result) return UiResult<T>(std::unexpect, ui_error(result.error()));
  return UiResult<T>(std::move(*result));
}

// not_initialized without a running session; the key store's failure (not_initialized or
// hardware_unavailable) before the lock; then the lock and the load (its kind).
rt::awaitable<UiResult<BusinessFrame>> business_session_step(const Slot& slot, BusinessLock& lock);

// A failure releases everything unsaved. Else the state is saved (a failed save is the answer and
// nothing is published), the membership record published (a failure only logged), the lock
// released, and the result answered unchanged.
template <class T>
rt::awaitable<UiResult<T>> business_lock_step(BusinessFrame frame, UiResult<T> result);

// The status of `state` with the key store the slot gives (none when it fails). Never fails.
rt::awaitable<ipc::BusinessStatusView> business_state_step(const Slot& slot,
                                                           const proto::BusinessState& state);

// The status while the frame is open: its key store and the billing service of the deployment.
rt::awaitable<ipc::BusinessStatusView> frame_seats(const BusinessFrame& frame);

// The status every organisation screen build answers: a granted handover completed on this
// device first (a failure only logged, "org_handover_not_finished"), then the status with the
// handover members: for a device without an organisation another own device's membership and
// whether its own request waits; for an administrator the own devices that asked. not_initialized
// without a running session; the load's failure.
rt::awaitable<UiResult<ipc::BusinessStatusView>> org_handover(const Slot& slot, BusinessLock& lock);
// business_handover_request and business_handover_grant.
void add_handover_commands(CommandRegistry& registry);
// The running session's engine; none without a running session.
mail::EngineHandle running_engine(const Slot& slot);

// Joining with an invitation text while the caller holds the business lock over the loaded
// `state`: api::business::business_join with the billing service and the slot's key store.
rt::awaitable<UiResult<ipc::BusinessStatusView>> business_join_step(
    const Slot& slot, const mail::EngineHandle& engine, proto::BusinessState& state,
    std::string invite);

// Info with `event` on success; warn with `event` and `code` on failure.
void business_event(std::string_view event, const ipc::UiError* failure);
template <class T>
void business_event(std::string_view event, const UiResult<T>& result) {
  business_event(event, result ? nullptr : &result.error());
}

// Saves and publishes as the close step does, without releasing: for the commands that answer a
// value of their own after saving (the lock goes with the frame).
rt::awaitable<UiResult<std::monostate>> business_save_and_publish(BusinessFrame& frame);

template <class T>
rt::awaitable<UiResult<T>> business_lock_step(BusinessFrame frame, UiResult<T> result) {
  if (!result) co_return result;
  auto saved = co_await business_save_and_publish(frame);
  if (!saved) co_return UiResult<T>(std::unexpect, std::move(saved.error()));
  co_return result;
}

// The framed command: open, `operation(frame, now)` answering a `UiResult<T>` (now read once),
// close, one event.
template <class T, class Operation>
rt::awaitable<UiResult<T>> framed_value(const Slot& slot, BusinessLock& lock,
                                        std::string_view event, Operation operation) {
  auto opened = co_await business_session_step(slot, lock);
  if (!opened) {
    business_event(event, &opened.error());
    co_return UiResult<T>(std::unexpect, std::move(opened.error()));
  }
  BusinessFrame frame = std::move(*opened);
  UiResult<T> result = co_await operation(frame, unix_now_secs());
  result = co_await business_lock_step(std::move(frame), std::move(result));
  business_event(event, result);
  co_return result;
}

// The framed status command: `operation(frame, now)` answering `UiResult<std::monostate>`, then
// the status while the frame is still open.
template <class Operation>
rt::awaitable<UiResult<ipc::BusinessStatusView>> framed_status(const Slot& slot, BusinessLock& lock,
                                                               std::string_view event,
                                                               Operation operation) {
  return framed_value<ipc::BusinessStatusView>(
      slot, lock, event,
      [operation = std::move(operation)](BusinessFrame& frame, std::uint64_t now)
          -> rt::awaitable<UiResult<ipc::BusinessStatusView>> {
        auto done = co_await operation(frame, now);
        if (!done)
          co_return UiResult<ipc::BusinessStatusView>(std::unexpect, std::move(done.error()));
        co_return co_await frame_seats(frame);
      });
}

// What the reading commands take without the lock: the running session (not_initialized), the
// account key store when `with_key_store` (its failure; else none) and the stored business state
// (the load's kind).
struct BusinessRead {
  proto::BusinessState state;
  api::AppSessionHandle app;
  std::unique_ptr<api::business::OrgKeyStore> key_store;
};
rt::awaitable<UiResult<BusinessRead>> business_read_step(const Slot& slot,
                                                         bool with_key_store = true);

}  // namespace vantrel::shell::business
