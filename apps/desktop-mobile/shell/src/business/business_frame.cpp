#include "business_frame.hpp"

#include <utility>

#include "vantrel/api/account/binding_publish.hpp"
#include "vantrel/api/business/business_status.hpp"
#include "vantrel/api/business/org_join.hpp"
#include "vantrel/api/business/org_sync.hpp"
#include "vantrel/api/own_state/membership.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/api/session/synced_records.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/shell/endpoints.hpp"

namespace vantrel::shell::business {
namespace {

ipc::UiError ui(proto::ErrorKind kind) { return ipc::UiError::from_kind(kind); }

bool is_admin(const proto::BusinessState& state) {
  return state.org && std::holds_alternative<proto::AdminState>(*state.org);
}

void warn_code(std::string_view event, proto::ErrorKind kind) {
  const rt::log::Callsite site{rt::log::Level::Warn, kBusinessTarget, event, __FILE__, __LINE__};
  if (site.enabled()) rt::log::emit(site, {rt::log::code(kind)});
}

// A newer copy of the organisation record that another own device pushed replaces the held one
// before the command reads the state. A refused copy is logged and the held record used; this
// device's own copy read back is stale and silent. The import changes the frame's state only
// when it takes the copy; a failed save of it fails the open, which drops the frame.
rt::awaitable<UiResult<std::monostate>> take_org_copy(BusinessFrame& frame) {
  using R = UiResult<std::monostate>;
  if (!is_admin(frame.state)) co_return R(std::monostate{});
  auto taken =
      co_await api::business::receive_org_copy(frame.engine, frame.state, *frame.key_store);
  if (!taken) {
    if (taken.error() != proto::ErrorKind::SyncStale) warn_code("org_copy_refused", taken.error());
    co_return R(std::monostate{});
  }
  if (!*taken) co_return R(std::monostate{});
  auto saved = co_await api::records::save_business_state(frame.engine, frame.state);
  if (!saved) co_return R(std::unexpect, ui(saved.error()));
  co_return R(std::monostate{});
}

}  // namespace

rt::awaitable<UiResult<BusinessFrame>> business_session_step(const Slot& slot, BusinessLock& lock) {
  using R = UiResult<BusinessFrame>;
  const std::shared_ptr<api::SessionSlot> cell = slot.slot();
  if (!cell) co_return R(std::unexpect, ui(proto::ErrorKind::NotInitialized));
  BusinessFrame frame;
  frame.app = api::slot_current(*cell);
  if (!frame.app || !frame.app->session)
    co_return R(std::unexpect, ui(proto::ErrorKind::NotInitialized));
  frame.engine = api::session_engine(*frame.app->session);
  if (!frame.engine) co_return R(std::unexpect, ui(proto::ErrorKind::NotInitialized));
  auto store = account_key_store(slot);
  if (!store) co_return R(std::unexpect, std::move(store.error()));
  frame.key_store = std::move(*store);
  frame.guard.emplace(co_await lock.lock.lock());
  auto loaded = co_await api::records::load_business_state(frame.engine);
  if (!loaded) co_return R(std::unexpect, ui(loaded.error()));
  if (*loaded) frame.state = std::move(**loaded);
  auto taken = co_await take_org_copy(frame);
  if (!taken) co_return R(std::unexpect, std::move(taken.error()));
  co_return R(std::move(frame));
}

rt::awaitable<UiResult<BusinessRead>> business_read_step(const Slot& slot, bool with_key_store) {
  using R = UiResult<BusinessRead>;
  const std::shared_ptr<api::SessionSlot> cell = slot.slot();
  BusinessRead read;
  read.app = cell ? api::slot_current(*cell) : nullptr;
  mail::EngineHandle engine =
      read.app && read.app->session ? api::session_engine(*read.app->session) : nullptr;
  if (!engine) co_return R(std::unexpect, ui(proto::ErrorKind::NotInitialized));
  if (with_key_store) {
    auto store = account_key_store(slot);
    if (!store) co_return R(std::unexpect, std::move(store.error()));
    read.key_store = std::move(*store);
  }
  auto loaded = co_await api::records::load_business_state(engine);
  if (!loaded) co_return R(std::unexpect, ui(loaded.error()));
  if (*loaded) read.state = std::move(**loaded);
  co_return R(std::move(read));
}

rt::awaitable<UiResult<net::DirectoryClient>> business_domain_step(
    const api::AppSessionHandle& app) {
  using R = UiResult<net::DirectoryClient>;
  auto account = co_await api::with_app_session(*app);
  if (!account || !(*account)->has_value())
    co_return R(std::unexpect, ui(proto::ErrorKind::NotInitialized));
  auto publisher = api::binding_publisher(***account);
  if (!publisher) co_return R(std::unexpect, ui(publisher.error()));
  if (!publisher->client) co_return R(std::unexpect, ui(proto::ErrorKind::NotRegistered));
  co_return std::move(*publisher->client);
}

rt::awaitable<UiResult<proto::UserAddress>> own_user_of(const api::AppSessionHandle& app) {
  using R = UiResult<proto::UserAddress>;
  auto account = co_await api::with_app_session(*app);
  if (!account || !(*account)->has_value())
    co_return R(std::unexpect, ui(proto::ErrorKind::NotInitialized));
  co_return app->session->own_address;
}

rt::awaitable<UiResult<std::monostate>> business_save_and_publish(BusinessFrame& frame) {
  using R = UiResult<std::monostate>;
  auto saved = co_await api::records::save_business_state(frame.engine, frame.state);
  if (!saved) co_return R(std::unexpect, ui(saved.error()));
  // The account's other devices get the changed record; a failed push leaves it to the next
  // change, the stored state stands.
  if (is_admin(frame.state)) {
    auto pushed = co_await api::business::push_org_copy(
        frame.engine, frame.app->session->synced_records->push(), frame.state, *frame.key_store,
        frame.org_secret);
    if (!pushed) warn_code("org_copy_not_pushed", pushed.error());
  }
  // Published from the state just saved (no second load of it), which the frame no longer needs.
  auto published = co_await api::own_state::publish_own_membership_with(
      frame.app->session, std::optional<proto::BusinessState>(std::move(frame.state)),
      unix_now_secs());
  if (!published) {
    const rt::log::Callsite site{rt::log::Level::Warn, kBusinessTarget, "membership_not_published",
                                 __FILE__, __LINE__};
    if (site.enabled()) rt::log::emit(site, {rt::log::code(published.error())});
  }
  co_return R(std::monostate{});
}

rt::awaitable<ipc::BusinessStatusView> business_state_step(const Slot& slot,
                                                           const proto::BusinessState& state) {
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
    net::BillingClient client, std::string invite) {
  using R = UiResult<ipc::BusinessStatusView>;
  auto joined = co_await api::business::join_with_invite(state, std::move(client),
                                                         std::move(invite), unix_now_secs());
  if (!joined) co_return R(std::unexpect, ui(joined.error()));
  R status = co_await business_state_step(slot, state);
  auto saved = co_await api::records::save_business_state(engine, state);
  if (!saved) co_return R(std::unexpect, ui(saved.error()));
  co_return status;
}

rt::awaitable<ipc::BusinessStatusView> frame_seats(const BusinessFrame& frame) {
  co_return co_await api::business::business_seats(frame.state, frame.key_store.get(),
                                                   billing_client(), unix_now_secs());
}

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
