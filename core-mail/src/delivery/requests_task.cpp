/*
 * Delivers queued contact frames and acceptances until they arrive or expire. `requests_task`
 * repeats a pass that lists the items from the store, removes expired ones, runs a delivery task
 * for each item that is due, and waits for them all. It then sleeps until the next retry or
 * expiry, or until it is woken. The queue lives in the store, while the backoff sits in
 * `requests_state` behind `retry_mutex`; an item without a retry entry is due at once. The mutex
 * is not held across a co_await.
 */
#include "vantrel/mail/delivery/requests_task.hpp"

#include <algorithm>
#include <utility>

#include "vantrel/mail/delivery/backoff.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/frame_io.hpp"
#include "vantrel/mail/delivery/peer_admission.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/mail/delivery/sender_tables.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/net/endpoint.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/select.hpp"

namespace vantrel::mail {

namespace {

// A mail error that merely wraps a store error is unwrapped, so callers see it as a storage
// failure like one from any other job.
DeliveryError requests_store_error(MailStoreError e) {
  if (e.kind == MailStoreError::Kind::Store) return DeliveryError::storage(std::move(e.store));
  return DeliveryError::mail(std::move(e));
}

template <class T>
std::expected<T, DeliveryError> requests_job_result(MailResult<T> r) {
  if (!r) return std::unexpected(requests_store_error(std::move(r.error())));
  return std::move(*r);
}

// The lambda's return type is spelled out because a plain one would return a copy, and the
// reference handed on would dangle.
const NodeKey& item_key(const PendingContactItem& item) noexcept {
  return std::visit([](const auto& r) -> const NodeKey& { return r.peer_key; }, item.record);
}

// `item` is a reference held across suspension, so the caller must keep it alive until the
// exchange ends. The connection is taken over.
rt::awaitable<std::expected<void, DeliveryError>> exchange_item(EngineHandle engine,
                                                                net::Connection connection,
                                                                const PendingContactItem& item) {
  if (const auto* frame = std::get_if<proto::PendingContactFrame>(&item.record)) {
    co_return co_await exchange_contact_frame(std::move(engine), std::move(connection),
                                              frame->payload.view());
  }
  co_return co_await exchange_acceptance(std::move(engine), std::move(connection),
                                         std::get<proto::PendingAcceptance>(item.record).card);
}

// A contact frame as a one-frame request on a bare connection: delivered when the peer closes
// with code 4.
rt::awaitable<bool> deliver_bare_request(EngineHandle engine, const net::PeerAddr& target,
                                         proto::ByteView payload) {
  // A missing endpoint, a failed dial, a timeout or an unexpected close all give false, so the
  // caller can go on with a full connection.
  if (!engine->endpoint) co_return false;
  // Both steps are bounded on the runtime's time (the engine's exchange deadline each), as the
  // frame exchanges are, so the transport gets no deadline of its own.
  const auto window = to_chrono(engine->config.exchange_timeout);
  auto dial = net::connect_peer(*engine->endpoint, target);
  // Starts out as an error only because the type needs a value; both branches below overwrite it.
  net::NetResult<net::quic::Connection> bare = std::unexpected(net::NetError{});
  // Without a window, when the configured timeout has no chrono equivalent, both steps are awaited
  // with no time limit.
  if (window) {
    auto r = co_await rt::with_timeout(std::move(dial), *window);
    if (!r) co_return false;
    bare = std::move(*r);
  } else {
    bare = co_await std::move(dial);
  }
  if (!bare) co_return false;
  auto closing =
      net::await_peer_close(*bare, proto::Bytes(payload.begin(), payload.end()), std::nullopt);
  if (!window) co_return (co_await std::move(closing)).has_value();
  auto closed = co_await rt::with_timeout(std::move(closing), *window);
  if (!closed) {
    // After a timeout the peer hasn't closed, so this side does, rather than leaving the
    // connection open.
    bare->close(0);
    co_return false;
  }
  // The outer layer says the wait ended in time, the inner one whether the peer closed as
  // expected.
  co_return closed->has_value();
}

// Reaches the item's device and runs its exchange.
rt::awaitable<std::expected<void, DeliveryError>> reach_contact_item(
    EngineHandle engine, const PendingContactItem& item) {
  // Tries an open connection first, then each known address in turn, and stops at the first
  // success. Otherwise the error of the last attempt is returned.
  const NodeKey key = item_key(item);
  const auto* frame = std::get_if<proto::PendingContactFrame>(&item.record);
  // Checked before anything is dialled, since no address could make a frame that is too long
  // acceptable.
  if (frame != nullptr && frame->payload.size() > kContactFrameMaxLen) {
    co_return std::unexpected(DeliveryError{
        delivery_error::Codec{proto::LengthError{frame->payload.size(), kContactFrameMaxLen}}});
  }
  std::optional<DeliveryError> last;
  // A failure here is not final: the connection may be dead without the engine having noticed, so
  // the addresses are still dialled.
  if (auto live = live_connection_for(*engine, {key})) {
    auto r = co_await exchange_item(engine, std::move(*live), item);
    if (r) co_return r;
    last = std::move(r.error());
  }
  const auto targets = dial_targets_for_contact(*engine, std::string(item_peer(item)), key);
  for (const PeerReach& reach : targets) {
    const net::PeerAddr target = dial_target_for(key, reach);
    // Only frames can go as a bare request; acceptances skip it. If it fails, the same address is
    // tried again with a full connection.
    if (frame != nullptr && co_await deliver_bare_request(engine, target, frame->payload.view())) {
      co_return std::expected<void, DeliveryError>{};
    }
    auto connection = co_await open_connection_timed(engine, target);
    if (!connection) {
      last = delivery_error_from(connection.error());
      continue;
    }
    // Must come before the exchange, which takes the connection over.
    register_connection(engine, *connection);
    auto r = co_await exchange_item(engine, std::move(*connection), item);
    if (r) co_return r;
    last = std::move(r.error());
  }
  // Still empty only if there was neither a live connection nor an address to dial.
  if (!last) last = DeliveryError{delivery_error::NoDevice{}};
  co_return std::unexpected(std::move(*last));
}

}  // namespace

RequestsState& requests_state(DeliveryEngine& engine) { return *engine.requests; }

void wake_requests_task(DeliveryEngine& engine) { engine.requests->wake.notify_one(); }

// Forgets the backoff for one address, for instance with two failed items both due in an hour:
// without their entries the next pass tries both at once. The task is woken only if something was
// removed.
void clear_request_retries(DeliveryEngine& engine, std::string_view address) {
  auto& s = requests_state(engine);
  std::size_t removed = 0;
  {
    std::lock_guard lock(s.retry_mutex);
    removed = std::erase_if(s.retries, [&](const auto& e) { return e.second.peer == address; });
  }
  if (removed > 0) s.wake.notify_one();
}

// Returns a copy, because a reference into the map could go stale as soon as the lock is released.
std::optional<RequestRetry> request_retry(DeliveryEngine& engine, const store::RowId& row_id) {
  auto& s = requests_state(engine);
  std::lock_guard lock(s.retry_mutex);
  const auto it = s.retries.find(row_id);
  if (it == s.retries.end()) return std::nullopt;
  return it->second;
}

// The view borrows from `item`. Callers that move the item afterwards copy it into a string first.
std::string_view item_peer(const PendingContactItem& item) noexcept {
  return std::visit([](const auto& r) { return r.user_id.view(); }, item.record);
}

const proto::Id16& item_exchange_id(const PendingContactItem& item) noexcept {
  return std::visit([](const auto& r) -> const proto::Id16& { return r.exchange_id; }, item.record);
}

std::uint64_t item_expires_at(const PendingContactItem& item) noexcept {
  return std::visit([](const auto& r) { return r.expires_at; }, item.record);
}

// Frames come first, then acceptances. If either kind can't be loaded, the whole call fails rather
// than returning half a queue.
MailResult<std::vector<PendingContactItem>> list_pending_contact_items(store::Store& store) {
  auto frames = load_pending_contact_frames(store);
  if (!frames) return std::unexpected(std::move(frames.error()));
  auto acceptances = load_pending_acceptances(store);
  if (!acceptances) return std::unexpected(std::move(acceptances.error()));
  std::vector<PendingContactItem> items;
  items.reserve(frames->size() + acceptances->size());
  for (auto& [row_id, frame] : *frames) items.push_back({row_id, std::move(frame)});
  for (auto& [row_id, acceptance] : *acceptances) items.push_back({row_id, std::move(acceptance)});
  return items;
}

// Gives true only if a row was really removed. The item may have been dropped by another job while
// it was being delivered, and callers send their event only on true.
rt::awaitable<std::expected<bool, DeliveryError>> complete_contact_item_job(
    EngineHandle engine, PendingContactItem item) {
  auto body = [item = std::move(item)](MailState&, store::Store& store,
                                       const StoreJobEnv&) -> std::expected<bool, DeliveryError> {
    return requests_job_result(remove_pending_contact_frame(store, item.row_id, item.record));
  };
  co_return co_await engine_job(std::move(engine), std::move(body));
}

// Removes the queued frames for one address and returns the exchange ids of those really removed.
// Acceptances for the same address stay queued.
rt::awaitable<std::expected<std::vector<proto::Id16>, DeliveryError>> drop_queued_contact_frames(
    EngineHandle engine, std::string address) {
  auto body = [address = std::move(address)](
                  MailState&, store::Store& store,
                  const StoreJobEnv&) -> std::expected<std::vector<proto::Id16>, DeliveryError> {
    auto frames = load_pending_contact_frames(store);
    if (!frames) return std::unexpected(requests_store_error(std::move(frames.error())));
    std::vector<proto::Id16> dropped;
    for (const auto& [row_id, frame] : *frames) {
      if (frame.user_id.view() != address) continue;
      auto removed = remove_pending_contact_frame(store, row_id, frame);
      if (!removed) return std::unexpected(requests_store_error(std::move(removed.error())));
      if (*removed) dropped.push_back(frame.exchange_id);
    }
    return dropped;
  };
  co_return co_await engine_job(std::move(engine), std::move(body));
}

rt::awaitable<std::expected<void, DeliveryError>> exchange_contact_frame(EngineHandle engine,
                                                                         net::Connection connection,
                                                                         proto::ByteView payload) {
  // `reach_contact_item` tests the same limit, but this function can also be called on its own.
  if (payload.size() > kContactFrameMaxLen) {
    co_return std::unexpected(DeliveryError{
        delivery_error::Codec{proto::LengthError{payload.size(), kContactFrameMaxLen}}});
  }
  // `payload` is only a view, so the frame gets its own copy of the bytes, which `from` checks
  // against the type's limit.
  auto bytes = proto::RequestPayloadBytes::from(proto::Bytes(payload.begin(), payload.end()));
  if (!bytes) co_return std::unexpected(DeliveryError{delivery_error::Codec{bytes.error()}});
  proto::DeliveryFrame frame{proto::DeliveryFrame::RequestPayload{std::move(*bytes)}};
  co_return co_await send_acknowledged(std::move(engine), std::move(connection), std::move(frame));
}

rt::awaitable<std::expected<void, DeliveryError>> exchange_acceptance(EngineHandle engine,
                                                                      net::Connection connection,
                                                                      proto::ContactCard card) {
  proto::DeliveryFrame frame{proto::DeliveryFrame::RequestCard{std::move(card)}};
  co_return co_await send_acknowledged(std::move(engine), std::move(connection), std::move(frame));
}

// The item is passed by value: it then lives in this coroutine's frame for the whole delivery,
// although the pass that spawned it has moved on.
rt::awaitable<void> deliver_contact_item(EngineHandle engine, PendingContactItem item) {
  auto outcome = co_await reach_contact_item(engine, item);
  auto& s = requests_state(*engine);
  if (!outcome) {
    VANTREL_EVENT(
        rt::log::Level::Debug, "vantrel::mail::requests", "contact_item_unreached",
        rt::log::code(delivery_error_kind(outcome.error())),
        rt::log::Field("targets", dial_targets_for_contact(*engine, std::string(item_peer(item)),
                                                           item_key(item))
                                      .size()));
    std::lock_guard lock(s.retry_mutex);
    // Looked up only now, after the attempt. If `clear_request_retries` ran meanwhile, the count
    // starts again from 0.
    const auto it = s.retries.find(item.row_id);
    const std::uint32_t attempts = it == s.retries.end() ? 0 : it->second.attempts;
    // The delay is worked out from the failures before this one: the first failure passes 0 and
    // stores 1, the second passes 1 and stores 2. The random number spreads retries that would
    // otherwise coincide.
    const Duration delay = jittered_backoff(attempts, engine->config.retry_base,
                                            engine->config.retry_cap, engine_random_u64(*engine));
    // The count stops at UINT32_MAX, as wrapping to 0 would bring back the shortest delay.
    s.retries.insert_or_assign(
        item.row_id, RequestRetry{std::string(item_peer(item)), instant_after(rt::now(), delay),
                                  attempts == UINT32_MAX ? attempts : attempts + 1});
    co_return;
  }
  {
    // The scope ends the lock before the removal job is awaited.
    std::lock_guard lock(s.retry_mutex);
    s.retries.erase(item.row_id);
  }
  // Both values are copied for the event, because the item is moved into the job.
  const std::string peer(item_peer(item));
  const proto::Id16 exchange = item_exchange_id(item);
  auto removed = co_await complete_contact_item_job(engine, std::move(item));
  if (removed && *removed) {
    send_event(*engine, EngineEvent{engine_event::ContactFrameDelivered{peer, exchange}});
  }
}

// Returns the index of whichever finished first, the wake-up or the deadline. The task ignores it,
// since a new pass follows either way.
rt::awaitable<std::size_t> requests_wait(rt::Notify& notifier, Instant deadline) {
  auto r = co_await rt::select(notifier.notified(), rt::sleep_until(deadline));
  co_return r.index;
}

// Runs one round over the queue and returns when the next one is needed.
rt::awaitable<Instant> requests_pass(EngineHandle engine) {
  auto listed =
      co_await engine_job(engine, [](MailState&, store::Store& store, const StoreJobEnv&) {
        return requests_job_result(list_pending_contact_items(store));
      });
  // If listing fails, the pass goes on with no items; the deadline then comes from the retries in
  // memory or the idle interval.
  std::vector<PendingContactItem> items;
  if (listed) items = std::move(*listed);
  const std::uint64_t now = engine_now(*engine);
  auto& s = requests_state(*engine);
  std::optional<std::uint64_t> earliest_expiry;
  std::vector<rt::TaskHandle<void>> deliveries;
  rt::TaskSet set;
  const auto runtime = rt::Handle::current();
  for (auto& item : items) {
    const std::uint64_t expires_at = item_expires_at(item);
    // An item is expired from the very second `expires_at`. It is removed even if a retry is still
    // pending.
    if (now >= expires_at) {
      const std::string peer(item_peer(item));
      const proto::Id16 exchange = item_exchange_id(item);
      const store::RowId row_id = item.row_id;
      auto removed = co_await complete_contact_item_job(engine, std::move(item));
      // The retry entry goes together with the row; left behind, its due time would keep counting
      // towards the deadline below.
      if (removed && *removed) {
        {
          std::lock_guard lock(s.retry_mutex);
          s.retries.erase(row_id);
        }
        send_event(*engine, EngineEvent{engine_event::ContactFramesDropped{peer, exchange}});
      }
      continue;
    }
    // Comes before the retry check, so that an item still waiting for its retry is also removed on
    // time.
    earliest_expiry = std::min(earliest_expiry.value_or(expires_at), expires_at);
    {
      std::lock_guard lock(s.retry_mutex);
      const auto it = s.retries.find(item.row_id);
      // Not due yet; the entry stays and is counted when the deadline is worked out.
      if (it != s.retries.end() && it->second.due > rt::now()) continue;
    }
    if (!runtime) continue;
    deliveries.push_back(runtime->spawn_in(set, "deliver_contact_item",
                                           deliver_contact_item(engine, std::move(item))));
  }
  // Failed deliveries write their retry entries before they end, so the deadline is right only
  // after all of them were joined. It also keeps the next pass from starting a second delivery of
  // the same item. The price is that a pass lasts as long as its slowest delivery.
  for (auto& d : deliveries) (void)co_await d.join();

  const Instant current = rt::now();
  std::optional<Instant> deadline;
  {
    std::lock_guard lock(s.retry_mutex);
    for (const auto& [row_id, retry] : s.retries) {
      deadline = std::min(deadline.value_or(retry.due), retry.due);
    }
  }
  if (earliest_expiry) {
    // The clock is read again because the deliveries may have taken a while since `now`.
    const std::uint64_t at = engine_now(*engine);
    // One second is added so that the expiry has surely passed on waking: for an expiry at 1,000
    // and a time of 990, the wait is 11 seconds. If it has already passed, the wait is 1 second
    // instead of a wrapped subtraction.
    const std::uint64_t secs = *earliest_expiry > at ? *earliest_expiry - at + 1 : 1;
    const Instant expiry = instant_after(current, Duration::seconds(secs));
    deadline = std::min(deadline.value_or(expiry), expiry);
  }
  // With no retry and no expiry to wait for, the queue is still looked at again after the idle
  // interval.
  co_return deadline.value_or(instant_after(current, Duration::seconds(kRequestsIdleSecs)));
}

// Has no exit of its own. Each round lists the queue afresh, so items added during a pass or a
// wait are found by the next one.
rt::awaitable<void> requests_task(EngineHandle engine) {
  for (;;) {
    const Instant deadline = co_await requests_pass(engine);
    // A retry can come due before the pass returns; there is then nothing to wait for.
    if (deadline <= rt::now()) continue;
    (void)co_await requests_wait(requests_state(*engine).wake, deadline);
  }
}

}  // namespace vantrel::mail
