#include "vantrel/mail/delivery/senders.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>

#include "vantrel/mail/delivery/backoff.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/outbox_progress.hpp"
#include "vantrel/net/endpoint.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/time.hpp"

namespace vantrel::mail {
namespace {

using Outcome = std::expected<void, DeliveryError>;

// The sender's entry goes when its task ends without running to its end (an abort at shutdown).
void forget_sender(DeliveryEngine& engine, const std::string& peer) {
  std::lock_guard lock(engine.sender_mutex);
  engine.senders.erase(peer);
}

}  // namespace

std::optional<Instant> dial_hold_end(const DeliveryEngine& engine, const NodeKey& key,
                                     Instant now) {
  if (!engine.endpoint || !engine.endpoint->shared()) return std::nullopt;
  auto& shared = *engine.endpoint->shared();
  const auto end = net::dial_backoff_active(shared, key);
  if (!end) return std::nullopt;
  const proto::ClockDuration at = shared.clock ? shared.clock->elapsed() : proto::ClockDuration{};
  if (*end <= at) return now;
  std::uint64_t secs = end->secs - at.secs;
  std::int64_t nanos = static_cast<std::int64_t>(end->nanos) - at.nanos;
  if (nanos < 0) {
    --secs;
    nanos += 1'000'000'000;
  }
  return instant_after(now, Duration{secs, static_cast<std::uint32_t>(nanos)});
}

void set_send_pass(DeliveryEngine& engine, SendPass pass) {
  SendPass old;
  std::lock_guard lock(engine.send_pass_mutex);
  old = std::exchange(engine.send_pass, std::move(pass));
}

bool ensure_sender(const EngineHandle& engine, const std::string& peer) {
  {
    std::lock_guard lock(engine->sender_mutex);
    // A stopping engine starts no pass: its endpoint and store are about to close.
    if (engine->stopping.load(std::memory_order_acquire)) return false;
    if (const auto it = engine->senders.find(peer); it != engine->senders.end()) {
      it->second = true;
      return true;
    }
    const auto runtime = rt::Handle::current();
    if (!runtime) return false;
    engine->senders.emplace(peer, false);
    // Spawning under the lock keeps a request that arrives before the task starts attached to
    // this entry; the task takes the lock only after its first pass.
    runtime->spawn("sender", sender_task(engine, peer));
  }
  return true;
}

rt::awaitable<void> sender_task(EngineHandle engine, std::string peer) {
  for (;;) {
    SendPass pass;
    {
      std::lock_guard lock(engine->send_pass_mutex);
      pass = engine->send_pass;
    }
    Outcome outcome;
    if (pass) {
      try {
        auto run = pass(engine, peer);
        outcome = co_await std::move(run);
      } catch (const rt::TaskAborted&) {
        forget_sender(*engine, peer);
        throw;
      } catch (const std::exception& e) {
        VANTREL_EVENT(rt::log::Level::Warn, "vantrel::mail::delivery", "send_pass_failed",
                      {"error", std::string_view(e.what())});
        outcome = std::unexpected(DeliveryError::task_failed());
      }
    }
    peer_backoff_update(*engine, peer, outcome);
    {
      std::lock_guard lock(engine->sender_mutex);
      const auto it = engine->senders.find(peer);
      if (it != engine->senders.end() && it->second &&
          !engine->stopping.load(std::memory_order_acquire)) {
        it->second = false;
        continue;
      }
      if (it != engine->senders.end()) engine->senders.erase(it);
    }
    wake_delivery_loop(*engine);
    co_return;
  }
}

rt::awaitable<bool> senders_finished(EngineHandle engine, rt::Duration bound) {
  const rt::Instant until = rt::now() + bound;
  for (;;) {
    {
      std::lock_guard lock(engine->sender_mutex);
      if (engine->senders.empty()) co_return true;
    }
    if (rt::now() >= until) co_return false;
    co_await rt::sleep(std::chrono::milliseconds(5));
  }
}

std::uint64_t engine_random_u64(const DeliveryEngine& engine) noexcept {
  std::array<std::uint8_t, 8> bytes{};
  bool ok = false;
  if (engine.random) {
    ok = engine.random->fill(bytes);
  } else {
    ok = crypto::random_fill(bytes).has_value();
  }
  if (!ok) return 0;
  std::uint64_t r = 0;
  std::memcpy(&r, bytes.data(), sizeof r);
  return r;
}

void peer_backoff_update(DeliveryEngine& engine, const std::string& peer, const Outcome& outcome) {
  const SenderBackoff rule = sender_backoff_rule(outcome);
  const std::uint64_t random =
      std::holds_alternative<backoff_rule::Grow>(rule) ? engine_random_u64(engine) : 0;
  const Instant now = rt::now();
  const std::uint64_t unix_now = engine_now(engine);
  std::lock_guard lock(engine.backoff_mutex);
  apply_backoff_rule(engine.backoffs, peer, rule, now, unix_now, random, engine.config);
}

RetryEntry schedule_retry(DeliveryEngine& engine, const std::string& peer,
                          const proto::DeviceId& device,
                          const std::array<std::uint8_t, 32>& node_key) {
  const Instant now = rt::now();
  const std::optional<Instant> hold = dial_hold_end(engine, node_key, now);
  const std::uint64_t random = hold ? 0 : engine_random_u64(engine);
  RetryEntry entry;
  {
    std::lock_guard lock(engine.retry_mutex);
    entry = schedule_retry_entry(engine.retries, RetryKey{peer, device}, hold, now, random,
                                 engine.config);
  }
  wake_delivery_loop(engine);
  return entry;
}

bool retry_due(DeliveryEngine& engine, const std::string& peer, const proto::DeviceId& device) {
  const Instant now = rt::now();
  std::lock_guard lock(engine.retry_mutex);
  return retry_entry_due(engine.retries, RetryKey{peer, device}, now);
}

void drop_retry(DeliveryEngine& engine, const std::string& peer, const proto::DeviceId& device) {
  std::lock_guard lock(engine.retry_mutex);
  engine.retries.erase(RetryKey{peer, device});
}

void drop_peer_retries(DeliveryEngine& engine, const std::string& peer) {
  std::lock_guard lock(engine.retry_mutex);
  drop_peer_entries(engine.retries, peer);
}

void clear_other_device_entries(DeliveryEngine& engine, const std::string& peer,
                                const proto::DeviceId& device) {
  std::lock_guard lock(engine.retry_mutex);
  drop_other_devices(engine.retries, peer, device);
}

std::optional<RetryEntry> retry_entry(DeliveryEngine& engine, const std::string& peer,
                                      const proto::DeviceId& device) {
  std::lock_guard lock(engine.retry_mutex);
  const auto it = engine.retries.find(RetryKey{peer, device});
  if (it == engine.retries.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> start_due_senders(const EngineHandle& engine) {
  const Duration push{engine->config.exchange_timeout.secs > UINT64_MAX / 4
                          ? UINT64_MAX
                          : engine->config.exchange_timeout.secs * 4,
                      0};
  std::vector<std::string> due;
  {
    std::lock_guard lock(engine->backoff_mutex);
    due = take_due_backoffs(engine->backoffs, rt::now(), push);
  }
  std::vector<std::string> retries;
  {
    std::lock_guard lock(engine->retry_mutex);
    retries = hand_due_retries(engine->retries, rt::now());
  }
  due.insert(due.end(), retries.begin(), retries.end());
  for (const auto& peer : due) ensure_sender(engine, peer);
  return due;
}

std::optional<Instant> next_sender_deadline(DeliveryEngine& engine) {
  std::optional<Instant> retry;
  {
    std::lock_guard lock(engine.retry_mutex);
    retry = next_retry_deadline(engine.retries);
  }
  std::optional<Instant> backoff;
  {
    std::lock_guard lock(engine.backoff_mutex);
    backoff = next_backoff_deadline(engine.backoffs);
  }
  if (retry && backoff) return std::min(*retry, *backoff);
  return retry ? retry : backoff;
}

rt::awaitable<void> report_send_progress(EngineHandle engine, ItemId item, std::string peer,
                                         std::uint64_t sent, std::uint64_t total,
                                         std::uint8_t* last_reported) {
  const std::uint8_t percent = send_percentage(sent, total);
  if (last_reported != nullptr && *last_reported == percent) co_return;
  if (last_reported != nullptr) *last_reported = percent;
  auto body = [item, peer, percent](MailState& state, store::Store& store,
                                    const StoreJobEnv&) -> std::expected<bool, DeliveryError> {
    auto r = outbox_record_sending(state.outbox, store, item, peer, percent);
    if (!r) return std::unexpected(DeliveryError::mail(std::move(r.error())));
    return *r;
  };
  // The percent acknowledges nothing to a peer: its commit goes to disk with the next job's sync
  // (at the latest the receipt's) instead of waiting for one of its own.
  auto job = engine_job(engine, std::move(body), JobCommit{false, false});
  const auto changed = co_await std::move(job);
  if (!changed || !*changed) co_return;
  engine_event::Status status{peer, proto::RecipientDelivering{percent}, item};
  send_event(*engine, EngineEvent{std::move(status)});
}

// ---- rates -------------------------------------------------------------------------------------

std::expected<std::uint64_t, DeliveryError> check_send_rate(DeliveryEngine& engine) {
  const std::uint64_t now = engine_now(engine);
  SendAdmit admit;
  {
    std::lock_guard lock(engine.rate_mutex);
    admit = send_window_admit(engine.rate.window, now);
  }
  if (const auto* refused = std::get_if<send_admit::Refused>(&admit)) {
    send_event(engine, EngineEvent{engine_event::SendRateLimited{}});
    return std::unexpected(DeliveryError{delivery_error::NotBefore{refused->retry_at}});
  }
  return now;
}

void release_send(DeliveryEngine& engine, std::uint64_t time) {
  std::lock_guard lock(engine.rate_mutex);
  send_window_release(engine.rate.window, time);
}

SendWindowStatus send_window_status(DeliveryEngine& engine) {
  const std::uint64_t now = engine_now(engine);
  SendWindowStatus status;
  std::lock_guard lock(engine.rate_mutex);
  const auto times = send_window_times(engine.rate.window, now);
  status.limit = engine.rate.window.limit;
  status.sent = times.size() > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(times.size());
  if (times.size() >= status.limit) {
    status.limited = true;
    status.paused_until = send_window_retry_at(times, status.limit, now);
  }
  status.holds = peer_holds(engine.rate.holds, now);
  return status;
}

std::uint32_t set_send_limit(DeliveryEngine& engine, std::uint32_t n) {
  std::lock_guard lock(engine.rate_mutex);
  return limit_to_100(engine.rate.window, n);
}

std::uint64_t hold_peer_announced(DeliveryEngine& engine, const std::string& peer,
                                  std::uint32_t secs) {
  const std::uint64_t now = engine_now(engine);
  const std::uint64_t until = now + std::clamp<std::uint32_t>(secs, 1, 3'600);
  std::uint64_t held = until;
  {
    std::lock_guard lock(engine.rate_mutex);
    hold_peer(engine.rate.holds, peer, until);
    held = engine.rate.holds[peer];
  }
  send_event(engine, EngineEvent{engine_event::SendRateLimited{}});
  return held;
}

std::optional<std::uint64_t> peer_hold_at(DeliveryEngine& engine, const std::string& peer) {
  const std::uint64_t now = engine_now(engine);
  std::lock_guard lock(engine.rate_mutex);
  return peer_hold(engine.rate.holds, peer, now);
}

std::uint32_t received_last_hour_at(DeliveryEngine& engine, const std::string& address) {
  const std::uint64_t now = engine_now(engine);
  std::lock_guard lock(engine.rate_mutex);
  return received_last_hour(engine.rate.inbound.history, address, now);
}

void set_inbound_limits(DeliveryEngine& engine, InboundLimits limits) {
  std::lock_guard lock(engine.rate_mutex);
  engine.rate.inbound.limits = std::move(limits);
}

std::optional<std::uint32_t> check_inbound_limit(DeliveryEngine& engine,
                                                 const std::string& address) {
  const std::uint64_t now = engine_now(engine);
  std::lock_guard lock(engine.rate_mutex);
  return inbound_limit_check(engine.rate.inbound, address, now);
}

void record_inbound(DeliveryEngine& engine, const std::string& address) {
  const std::uint64_t now = engine_now(engine);
  std::lock_guard lock(engine.rate_mutex);
  inbound_limit_record(engine.rate.inbound, address, now);
}

bool card_change_allowed_at(DeliveryEngine& engine, const std::string& address) {
  const std::uint64_t now = engine_now(engine);
  std::lock_guard lock(engine.card_mutex);
  return card_change_allowed(engine.cards, address, now);
}

void record_card_change(DeliveryEngine& engine, const std::string& address) {
  const std::uint64_t now = engine_now(engine);
  std::lock_guard lock(engine.card_mutex);
  card_change_record(engine.cards, address, now);
}

}  // namespace vantrel::mail
