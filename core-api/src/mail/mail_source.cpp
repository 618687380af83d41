#include "vantrel/api/mail/mail_source.hpp"

#include <utility>

#include "vantrel/api/account/views.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/session/attachment_scans.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/scan/rules/rule_state.hpp"

namespace vantrel::api {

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

std::vector<ipc::AwaitedDeviceView> other_devices(const proto::DeviceList& list,
                                                  const proto::DeviceId& own) {
  std::vector<ipc::AwaitedDeviceView> out;
  for (const auto& d : list.devices) {
    if (d.device_id == own) continue;
    out.push_back({id_text(d.device_id), kind_view_text(d.kind), platform_view_text(d.platform)});
  }
  return out;
}

std::shared_ptr<MailSource> session_mail_source(Session& session) {
  const auto& engine = session_engine(session);
  std::vector<ipc::AwaitedDeviceView> awaited;
  {
    std::lock_guard lock(session.device_list_mutex);
    awaited = other_devices(session.device_list, engine->own_device);
  }
  return std::make_shared<SessionMailSource>(engine, session_scan_rules(session),
                                             std::move(awaited));
}

}  // namespace vantrel::api
