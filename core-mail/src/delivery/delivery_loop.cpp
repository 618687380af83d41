/*
 * Runs the engine's background work: retention, outbox expiry, starting senders and the archive
 * retry. Each turn of delivery_loop runs loop_step, which does what is due and returns the
 * earliest next deadline, then sleeps until that time, a wake, a stop or a presence event.
 * Presence events go to handle_connectivity_event before the next step. Work on mail state and
 * store is passed to engine_job, while retention rules and archive timing sit in engine.loop
 * behind their own mutexes.
 */
#include "vantrel/mail/delivery/delivery_loop.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "vantrel/mail/delivery/change_watch.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/peer_admission.hpp"
#include "vantrel/mail/delivery/requests_task.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/mail/delivery/status_task.hpp"
#include "vantrel/mail/store/outbox_edits.hpp"
#include "vantrel/net/presence.hpp"
#include "vantrel/runtime/select.hpp"

namespace vantrel::mail {
namespace {

using namespace std::chrono_literals;

// Unix seconds t as a monotonic instant: now + (max(t - unix_now, 0) + 1) s, saturating.
Instant instant_of_unix(Instant now, std::uint64_t unix_now, std::uint64_t t) {
  // A time already past counts as zero ahead, which avoids unsigned wrap-around. With unix_now =
  // 990, t = 1000 gives 11 seconds and t = 900 gives 1. The extra second keeps the wake from
  // falling just before the whole second t is reached.
  const std::uint64_t ahead = t > unix_now ? t - unix_now : 0;
  const std::uint64_t secs = ahead == std::numeric_limits<std::uint64_t>::max() ? ahead : ahead + 1;
  return instant_after(now, Duration{secs, 0});
}

// An empty t leaves best alone, so a source without a deadline never hides one that has it.
void keep_earliest(std::optional<Instant>& best, std::optional<Instant> t) {
  if (t && (!best || *t < *best)) best = t;
}

// The earliest time at which the outbox expiry has something to do.
std::optional<std::uint64_t> outbox_next_due(const OutboxMap& outbox) {
  std::optional<std::uint64_t> next;
  for (const auto& [id, entry] : outbox) {
    bool pending = false;
    const std::size_t n = entry.recipients.size();
    for (std::size_t i = 0; i < n && !pending; ++i) {
      const auto& status = entry.recipients[i].status;
      // A recipient counts while its status is one of the first two alternatives, or when it is
      // finished but its reach entry is not done. reaches may be shorter than recipients, hence
      // the bound check before indexing. One such recipient is enough for the entry's expires_at
      // to count.
      pending = status.index() < 2 ||
                (recipient_finished(status) && i < entry.reaches.size() && !entry.reaches[i].done);
    }
    if (pending && (!next || entry.record.expires_at < *next)) next = entry.record.expires_at;
  }
  return next;
}

// Without an endpoint this is an empty reach, so going online then announces no way to be reached.
PeerReach own_reach_of(const DeliveryEngine& engine) {
  return engine.endpoint ? own_reach_record(*engine.endpoint) : PeerReach{};
}

// Expires due recipients in a store job and then reports them. When the job fails or nothing was
// due, no event is sent and no change is signalled; the next loop step tries again.
rt::awaitable<void> outbox_expiry(EngineHandle engine) {
  const std::uint64_t now = engine_now(*engine);
  auto expired =
      co_await engine_job(engine,
                          [now](MailState& state, store::Store& store,
                                const StoreJobEnv&) -> JobResult<std::vector<ExpiredRecipients>> {
                            auto r = outbox_expire_due(state.outbox, store, now);
                            if (!r)
                              return std::unexpected(DeliveryError::mail(std::move(r.error())));
                            return std::move(*r);
                          });
  if (!expired || expired->empty()) co_return;
  // The per-recipient Status events come first because the Expired event then moves the address
  // list away.
  for (ExpiredRecipients& item : *expired) {
    for (const std::string& recipient : item.addresses) {
      send_event(*engine, EngineEvent{engine_event::Status{
                              recipient, proto::RecipientStatus{proto::RecipientExpired{}},
                              item.message_id}});
    }
    send_event(*engine,
               EngineEvent{engine_event::Expired{std::move(item.addresses), item.message_id}});
  }
  signal_change(*engine);
}

// A sender for each contact, not held, with work in the store (`pending_outbound_peers`).
rt::awaitable<void> start_senders_with_stored_work(EngineHandle engine) {
  auto peers =
      co_await engine_job(engine, [](MailState& state, store::Store& store, const StoreJobEnv&) {
        return pending_outbound_peers(state, store);
      });
  if (!peers) co_return;
  for (const std::string& address : *peers) {
    const auto entry = label_keyed_lookup(*engine->peer_tables, address);
    // Contacts missing from the peer tables, on hold or disabled get no sender, even if the store
    // has work for them.
    if (!entry || entry->on_hold || entry->disabled) continue;
    (void)ensure_sender(engine, address);
  }
}

}  // namespace

void set_retention_rules(DeliveryEngine& engine, RetentionPass rules) {
  // Declared before the lock so that it is destroyed after the unlock: the old rules' destructor
  // then never runs with the mutex held.
  RetentionPass old;
  std::lock_guard lock(engine.loop->retention_mutex);
  old = std::exchange(engine.loop->retention_rules, std::move(rules));
}

// Claims the retry as well as testing it: a true answer clears retry_at, so one deadline yields
// true once. Nothing is due while a copy is running.
bool archive_copy_due(DeliveryEngine& engine) {
  auto& l = *engine.loop;
  std::lock_guard lock(l.archive_mutex);
  if (!l.archive.retry_at || l.archive.running || *l.archive.retry_at > rt::now()) return false;
  l.archive.retry_at.reset();
  return true;
}

std::optional<Instant> archive_copy_deadline(DeliveryEngine& engine) {
  auto& l = *engine.loop;
  std::lock_guard lock(l.archive_mutex);
  // A running copy hides its deadline. archive_copy_due refuses to claim it then, so a past
  // deadline returned here would wake the loop again and again.
  if (l.archive.running) return std::nullopt;
  return l.archive.retry_at;
}

void set_archive_copy_retry(DeliveryEngine& engine, std::optional<Instant> at) {
  {
    // The inner scope releases the mutex before the loop is woken, so the woken loop does not have
    // to wait for it when it reads the new time.
    auto& l = *engine.loop;
    std::lock_guard lock(l.archive_mutex);
    l.archive.retry_at = at;
  }
  wake_delivery_loop(engine);
}

// Runs the sweep as a store job and then applies the removals through engine_apply. If that second
// part fails, an error is returned although the sweep itself has already run.
rt::awaitable<std::expected<RetentionSweepOutcome, DeliveryError>> retention_sweep(
    EngineHandle engine, bool force) {
  const std::uint64_t now = engine_now(*engine);
  RetentionPass rules;
  {
    std::lock_guard lock(engine->loop->retention_mutex);
    // Copied under the lock so the rules run without it, and set_retention_rules can replace them
    // while a sweep is in progress; that sweep keeps the rules it started with.
    rules = engine->loop->retention_rules;
  }
  if (!rules) rules = [](Mailbox&, std::uint64_t) { return RetentionPassOutcome{}; };
  auto body = [now, force, rules = std::move(rules)](
                  MailState& state, store::Store& store,
                  const StoreJobEnv&) -> JobResult<std::optional<RetentionSweepResult>> {
    auto r = mail::retention_sweep(state.mailbox, store, now, force, rules);
    if (!r) return std::unexpected(DeliveryError::mail(std::move(r.error())));
    return std::move(*r);
  };
  auto swept = co_await engine_job(engine, std::move(body));
  if (!swept) co_return std::unexpected(std::move(swept.error()));
  RetentionSweepOutcome out;
  // An empty result means that no sweep took place this time; the outcome then keeps its default
  // swept value and nothing is applied.
  if (!*swept) co_return out;
  out.swept = true;
  out.removed = (*swept)->commit.removed;
  out.stripped = (*swept)->commit.stripped;
  auto applied = co_await engine_apply(engine, out.removed, kRemovedBySweep);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  co_return out;
}

// Expires messages, then sweeps attachments, then looks for the next deadline. The deadline comes
// last so that messages expired by this pass no longer count.
JobResult<RetentionPassResult> retention_pass_job(MailState& state, store::Store& store,
                                                  std::uint64_t now) {
  RetentionPassResult out;
  auto expired = expire_messages(state.mailbox, store, now);
  if (!expired) return std::unexpected(DeliveryError::mail(std::move(expired.error())));
  out.removed = std::move(expired->removed);
  auto swept = attachment_sweep(state.mailbox, store, now);
  if (!swept) return std::unexpected(DeliveryError::mail(std::move(swept.error())));
  // A message whose time has come and that is still here is held: its deadline is no wake-up
  // (the loop would otherwise wake every second until the hold ends).
  out.next_deadline = next_expiry(state.mailbox, now);
  return out;
}

bool outbox_address_check_job(const MailState& state, const std::string& address) {
  return peer_has_outbox_work(state, address);
}

// One pass over the periodic work, returning when the next one is needed or nothing if no deadline
// is known. A failed part is noted and the rest still runs. ok may be null and is only ever set to
// false, so a caller that passes it sets it to true first.
rt::awaitable<std::optional<Instant>> loop_step(EngineHandle engine, bool force, bool* ok) {
  // 1. The daily sweep. Nothing waits for it: its failure is heard (logged once a day, counted)
  // and the next pass tries again.
  auto swept = co_await retention_sweep(engine, force);
  if (swept) {
    engine->heard.succeeded(HeardKind::DailySweep);
  } else {
    engine->heard.failed(HeardKind::DailySweep, swept.error(), engine_now(*engine));
    if (ok) *ok = false;
  }

  // 2. The retention pass.
  std::optional<std::uint64_t> retention_deadline;
  // One reading of the clock serves the whole pass, so the expiry and the failure reports carry
  // the same time.
  const std::uint64_t pass_now = engine_now(*engine);
  auto pass = co_await engine_job(
      engine, [pass_now](MailState& state, store::Store& store, const StoreJobEnv&) {
        return retention_pass_job(state, store, pass_now);
      });
  if (pass) {
    engine->heard.succeeded(HeardKind::RetentionPass);
    // Stays empty when the pass fails; the next wake then depends on the other deadlines or on the
    // idle limit.
    retention_deadline = pass->next_deadline;
    auto applied = co_await engine_apply(engine, std::move(pass->removed), kRemovedExpired);
    if (!applied) {
      engine->heard.failed(HeardKind::SearchIndex, applied.error(), pass_now);
      if (ok) *ok = false;
    }
  } else {
    engine->heard.failed(HeardKind::RetentionPass, pass.error(), pass_now);
    if (ok) *ok = false;
  }

  // 3. The outbox expiry.
  co_await outbox_expiry(engine);

  // 4 and 5. Due back-offs (pushed by 4 x the exchange time-out first) and due retries, each
  // peer's sender started once.
  start_due_senders(engine);
  // The first step also starts a sender for every contact the store holds work for: the
  // retries of a contact's other devices live in memory only, so after a restart the open
  // fan-out (and every queued receipt, request or card) waits for this.
  if (force) co_await start_senders_with_stored_work(engine);

  // 6. The archive copy.
  if (archive_copy_due(*engine)) archive_state_reset(*engine);

  // 7. The tables' deadlines.
  std::optional<Instant> next = next_sender_deadline(*engine);
  // Read after the archive step, which clears a deadline it claims, so that one does not cause an
  // immediate second wake.
  keep_earliest(next, archive_copy_deadline(*engine));

  // 8. The outbox's next due item.
  auto due = co_await engine_job(engine,
                                 [](MailState& state, store::Store&,
                                    const StoreJobEnv&) -> JobResult<std::optional<std::uint64_t>> {
                                   return outbox_next_due(state.outbox);
                                 });

  // 9. The earliest of them.
  const Instant now = rt::now();
  // Both clocks are read together, after the last co_await of the step. Readings taken before a
  // long job would shift the converted deadlines by the time it took.
  const std::uint64_t unix_now = engine_now(*engine);
  // If the outbox could not be read, its deadline is left out and the step still returns the
  // others.
  if (!due && ok) *ok = false;
  if (due && *due) keep_earliest(next, instant_of_unix(now, unix_now, **due));
  if (retention_deadline) keep_earliest(next, instant_of_unix(now, unix_now, *retention_deadline));
  co_return next;
}

// Applies one connectivity event. Online and offline change the shared status; a PeerSeen event
// updates what is known of that peer and may start a sender. Each mutex is held in a scope of its
// own, so none is held across a co_await.
rt::awaitable<void> handle_connectivity_event(EngineHandle engine, ConnectivityEvent event) {
  auto& s = connection_state(*engine);
  if (std::holds_alternative<connectivity::Online>(event.value)) {
    const std::uint64_t now = engine_now(*engine);
    {
      std::lock_guard lock(s.status_mutex);
      status_mark_online(s.status, now);
    }
    notify_status_changed(*engine);
    // Without a presence service there is nobody to announce to, and the status change above is
    // all that is needed.
    if (!engine->presence) co_return;
    const PeerReach reach = own_reach_of(*engine);
    net::PresenceCommand command{
        net::PresenceCommand::SetAnnounce{{reach.direct, reach.relay, reach.address_hint}}};
    // A wedged presence task must not stop the loop: it waits a bounded time for room.
    auto sent = co_await rt::with_timeout(
        net::presence_request(engine->presence->commands, std::move(command)),
        std::chrono::seconds(kPresenceRequestSecs));
    (void)sent;
    co_return;
  }
  if (std::holds_alternative<connectivity::Offline>(event.value) ||
      std::holds_alternative<connectivity::Disconnected>(event.value)) {
    {
      std::lock_guard lock(s.status_mutex);
      status_mark_offline(s.status);
    }
    notify_status_changed(*engine);
    co_return;
  }
  auto& seen = std::get<connectivity::PeerSeen>(event.value);
  // Handled before the address lookup, because it needs only the reach. The connection runs as a
  // task of its own so the loop does not wait for it; without a current runtime the event is
  // dropped.
  if (seen.kind == 2) {
    if (const auto runtime = rt::Handle::current()) {
      runtime->spawn("connection_task", connection_task(engine, std::move(seen.reach)));
    }
    co_return;
  }
  const auto address = address_of_digest(*engine->peer_tables, seen.id);
  // A digest that matches no known peer is ignored.
  if (!address) co_return;
  note_announced_reach(*engine, *address, seen.reach);
  publish_status_snapshot(engine, *address, seen.kind);
  // Retries were timed for a peer that could not be reached. Now that it has been seen they are
  // dropped, so the old waits do not delay the next attempt.
  drop_peer_retries(*engine, *address);
  clear_request_retries(*engine, *address);
  if (seen.kind == 1) {
    {
      std::lock_guard lock(engine->backoff_mutex);
      // For this kind the back-off goes too, and a sender is started without asking whether work
      // is waiting.
      engine->backoffs.erase(*address);
    }
    ensure_sender(engine, *address);
    co_return;
  }
  std::string peer = *address;
  auto check = [peer](MailState& state, store::Store&, const StoreJobEnv&) -> JobResult<bool> {
    return outbox_address_check_job(state, peer);
  };
  // For the remaining kinds a sender starts only if the outbox has work for this peer. A failed
  // check counts as no work.
  auto waiting = co_await engine_job(engine, std::move(check));
  if (waiting && *waiting) ensure_sender(engine, *address);
}

// Runs until stopping is set or loop_stop fires. events may be empty from the start, in which case
// the loop lives on wakes and deadlines alone.
rt::awaitable<void> delivery_loop(EngineHandle engine,
                                  std::optional<rt::Receiver<net::PresenceEvent>> events) {
  // True for the first step only: it forces the retention sweep and starts senders for work left
  // in the store.
  bool force = true;
  while (!engine->stopping.load(std::memory_order_acquire)) {
    const std::optional<Instant> next = co_await loop_step(engine, force);
    force = false;
    // Checked again because a step can take long, and a stop requested meanwhile should not wait
    // for the sleep below.
    if (engine->stopping.load(std::memory_order_acquire)) break;
    const Instant now = rt::now();
    // A deadline already past becomes now, so the sleep ends at once. With no deadline the loop
    // still wakes after kLoopIdleSecs.
    const Instant deadline =
        next ? std::max(*next, now) : instant_after(now, Duration{kLoopIdleSecs, 0});
    std::optional<net::PresenceEvent> event;
    bool closed = false;
    if (events) {
      auto r = co_await rt::select(engine->loop_stop.notified(), engine->loop_wake.notified(),
                                   rt::sleep_until(deadline), events->recv());
      if (r.index == 0) break;
      // An event taken by a losing branch is handled all the same.
      if (auto& got = r.template get<3>()) {
        if (*got) {
          event = std::move(**got);
        } else {
          closed = true;
        }
      }
    } else {
      auto r = co_await rt::select(engine->loop_stop.notified(), engine->loop_wake.notified(),
                                   rt::sleep_until(deadline));
      if (r.index == 0) break;
    }
    // A closed channel would make recv finish immediately each time and turn the loop into a busy
    // spin, so it is dropped and later turns select without it.
    if (closed) events.reset();
    // Handled before the next step, so the deadlines that step computes already reflect the
    // changed retries and back-offs.
    if (event) co_await handle_connectivity_event(engine, connectivity_event_of(*event));
  }
}

}  // namespace vantrel::mail
