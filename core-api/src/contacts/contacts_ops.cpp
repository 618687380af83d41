#include "vantrel/api/contacts/contacts_ops.hpp"
#include "vantrel/api/contacts/contacts_saved.hpp"

#include <set>
#include <utility>
#include <vector>

#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/mail/delivery/contact_keys.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/engine_peers.hpp"
#include "vantrel/mail/delivery/org_policy.hpp"
#include "vantrel/mail/delivery/peer_tables.hpp"
#include "vantrel/mail/delivery/status_task.hpp"
#include "vantrel/net/presence.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api {

std::uint64_t ContactsOps::save_hook(const mail::ContactsState&) const {
  ContactsState& s = *state_;
  std::uint64_t before = s.runs.load();
  std::uint64_t run = 0;
  do {
    run = before == UINT64_MAX ? before : before + 1;
  } while (!s.runs.compare_exchange_weak(before, run));
  if (!s.runtime) return run;
  auto task = s.runtime->spawn("contacts_persist_task", contacts_persist_task(state_, run));
  std::lock_guard lock(s.run_mutex);
  std::erase_if(s.run_tasks, [](const rt::TaskHandle<void>& t) { return t.is_finished(); });
  s.run_tasks.push_back(std::move(task));
  return run;
}

std::optional<std::uint8_t> ContactsOps::request_state_of(const std::string& address) const {
  return api::request_state_of(*state_, address);
}

ContactsOps contacts_ops_of(const Session& session) { return ContactsOps(session.contacts_state); }

namespace {

// The peer tables from the key book and the lists, then the presence watch list.
rt::awaitable<void> follow_book(mail::EngineHandle engine) {
  (void)co_await mail::refresh_contact_directory(engine);
  if (engine->presence) {
    auto commands = engine->presence->commands;
    (void)co_await net::presence_set_watch_list(std::move(commands),
                                                mail::presence_watch_peers(*engine->peer_tables));
  }
}

// Aborts the task when the scope ends before it did (the run itself was aborted).
class AbortUnfinished {
 public:
  explicit AbortUnfinished(const rt::TaskHandle<void>& task) : task_(task) {}
  AbortUnfinished(const AbortUnfinished&) = delete;
  AbortUnfinished& operator=(const AbortUnfinished&) = delete;
  ~AbortUnfinished() {
    if (task_.valid() && !task_.is_finished()) task_.abort();
  }

 private:
  const rt::TaskHandle<void>& task_;
};

}  // namespace

rt::awaitable<void> refresh_contact_tables(std::shared_ptr<ContactsState> state) {
  auto done = co_await state->work.lock();
  const mail::EngineHandle engine = state->engine.lock();
  if (engine && engine->contacts) co_await follow_book(engine);
}

namespace {

// The book's save, answered as an error kind.
KindResult<void> save_kind(const mail::StoreJobResult<std::vector<std::string>>& saved) {
  if (saved.outcome) return {};
  return std::unexpected(session_error_kind(saved.outcome.error()));
}

// Run `run`'s steps with the work lock held (`done` its value); answers the book's save.
rt::awaitable<KindResult<void>> persist_book(std::shared_ptr<ContactsState> state,
                                             std::uint64_t& done, std::uint64_t run) {
  const mail::EngineHandle engine = state->engine.lock();
  if (!engine || !engine->contacts) {
    done = run;
    co_return KindResult<void>{};
  }
  // 2, 3. The peer tables and the presence watch list, beside 4, 5: the keep set and the book's
  // save (the job's listener signals a change). Both read the book under its read locks and
  // neither needs the other, so the run takes the longer of the two instead of their sum; the
  // recipients' step needs the rebuilt tables, so the run waits for both first.
  const rt::TaskHandle<void> follow = rt::spawn("contacts_follow_book", follow_book(engine));
  const AbortUnfinished follow_guard{follow};
  auto saved = co_await mail::save_contacts_from_key_book(engine);
  (void)co_await follow.join();
  // 6. The open recipients, settled against the devices the peer tables record (none: an empty
  // list, which completes nothing).
  const KindResult<void> stored = save_kind(saved);
  if (stored) {
    for (const std::string& recipient : *saved.outcome) {
      (void)co_await mail::settle_peer_deliveries(engine, recipient);
    }
  } else {
    VANTREL_EVENT(rt::log::Level::Warn, kContactsTarget, "contacts_not_saved",
                  rt::log::code(stored.error()));
  }
  // 7.
  mail::signal_change(*engine);
  if (engine->presence) co_await mail::status_presence_update(engine);
  mail::notify_status_changed(*engine);
  // 9. The archive notices: a contact added while the account is archived is told so, like
  // every contact the policy step told; a failure here waits for the next run or policy step.
  (void)co_await mail::archive_sync_job(engine);
  // 11.
  done = run;
  co_return stored;
}

}  // namespace

rt::awaitable<void> contacts_persist_task(std::shared_ptr<ContactsState> state, std::uint64_t run) {
  // 1. The work lock; a newer run that finished first has saved this run's book too.
  auto done = co_await state->work.lock();
  if (*done >= run) co_return;
  (void)co_await persist_book(state, *done, run);
}

rt::awaitable<KindResult<void>> contacts_saved(std::shared_ptr<ContactsState> state,
                                               std::uint64_t run) {
  auto done = co_await state->work.lock();
  if (*done < run) co_return co_await persist_book(state, *done, run);
  const mail::EngineHandle engine = state->engine.lock();
  if (!engine || !engine->contacts) co_return KindResult<void>{};
  co_return save_kind(co_await mail::save_contacts_from_key_book(engine));
}

std::vector<rt::TaskHandle<void>> take_contact_runs(ContactsState& state) {
  std::lock_guard lock(state.run_mutex);
  std::vector<rt::TaskHandle<void>> runs = std::move(state.run_tasks);
  state.run_tasks.clear();
  return runs;
}

void wait_contact_runs_blocking(ContactsState& state) {
  for (const auto& t : take_contact_runs(state)) (void)t.join_blocking();
}

rt::awaitable<void> finish_contact_runs(ContactsState& state) {
  auto done = co_await state.work.lock();
  const std::uint64_t hooked = state.runs.load();
  if (hooked > *done) {
    if (const mail::EngineHandle engine = state.engine.lock(); engine && engine->contacts) {
      auto saved = co_await mail::save_contacts_from_key_book(engine);
      if (!saved.outcome) {
        VANTREL_EVENT(rt::log::Level::Warn, kContactsTarget, "contacts_not_saved");
      }
    }
    *done = hooked;
  }
  const std::vector<rt::TaskHandle<void>> runs = take_contact_runs(state);
  for (const auto& t : runs) t.abort();
  done.unlock();
  for (const auto& t : runs) {
    try {
      (void)co_await t.join();
    } catch (const rt::TaskAborted&) {
      throw;
    } catch (...) {
    }
  }
}

}  // namespace vantrel::api
