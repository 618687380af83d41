/*
 * Pushes the user's profile and preferences into the running session and its mail engine. Each
 * apply function reads the current settings afresh and returns quietly when the session or
 * settings are absent, so it can be called at bring-up and again after a change. Failures do not
 * reach the caller as a result; a failed purge job is logged.
 */
#include "vantrel/api/app/session_prefs.hpp"

#include <tuple>
#include <utility>

#include "vantrel/api/own_state/own_records.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/mail/delivery/status_task.hpp"
#include "vantrel/mail/mailbox/retention_rules.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api {

namespace {

constexpr std::string_view kPrefsLogTarget = "vantrel::api::app::session";

}  // namespace

rt::awaitable<void> copy_profile_to_account(AppSession& app) {
  if (!app.session) co_return;
  // The name and avatar come from one snapshot, so they belong to the same record.
  proto::IdentityRecord record = own_state::identity_record_snapshot(*app.session);
  auto held = co_await with_app_session(app);
  if (!held) co_return;
  set_profile_pair(***held, ProfilePair{std::move(record.display_name), std::move(record.avatar)});
}

rt::awaitable<void> apply_online_status_setting(AppSession& app) {
  if (!app.session || !app.settings) co_return;
  co_await mail::publish_status(session_engine(*app.session), app.settings->presence_flag());
}

mail::StoreJobBody<bool> spam_purge_job(bool on, std::uint64_t days) {
  return [on, days](mail::MailState& state, store::Store&,
                    const mail::StoreJobEnv&) -> std::expected<bool, mail::DeliveryError> {
    // The rules are edited on a copy and compared, so the job can report false when the mailbox
    // already has them.
    mail::RetentionState next = state.mailbox.retention;
    mail::set_spam_purge(next, on, days);
    if (next == state.mailbox.retention) return false;
    state.mailbox.retention = std::move(next);
    return true;
  };
}

mail::InboundLimits receive_limits_of(const proto::SafetyPrefs& safety) {
  // Mode 1 limits; mode 0 takes everything (no default set, or a contact marked unlimited).
  const auto choice = [](const std::optional<std::uint32_t>& limit) {
    // A limit of 20 becomes {1, 20} and an empty one {0, 0}. A stored limit of 0 becomes {1, 0},
    // which stays distinct from having no limit.
    return limit ? std::pair<std::uint32_t, std::uint32_t>{1, *limit}
                 : std::pair<std::uint32_t, std::uint32_t>{0, 0};
  };
  mail::InboundLimits limits;
  std::tie(limits.default_mode, limits.default_limit) = choice(safety.receive_default);
  for (const auto& [address, limit] : safety.custom_limits) {
    limits.overrides.emplace(address, choice(limit));
  }
  return limits;
}

rt::awaitable<void> apply_spam_settings(AppSession& app) {
  if (!app.session || !app.settings) co_return;
  const proto::SafetyPrefs safety = app.settings->current().sections.safety;
  const mail::EngineHandle& engine = session_engine(*app.session);
  // The limits and the filter are set before the purge job is awaited, so they stay in force if
  // that job fails.
  mail::set_inbound_limits(*engine, receive_limits_of(safety));
  set_spam_filter(*app.session, safety.spam_filter);
  const bool on = safety.spam_purge_days.has_value();
  // The 0 only fills the argument when the purge is off; on carries the decision separately.
  const std::uint64_t days = on ? *safety.spam_purge_days : 0;
  auto changed = co_await mail::engine_job(engine, spam_purge_job(on, days));
  if (!changed) {
    VANTREL_EVENT(rt::log::Level::Warn, kPrefsLogTarget, "spam_purge_not_set",
                  rt::log::code(session_error_kind(changed.error())));
    co_return;
  }
  // The loop is woken only when the stored rules really changed, so reapplying the same settings
  // does not disturb it.
  if (*changed) mail::wake_delivery_loop(*engine);
}

}  // namespace vantrel::api
