#include "vantrel/shell/mail/mail_source.hpp"

#include <utility>

#include "vantrel/api/account/views.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/mail/mail_actions.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/session/attachment_scans.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/scan/rules/rule_state.hpp"

namespace vantrel::shell {

EmptyMailSource::EmptyMailSource() { state_.mailbox = mail::new_mailbox({}, {}); }

std::expected<void, mail::DeliveryError> EmptyMailSource::read(const MailReader& reader) {
  std::lock_guard lock(mutex_);
  MailRead r{state_, nullptr, 0};
  reader(r);
  return {};
}

std::expected<void, mail::DeliveryError> SessionMailSource::read(const MailReader& reader) {
  auto ctx = mail::engine_job_context(engine_);
  ctx.on_change = {};  // a read changes nothing
  auto body = [&](mail::MailState& state, store::Store& store,
                  const mail::StoreJobEnv& env) -> std::expected<bool, mail::DeliveryError> {
    MailRead r{state, &store, env.now, rules_.get(), awaited_};
    reader(r);
    return true;
  };
  auto result = mail::run_store_job_blocking(ctx, body);
  if (!result.outcome) return std::unexpected(std::move(result.outcome.error()));
  return {};
}

bool SessionCell::set(std::shared_ptr<api::SessionSlot> slot) {
  std::lock_guard lock(mutex_);
  if (slot_ != nullptr || slot == nullptr) return false;
  slot_ = std::move(slot);
  return true;
}

std::shared_ptr<api::SessionSlot> SessionCell::get() const {
  std::lock_guard lock(mutex_);
  return slot_;
}

Mail::Mail(std::shared_ptr<SessionCell> c)
    : cell(c != nullptr ? std::move(c) : std::make_shared<SessionCell>()),
      empty(std::make_shared<EmptyMailSource>()) {}

api::AppSessionHandle Mail::running() const {
  auto slot = cell->get();
  if (slot == nullptr) return nullptr;
  return api::slot_current(*slot);
}

std::shared_ptr<MailSource> Mail::current() const {
  auto app = running();
  if (app == nullptr || app->session == nullptr) return empty;
  return session_mail_source(*app->session);
}

std::shared_ptr<api::UndoLog> Mail::undo_log(const api::SessionHandle& session) {
  std::lock_guard lock(undo_mutex_);
  if (undo_log_ == nullptr || undo_session_.lock() != session) {
    undo_log_ = std::make_shared<api::UndoLog>();
    undo_session_ = session;
  }
  return undo_log_;
}

std::vector<ipc::AwaitedDeviceView> other_devices(const proto::DeviceList& list,
                                                  const proto::DeviceId& own) {
  std::vector<ipc::AwaitedDeviceView> out;
  for (const auto& d : list.devices) {
    if (d.device_id == own) continue;
    out.push_back({api::id_text(d.device_id), api::kind_view_text(d.kind),
                   api::platform_view_text(d.platform)});
  }
  return out;
}

std::shared_ptr<MailSource> session_mail_source(api::Session& session) {
  const auto& engine = api::session_engine(session);
  std::vector<ipc::AwaitedDeviceView> awaited;
  {
    std::lock_guard lock(session.device_list_mutex);
    awaited = other_devices(session.device_list, engine->own_device);
  }
  return std::make_shared<SessionMailSource>(engine, api::session_scan_rules(session),
                                             std::move(awaited));
}

std::shared_ptr<Mail> mail_state_new(std::shared_ptr<SessionCell> cell) {
  return std::make_shared<Mail>(std::move(cell));
}

}  // namespace vantrel::shell
