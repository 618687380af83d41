/*
 * Builds the delivery engine and provides the free functions that act on it. make_delivery_engine
 * checks the required inputs, opens the event channel and passes both to the constructor, which
 * sets up the state shared by the delivery code. Events go out on one broadcast channel, while
 * changes, status and the loop's wake and stop signals each have their own notifier. Device keys
 * live in two places, key_set and the receive account, so engine_set_device_keys updates both.
 */
#include "vantrel/mail/delivery/engine.hpp"

#include "vantrel/mail/delivery/archive_gate.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/delivery_loop.hpp"
#include "vantrel/mail/delivery/fetch_pass.hpp"
#include "vantrel/mail/delivery/fetch_scheduler.hpp"
#include "vantrel/mail/delivery/receive.hpp"
#include "vantrel/mail/delivery/requests_task.hpp"
#include "vantrel/mail/store/sessions.hpp"

namespace vantrel::mail {

// own_device, job_queue and key_set are built from members, not from the moved-from inputs, so
// own_keys, mail_state and store must be declared before them in the class. A null contacts or
// peer_tables input is replaced by a fresh object.
DeliveryEngine::DeliveryEngine(EngineInputs inputs, EngineEventSender sender,
                               EngineEventReceiver first)
    : config(inputs.config),
      clock(std::move(inputs.clock)),
      own_keys(std::move(inputs.own_keys)),
      own_device(crypto::device_id(*own_keys)),
      mail_state(std::move(inputs.mail_state)),
      store(std::move(inputs.store)),
      job_queue(make_store_job_queue(mail_state, store)),
      presence(std::move(inputs.presence)),
      endpoint(std::move(inputs.endpoint)),
      admitted_relays(std::move(inputs.admitted_relays)),
      index(std::move(inputs.index)),
      random(std::move(inputs.random)),
      contacts(inputs.contacts ? std::move(inputs.contacts) : std::make_shared<SharedContacts>()),
      peer_tables(inputs.peer_tables ? std::move(inputs.peer_tables) : new_peer_tables()),
      key_set(own_keys),
      archive_queue(std::make_shared<ArchiveQueue>()),
      events(std::move(sender)),
      first_receiver(std::move(first)),
      links(std::make_shared<ConnectionState>()),
      loop(std::make_shared<LoopState>()),
      autosync(std::make_shared<AutosyncState>()),
      requests(std::make_shared<RequestsState>()),
      fetch_registry(std::make_shared<FetchRegistry>()) {}

// The error names the first missing input in the order tested, so with both clock and store null
// the caller sees Clock. Other inputs are not tested here; a null index, for one, is allowed and
// simply turns indexing off.
std::expected<EngineHandle, EngineInputError> make_delivery_engine(EngineInputs inputs) {
  if (!inputs.clock) return std::unexpected(EngineInputError::Clock);
  if (!inputs.own_keys) return std::unexpected(EngineInputError::OwnKeys);
  if (!inputs.mail_state) return std::unexpected(EngineInputError::MailState);
  if (!inputs.store) return std::unexpected(EngineInputError::Store);
  auto channel = rt::broadcast<EngineEvent>(kEngineEventCapacity);
  // 4,096 is within the channel's bounds, so the channel always exists.
  return std::make_shared<DeliveryEngine>(std::move(inputs), std::move(channel->first),
                                          std::move(channel->second));
}

EngineEventReceiver take_first_receiver(DeliveryEngine& engine) {
  {
    // Taking the receiver and clearing the slot happen under one lock, so two callers cannot both
    // get it. Later calls fall through to a new subscription, made after the lock is released.
    std::lock_guard lock(engine.first_receiver_mutex);
    if (engine.first_receiver) {
      auto first = std::move(*engine.first_receiver);
      engine.first_receiver.reset();
      return first;
    }
  }
  return subscribe(engine);
}

EngineEventReceiver subscribe(DeliveryEngine& engine) { return engine.events.subscribe(); }

void send_event(DeliveryEngine& engine, EngineEvent event) {
  (void)engine.events.send(std::move(event));
}

std::uint64_t engine_now(const DeliveryEngine& engine) { return engine.clock->now_unix_secs(); }

rt::awaitable<rt::ReadGuard<std::shared_ptr<const crypto::DeviceKeySet>>> engine_read_lock(
    DeliveryEngine& engine) {
  return engine.key_set.read();
}

rt::awaitable<std::expected<void, DeliveryError>> engine_set_device_keys(
    DeliveryEngine& engine, std::shared_ptr<const crypto::DeviceKeySet> keys) {
  using Result = std::expected<void, DeliveryError>;
  const auto refused = [] {
    return Result(std::unexpected(
        DeliveryError{delivery_error::CryptoFailed{crypto::CryptoError::InvalidPublicKey}}));
  };
  if (!keys) co_return refused();
  const auto current = co_await engine.key_set.get();
  // The new set must have the same device id and identity DH secret as the current one. Other keys
  // may change, but own_device, computed once in the constructor, stays correct.
  if (!current || crypto::device_id(*keys) != crypto::device_id(*current) ||
      !crypto::constant_time_eq(keys->identity_dh_secret.view(),
                                current->identity_dh_secret.view())) {
    co_return refused();
  }
  co_await engine.key_set.set(keys);
  if (auto account = co_await engine.receive_account.get()) {
    // The account is copied and replaced, not edited in place: a running fetch may hold the old
    // one through its shared pointer and goes on with unchanged keys. Without an account yet, only
    // key_set changes.
    auto next = std::make_shared<ReceiveAccount>(*account);
    next->own = make_own_device_keys(keys, account->own.fingerprint);
    co_await engine.receive_account.set(std::move(next));
  }
  co_return Result{};
}

void signal_change(DeliveryEngine& engine) { engine.change.notify_one(); }
void notify_status_changed(DeliveryEngine& engine) { engine.status.notify_one(); }
void wake_delivery_loop(DeliveryEngine& engine) { engine.loop_wake.notify_one(); }
void stop_delivery_loop(DeliveryEngine& engine) {
  // The flag is set before the notifications, so a loop woken by them can already see it.
  engine.stopping.store(true, std::memory_order_release);
  engine.loop_stop.notify_all();
  // Also a stored wake-up: a loop that read the flag just before it was set arms its wait after
  // notify_all ran, and without it would sleep to its deadline (an hour when idle).
  engine.loop_stop.notify_one();
  abort_fetch_tasks(engine);
}

}  // namespace vantrel::mail
