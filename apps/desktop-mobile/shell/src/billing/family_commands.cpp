#include "vantrel/shell/billing/family_commands.hpp"

#include <string>

#include "vantrel/api/family/family_join.hpp"
#include "vantrel/api/family/family_record.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/ipc/billing/family_setup.hpp"
#include "vantrel/ipc/billing/plans.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/session/on_slot.hpp"
#include "vantrel/shell/shell/endpoints.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell {
namespace {

template <class T>
std::expected<T, ipc::UiError> ui_fail(proto::ErrorKind kind) {
  return std::expected<T, ipc::UiError>(std::unexpect, ipc::UiError::from_kind(kind));
}

mail::EngineHandle engine_of(api::SessionSlot& slot) {
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app || !app->session) return nullptr;
  return api::session_engine(*app->session);
}

rt::awaitable<std::expected<ipc::FamilyView, ipc::UiError>> screen_body(api::SessionSlot& slot) {
  auto engine = engine_of(slot);
  if (!engine) co_return ui_fail<ipc::FamilyView>(proto::ErrorKind::NotInitialized);
  auto state = co_await api::records::load_family_state(engine);
  if (!state) co_return ui_fail<ipc::FamilyView>(state.error());
  co_return api::family::family_membership_record(*state, unix_now_secs());
}

rt::awaitable<std::expected<ipc::FamilySetupView, ipc::UiError>> create_body(api::SessionSlot& slot,
                                                                             FamilyLock* lock,
                                                                             std::string domain) {
  using R = std::expected<ipc::FamilySetupView, ipc::UiError>;
  auto engine = engine_of(slot);
  if (!engine) co_return ui_fail<ipc::FamilySetupView>(proto::ErrorKind::NotInitialized);
  auto held = co_await lock->lock.lock();
  auto state = co_await api::records::load_family_state(engine);
  if (!state) co_return ui_fail<ipc::FamilySetupView>(state.error());
  auto setup = api::family::create_family(*state, domain);
  if (!setup) co_return ui_fail<ipc::FamilySetupView>(setup.error());
  auto saved = co_await api::records::save_family_state(engine, std::move(*state));
  if (!saved) co_return ui_fail<ipc::FamilySetupView>(saved.error());
  co_return R(ipc::FamilySetupView{setup->domain, setup->org_fp, setup->txt_name, setup->txt_value,
                                   setup->well_known_url, setup->well_known_body});
}

rt::awaitable<std::expected<ipc::PlanStatusView, ipc::UiError>> join_body(api::SessionSlot& slot,
                                                                          FamilyLock* lock,
                                                                          std::string invite) {
  using R = std::expected<ipc::PlanStatusView, ipc::UiError>;
  auto engine = engine_of(slot);
  if (!engine) co_return ui_fail<ipc::PlanStatusView>(proto::ErrorKind::NotInitialized);
  auto client = billing_client();
  if (!client) co_return ui_fail<ipc::PlanStatusView>(proto::ErrorKind::ServerUnreachable);
  auto held = co_await lock->lock.lock();
  auto state = co_await api::records::load_family_state(engine);
  if (!state) co_return ui_fail<ipc::PlanStatusView>(state.error());
  auto status = co_await api::family::join_family_with_invite(*state, std::move(*client),
                                                              std::move(invite), unix_now_secs());
  if (!status) co_return ui_fail<ipc::PlanStatusView>(status.error());
  // Only a claim the service accepted changed the state; only then is it saved.
  auto saved = co_await api::records::save_family_state(engine, std::move(*state));
  if (!saved) co_return ui_fail<ipc::PlanStatusView>(saved.error());
  co_return R(*status);
}

rt::awaitable<std::expected<ipc::InviteView, ipc::UiError>> invite_body(api::SessionSlot& slot,
                                                                        FamilyLock* lock,
                                                                        std::string name) {
  using R = std::expected<ipc::InviteView, ipc::UiError>;
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app || !app->session) co_return ui_fail<ipc::InviteView>(proto::ErrorKind::NotInitialized);
  const mail::EngineHandle engine = api::session_engine(*app->session);
  const proto::UserAddress own = app->session->own_address;
  auto client = billing_client();
  if (!client) co_return ui_fail<ipc::InviteView>(proto::ErrorKind::ServerUnreachable);
  auto held = co_await lock->lock.lock();
  auto state = co_await api::records::load_family_state(engine);
  if (!state) co_return ui_fail<ipc::InviteView>(state.error());
  auto family_id = api::family::family_id_of(*state);
  if (!family_id) co_return ui_fail<ipc::InviteView>(family_id.error());
  auto invite = api::family::family_add_member(*state, name, own, unix_now_secs());
  if (!invite) co_return ui_fail<ipc::InviteView>(invite.error());
  // The seat first: an invitation the service has no seat for is never kept.
  auto seats = co_await net::family_seats_call(
      std::move(*client),
      net::BillingAuth::bearer(crypto::Key32(std::span<const std::uint8_t, 32>(*family_id))),
      invite->member.id,
      crypto::Key32(std::span<const std::uint8_t, 32>(invite->member.secret.bytes)));
  if (!seats) co_return ui_fail<ipc::InviteView>(api::service_error_code(seats.error()));
  auto saved = co_await api::records::save_family_state(engine, std::move(*state));
  if (!saved) co_return ui_fail<ipc::InviteView>(saved.error());
  co_return R(ipc::InviteView{invite->member.address.str(), std::move(invite->text),
                              invite->member.expires_at});
}

rt::awaitable<std::expected<std::string, ipc::UiError>> join_request_body(api::SessionSlot& slot) {
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app || !app->session) co_return ui_fail<std::string>(proto::ErrorKind::NotInitialized);
  const proto::UserAddress own = app->session->own_address;
  auto state = co_await api::records::load_family_state(api::session_engine(*app->session));
  if (!state) co_return ui_fail<std::string>(state.error());
  auto text = api::family::family_join_request_text(*state, own);
  if (!text) co_return ui_fail<std::string>(text.error());
  co_return std::move(*text);
}

rt::awaitable<std::expected<std::string, ipc::UiError>> approve_body(api::SessionSlot& slot,
                                                                     FamilyLock* lock,
                                                                     std::string request) {
  auto engine = engine_of(slot);
  if (!engine) co_return ui_fail<std::string>(proto::ErrorKind::NotInitialized);
  auto held = co_await lock->lock.lock();
  auto state = co_await api::records::load_family_state(engine);
  if (!state) co_return ui_fail<std::string>(state.error());
  auto binding = api::family::approve_family_join(*state, request, unix_now_secs());
  if (!binding) co_return ui_fail<std::string>(binding.error());
  auto saved = co_await api::records::save_family_state(engine, std::move(*state));
  if (!saved) co_return ui_fail<std::string>(saved.error());
  co_return std::move(*binding);
}

}  // namespace

void add_family_commands(CommandRegistry& registry) {
  registry.add("family_screen", async_command(state<Slot>("s"), [](const Slot& s) {
                 return on_session_slot(s, screen_body);
               }));
  registry.add("family_create",
               async_command(state<Slot>("s"), state<FamilyLock>("f"), arg<std::string>("domain"),
                             [](const Slot& s, FamilyLock& f, std::string domain) {
                               // The managed state outlives every command task.
                               FamilyLock* lock = &f;
                               return on_session_slot(
                                   s,
                                   [lock](api::SessionSlot& slot, std::string d) {
                                     return create_body(slot, lock, std::move(d));
                                   },
                                   std::move(domain));
                             }));
  registry.add("family_invite",
               async_command(state<Slot>("s"), state<FamilyLock>("f"), arg<std::string>("name"),
                             [](const Slot& s, FamilyLock& f, std::string name) {
                               FamilyLock* lock = &f;
                               return on_session_slot(
                                   s,
                                   [lock](api::SessionSlot& slot, std::string n) {
                                     return invite_body(slot, lock, std::move(n));
                                   },
                                   std::move(name));
                             }));
  registry.add("family_join",
               async_command(state<Slot>("s"), state<FamilyLock>("f"), arg<std::string>("invite"),
                             [](const Slot& s, FamilyLock& f, std::string invite) {
                               FamilyLock* lock = &f;
                               return on_session_slot(
                                   s,
                                   [lock](api::SessionSlot& slot, std::string text) {
                                     return join_body(slot, lock, std::move(text));
                                   },
                                   std::move(invite));
                             }));
  registry.add("family_join_request", async_command(state<Slot>("s"), [](const Slot& s) {
                 return on_session_slot(s, join_request_body);
               }));
  registry.add("family_approve",
               async_command(state<Slot>("s"), state<FamilyLock>("f"), arg<std::string>("request"),
                             [](const Slot& s, FamilyLock& f, std::string request) {
                               FamilyLock* lock = &f;
                               return on_session_slot(
                                   s,
                                   [lock](api::SessionSlot& slot, std::string text) {
                                     return approve_body(slot, lock, std::move(text));
                                   },
                                   std::move(request));
                             }));
}

}  // namespace vantrel::shell
