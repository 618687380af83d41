#include "vantrel/api/keys/contact_keys_check.hpp"

#include "vantrel/api/contacts/contacts_ops.hpp"
#include "vantrel/api/records/record_jobs.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/select.hpp"
#include "vantrel/runtime/time.hpp"

namespace vantrel::api {

namespace {

using proto::ErrorKind;

std::uint64_t seconds_since(std::uint64_t now, std::uint64_t then) noexcept {
  return now > then ? now - then : 0;
}

bool names_anyone(const KtAuditOutcome& o) noexcept {
  return !o.checked.empty() || !o.changed.empty() || !o.replaced.empty() || !o.removed.empty();
}

// A job that changed the store tells the engine's listeners, whatever it answered.
template <class T>
void signal_if_changed(const mail::EngineHandle& engine, const mail::StoreJobResult<T>& job) {
  if (!job.changed) return;
  mail::signal_change(*engine);
  mail::send_event(*engine, mail::EngineEvent{mail::engine_event::Changed{}});
}

}  // namespace

KeyChange key_change_of(const KtAuditOutcome& outcome) {
  return KeyChange{outcome.checked, outcome.changed, outcome.replaced, outcome.removed,
                   outcome.failures};
}

rt::awaitable<KindResult<KtAuditOutcome>> check_contact_keys(Session& session) {
  using Result = KindResult<KtAuditOutcome>;
  const std::shared_ptr<SessionWatchState> watch = session.watch;
  if (!watch || !watch->directory || !session.engine) co_return Result(KtAuditOutcome{});
  WatchDirectory& dir = *watch->directory;
  auto held = co_await dir.lock.lock();
  const std::uint64_t now = session_now_secs(session);
  dir.last_check.store(now);

  net::DirectoryClient client = dir.client->get();
  std::shared_ptr<net::KtVerifier> verifier = client.verifier();
  if (!verifier) co_return Result(KtAuditOutcome{});

  const mail::EngineHandle& engine = session.engine->engine();
  auto loaded = co_await records::key_maintenance_load_job(mail::engine_job_context(engine));
  signal_if_changed(engine, loaded);
  if (!loaded.outcome)
    co_return Result(std::unexpected(session_error_kind(loaded.outcome.error())));
  proto::KeyMaintenance record = std::move(*loaded.outcome);

  std::vector<proto::UserAddress> contacts = co_await audit_contact_list(engine);
  KtAuditOutcome outcome;
  // The audit writes the position and the outcome as it goes: when the limit ends it, what it
  // had done stays and is saved.
  auto timed =
      co_await rt::with_timeout(kt_audit(engine, std::move(client), verifier, std::move(contacts),
                                         record.kt_audit_position, outcome),
                                kKtAuditLimit);
  KindResult<void> audited =
      timed ? std::move(*timed) : KindResult<void>(std::unexpected(ErrorKind::ServerUnreachable));
  if (audited) record.last_audit_at = now;

  auto saved = co_await records::key_maintenance_save_job(mail::engine_job_context(engine), record,
                                                          verifier);
  signal_if_changed(engine, saved);

  VANTREL_EVENT(rt::log::Level::Info, kKeysLogTarget, "contact_keys_checked",
                rt::log::Field("ok", audited.has_value()),
                rt::log::Field("updated", static_cast<std::uint64_t>(outcome.checked.size())),
                rt::log::Field("key_changes", static_cast<std::uint64_t>(outcome.replaced.size())),
                rt::log::Field("deleted", static_cast<std::uint64_t>(outcome.removed.size())),
                rt::log::Field("rejected", outcome.failures));
  if (names_anyone(outcome)) {
    // The audit saved the key book itself; the engine's peer tables (the devices a message is
    // sent to) and the presence watch list follow it before the check answers.
    if (session.contacts_state) co_await refresh_contact_tables(session.contacts_state);
    (void)dir.key_changes.send(key_change_of(outcome));
  }
  held.unlock();

  if (!audited) co_return Result(std::unexpected(audited.error()));
  if (!saved.outcome) co_return Result(std::unexpected(session_error_kind(saved.outcome.error())));
  co_return Result(std::move(outcome));
}

rt::awaitable<void> maybe_check_contact_keys(Session& session) {
  const std::shared_ptr<SessionWatchState> watch = session.watch;
  if (!watch || !watch->directory || !session.engine) co_return;
  const std::uint64_t now = session_now_secs(session);
  if (seconds_since(now, watch->directory->last_check.load()) < kContactKeysAttemptSpacing) {
    co_return;
  }
  auto loaded = co_await records::key_maintenance_load_job(
      mail::engine_job_context(session.engine->engine()));
  signal_if_changed(session.engine->engine(), loaded);
  const std::uint64_t last_audit = loaded.outcome ? loaded.outcome->last_audit_at : 0;
  if (seconds_since(now, last_audit) < kContactKeysAuditSpacing) co_return;
  auto checked = co_await check_contact_keys(session);
  if (!checked) {
    VANTREL_EVENT(rt::log::Level::Info, kKeysLogTarget, "contact_keys_check_failed",
                  rt::log::code(checked.error()));
  }
}

rt::awaitable<void> contact_keys_check_task(std::weak_ptr<Session> session,
                                            std::chrono::seconds interval,
                                            std::shared_ptr<rt::Notify> activity) {
  for (;;) {
    {
      std::shared_ptr<Session> held = session.lock();
      if (!held) co_return;
      auto checked = co_await check_contact_keys(*held);
      if (!checked) {
        VANTREL_EVENT(rt::log::Level::Info, kKeysLogTarget, "contact_keys_check_failed",
                      rt::log::code(checked.error()));
      }
    }
    // The session is not held while the task waits.
    if (activity) {
      (void)co_await rt::with_timeout(activity->notified(), interval);
    } else {
      co_await rt::sleep(interval);
    }
  }
}

void spawn_contact_keys_check_task(const SessionHandle& session) {
  const std::shared_ptr<SessionWatchState>& watch = session->watch;
  if (!watch || !watch->directory || !watch->check_interval) return;
  register_session_task(
      *session, session->runtime.spawn(
                    "contact_keys_check",
                    contact_keys_check_task(session, *watch->check_interval, watch->activity)));
}

}  // namespace vantrel::api
