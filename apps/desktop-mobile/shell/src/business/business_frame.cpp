/*
 * Supplies the non-template steps that the organisation commands are built from.
 * business_session_step opens a frame that carries the held lock, business_save_and_publish writes
 * that frame back, and business_read_step gives a lock-free snapshot to commands that only read.
 * The rest computes the status, with or without an open frame, joins by invitation and logs
 * outcomes.
 */
#include "business_frame.hpp"

#include <utility>

#include "vantrel/api/business/business_status.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/shell/endpoints.hpp"

namespace vantrel::shell::business {

rt::awaitable<UiResult<BusinessFrame>> business_session_step(const Slot& slot, BusinessLock& lock) {
  using R = UiResult<BusinessFrame>;
  const std::shared_ptr<api::SessionSlot> cell = slot.slot();
  if (!cell) co_return R(std::unexpect, ui_error(proto::ErrorKind::NotInitialized));
  BusinessFrame frame;
  frame.app = api::slot_current(*cell);
  if (!frame.app || !frame.app->session)
    co_return R(std::unexpect, ui_error(proto::ErrorKind::NotInitialized));
  frame.engine = api::session_engine(*frame.app->session);
  if (!frame.engine) co_return R(std::unexpect, ui_error(proto::ErrorKind::NotInitialized));
  auto store = account_key_store(slot);
  if (!store) co_return R(std::unexpect, std::move(store.error()));
  frame.key_store = std::move(*store);
  // The guard sits in the frame before the load, so another holder of this lock cannot change the
  // state between this read and the save. If the load fails, returning destroys the frame and
  // frees the lock; on success the guard moves out with the frame.
  frame.guard.emplace(co_await lock.lock.lock());
  auto loaded = co_await api::business::org_frame_load(frame);
  if (!loaded) co_return R(std::unexpect, ui_error(loaded.error()));
  co_return R(std::move(frame));
}

// Without the lock the state is a snapshot that a framed command may outdate at once, so a caller
// must not save it back.
rt::awaitable<UiResult<BusinessRead>> business_read_step(const Slot& slot, bool with_key_store) {
  using R = UiResult<BusinessRead>;
  const std::shared_ptr<api::SessionSlot> cell = slot.slot();
  BusinessRead read;
  read.app = cell ? api::slot_current(*cell) : nullptr;
  mail::EngineHandle engine =
      read.app && read.app->session ? api::session_engine(*read.app->session) : nullptr;
  if (!engine) co_return R(std::unexpect, ui_error(proto::ErrorKind::NotInitialized));
  if (with_key_store) {
    auto store = account_key_store(slot);
    if (!store) co_return R(std::unexpect, std::move(store.error()));
    read.key_store = std::move(*store);
  }
  auto loaded = co_await api::records::load_business_state(engine);
  if (!loaded) co_return R(std::unexpect, ui_error(loaded.error()));
  // Nothing stored is not a failure: the outer value is present, the inner one is empty, and
  // `state` stays default-constructed.
  if (*loaded) read.state = std::move(**loaded);
  co_return R(std::move(read));
}

// The clock is read again here, so an operation begun at 1000 that waits 3 seconds is saved with
// 1003.
rt::awaitable<UiResult<std::monostate>> business_save_and_publish(BusinessFrame& frame) {
  co_return ui_result(co_await api::business::org_frame_save(frame, unix_now_secs()));
}

rt::awaitable<ipc::BusinessStatusView> business_state_step(const Slot& slot,
                                                           const proto::BusinessState& state) {
  // A key store failure becomes a null pointer instead of an error; the local keeps a working
  // store alive while business_seats borrows it.
  auto store = account_key_store(slot);
  co_return co_await api::business::business_seats(state, store ? store->get() : nullptr,
                                                   billing_client(), unix_now_secs());
}

mail::EngineHandle running_engine(const Slot& slot) {
  const std::shared_ptr<api::SessionSlot> cell = slot.slot();
  api::AppSessionHandle app = cell ? api::slot_current(*cell) : nullptr;
  return app && app->session ? api::session_engine(*app->session) : nullptr;
}

rt::awaitable<UiResult<ipc::BusinessStatusView>> business_join_step(
    const Slot& slot, const mail::EngineHandle& engine, proto::BusinessState& state,
    std::string invite) {
  // A key store failure does not stop the join; business_join then gets null.
  auto store = account_key_store(slot);
  co_return ui_result(
      co_await api::business::business_join(engine, state, billing_client(), std::move(invite),
                                            store ? store->get() : nullptr, unix_now_secs()));
}

// In framed_status this runs before the save, so it reflects unsaved changes; if the save then
// fails, the error replaces this status.
rt::awaitable<ipc::BusinessStatusView> frame_seats(const BusinessFrame& frame) {
  co_return co_await api::business::business_seats(frame.state, frame.key_store.get(),
                                                   billing_client(), unix_now_secs());
}

// A null `failure` means success. The source position is this function's for every command, so the
// event name tells entries apart.
void business_event(std::string_view event, const ipc::UiError* failure) {
  // One emission point whose event name is the command's.
  const rt::log::Callsite site{failure ? rt::log::Level::Warn : rt::log::Level::Info,
                               kBusinessTarget, event, __FILE__, __LINE__};
  if (!site.enabled()) return;
  if (failure) {
    rt::log::emit(site, {rt::log::Field("code", failure->code)});
  } else {
    rt::log::emit(site, {});
  }
}

}  // namespace vantrel::shell::business
