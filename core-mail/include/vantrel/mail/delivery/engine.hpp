#pragma once
// The delivery engine of one unlocked account session: the shared record that every engine task,
// store job and exchange works on. Built once by `make_delivery_engine` (which starts no task),
// shared by handle and never replaced while the session runs. Later parts of the engine add
// their tables here as sections of their own, each behind its own lock.
//
// Locks: the mail-state lock comes before the store lock (store jobs, `store_job.hpp`); every
// other lock is held only for a lookup, a copy or a swap, never across a wait. The event
// channel, the notifiers and the slots may be used from any task and from blocking jobs.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/mail/delivery/engine_config.hpp"
#include "vantrel/mail/delivery/engine_events.hpp"
#include "vantrel/mail/delivery/heard_failures.hpp"
#include "vantrel/mail/delivery/inbound_budget.hpp"
#include "vantrel/mail/delivery/peer_tables.hpp"
#include "vantrel/mail/delivery/rate_limits.hpp"
#include "vantrel/mail/delivery/sender_tables.hpp"
#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/mail/store/search_index.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/runtime/broadcast.hpp"
#include "vantrel/runtime/notify.hpp"
#include "vantrel/runtime/sync.hpp"

namespace vantrel::net {
class Endpoint;
struct PresenceHandle;
}  // namespace vantrel::net

namespace vantrel::mail {

// The sponsorship's member directory, defined with the code that builds and reads it; the engine
// only keeps the current one.
struct MemberDirectory;
// The organisation policy in force, the archive arrangement and the items waiting for their
// archive copy (`archive_gate.hpp`).
struct PolicyView;
struct ArchiveBinding;
struct ArchiveQueue;
// The sponsoring organisation's grants to other accounts and this account's own grants
// (`send_entry.hpp`).
struct SponsorBook;
struct OwnGrants;

// What receiving a message needs of the account (its keys, address, gate, archive settings); set
// by the session start. Defined with the receive.
struct ReceiveAccount;
// The own-device exchange's entry (`inbound.hpp`).
struct OwnExchange;
// What the own-device sync hands on: applied ops, fetch-pass requests (`device_sync.hpp`).
struct OwnSyncHooks;

// A read-write lock over an optional shared handle: readers copy the handle out (or hold the
// read guard while they use the value), a writer swaps in a new one.
template <class T>
class Slot {
 public:
  using Handle = std::shared_ptr<const T>;
  Slot() = default;
  explicit Slot(Handle h) : lock_(std::move(h)) {}

  rt::awaitable<rt::ReadGuard<Handle>> read() { return lock_.read(); }
  rt::ReadGuard<Handle> read_blocking() { return lock_.read_blocking(); }
  rt::awaitable<Handle> get() {
    auto guard = co_await lock_.read();
    co_return *guard;
  }
  Handle get_blocking() { return *lock_.read_blocking(); }
  // Puts `h` in the slot; the old handle is dropped after the lock is released.
  rt::awaitable<void> set(Handle h) {
    Handle old;
    {
      auto guard = co_await lock_.write();
      old = std::exchange(*guard, std::move(h));
    }
  }
  void set_blocking(Handle h) {
    Handle old;
    {
      auto guard = lock_.write_blocking();
      old = std::exchange(*guard, std::move(h));
    }
  }

 private:
  rt::RwLock<Handle> lock_;
};

inline constexpr std::size_t kEngineEventCapacity = 4096;

using EngineEventSender = rt::BroadcastSender<EngineEvent>;
using EngineEventReceiver = rt::BroadcastReceiver<EngineEvent>;

// What the session start hands to the engine. The clock, own keys, mail state and store are
// required; the rest may be absent.
struct EngineInputs {
  EngineConfig config = engine_config_default();
  std::shared_ptr<const proto::Clock> clock;
  std::shared_ptr<const crypto::DeviceKeySet> own_keys;  // as they were when the engine was built
  std::shared_ptr<MailStateLock> mail_state;
  std::shared_ptr<StoreLock> store;
  std::shared_ptr<net::PresenceHandle> presence;  // present when presence is configured
  std::shared_ptr<const net::Endpoint> endpoint;
  std::vector<std::string> admitted_relays;      // the relay URLs the deployment admits
  std::shared_ptr<MessageIndex> index;           // present when the search index is open
  std::shared_ptr<crypto::RandomSource> random;  // none: the system source
  std::shared_ptr<SharedContacts> contacts;      // the session's key book and lists; none: empty
  // Tables already filled from `contacts` and the own devices (built beside the load); none:
  // new empty ones.
  std::shared_ptr<PeerTables> peer_tables;
};

struct DeliveryEngine;
struct ConnectionState;  // connections.hpp
struct LoopState;        // delivery_loop.hpp
struct AutosyncState;    // fetch_pass.hpp
struct RequestsState;    // requests_task.hpp
struct FetchRegistry;    // fetch_scheduler.hpp

// One send pass for a peer: everything queued for it, over one connection. The send path
// installs it (`set_send_pass`); without one a pass sends nothing and succeeds.
using SendPass = std::function<rt::awaitable<std::expected<void, DeliveryError>>(
    std::shared_ptr<DeliveryEngine>, std::string)>;

// Tasks the engine starts by itself (the archive copy) take their handle from the engine.
struct DeliveryEngine : std::enable_shared_from_this<DeliveryEngine> {
  DeliveryEngine(EngineInputs inputs, EngineEventSender sender, EngineEventReceiver first);
  DeliveryEngine(const DeliveryEngine&) = delete;
  DeliveryEngine& operator=(const DeliveryEngine&) = delete;

  // Fixed at construction.
  const EngineConfig config;
  const std::shared_ptr<const proto::Clock> clock;
  const std::shared_ptr<const crypto::DeviceKeySet> own_keys;
  const proto::DeviceId own_device;  // the device id of the own keys, computed once
  const std::shared_ptr<MailStateLock> mail_state;
  const std::shared_ptr<StoreLock> store;
  // The store jobs' queue over the two locks above (store_job.hpp).
  const std::shared_ptr<detail::StoreJobQueue> job_queue;
  const std::shared_ptr<net::PresenceHandle> presence;
  const std::shared_ptr<const net::Endpoint> endpoint;
  const std::vector<std::string> admitted_relays;
  const std::shared_ptr<MessageIndex> index;
  const std::shared_ptr<crypto::RandomSource> random;
  // The session's contacts (key book and contacts state, each behind its own lock) and the peer
  // tables built from them and from the own device list.
  const std::shared_ptr<SharedContacts> contacts;
  const std::shared_ptr<PeerTables> peer_tables;

  // The current own key set: starts with the own keys, replaced when rotated keys are installed.
  Slot<crypto::DeviceKeySet> key_set;
  // Replaced whole by the session start, the sponsorship and the contact-request code.
  Slot<MemberDirectory> member_directory;
  Slot<proto::Bytes> member_text;

  // The organisation's policy and archive arrangement, replaced by the policy step; the archive
  // queue (its own lock inside) and the wake of the archive copy task.
  Slot<PolicyView> policy_view;
  Slot<ArchiveBinding> archive_binding;
  const std::shared_ptr<ArchiveQueue> archive_queue;
  rt::Notify archive_wake;
  // Sponsorship: the book of the account's sponsoring organisation, the account's own grants.
  Slot<SponsorBook> sponsor_book;
  Slot<OwnGrants> own_grants;

  // The event channel and its first receiver, handed out once.
  const EngineEventSender events;
  std::mutex first_receiver_mutex;
  std::optional<EngineEventReceiver> first_receiver;

  // Single-permit notifiers: a wake-up with no waiter is kept for the next wait; more before
  // that wait coalesce into it. The loop stop wakes every waiter and sets `stopping`.
  rt::Notify loop_wake;
  rt::Notify loop_stop;
  rt::Notify change;
  rt::Notify status;
  std::atomic<bool> stopping{false};

  // Senders (`senders.hpp`): each table behind its own lock, held for one map operation.
  std::mutex sender_mutex;
  SenderRegistry senders;
  std::mutex backoff_mutex;
  BackoffMap backoffs;
  std::mutex retry_mutex;
  RetryMap retries;
  std::mutex send_pass_mutex;
  SendPass send_pass;

  // Rates (`senders.hpp`): the send window, the peer holds and the inbound limiter under one
  // lock; the contact-card limiter under its own.
  std::mutex rate_mutex;
  RateState rate;
  std::mutex card_mutex;
  CardLimiter cards;

  // Connections, reach memory, own-device maps, the status marks and the requests channel.
  const std::shared_ptr<ConnectionState> links;
  // The delivery loop's retention rules and archive copy state.
  const std::shared_ptr<LoopState> loop;
  // The daily fetch budget, the autosync hub and the autosync flags.
  const std::shared_ptr<AutosyncState> autosync;
  // The requests task's retry map and wake-up.
  const std::shared_ptr<RequestsState> requests;
  // The fetch tasks after own-device syncs: one per device, aborted by the loop stop.
  const std::shared_ptr<FetchRegistry> fetch_registry;

  // The memory incoming messages may hold while their content is collected, and the account's
  // side of a receive (none: messages are answered Busy).
  InboundBudget inbound_budget;
  Slot<ReceiveAccount> receive_account;
  // What an own device's sync opener is handed to (none: answered Busy).
  Slot<OwnExchange> own_exchange;
  // Where an own-device sync run hands what it applied and asks for a fetch pass (none: nowhere).
  Slot<OwnSyncHooks> own_sync_hooks;
  // The background storage work's failures: logged once per kind per day, counted while they
  // repeat (storage_health).
  HeardFailures heard;
};

using EngineHandle = std::shared_ptr<DeliveryEngine>;

enum class EngineInputError : std::uint8_t { Clock, OwnKeys, MailState, Store };

// Builds the record: the event channel of 4,096 events with its first receiver, the slots with
// the own key set and nothing else, fresh notifiers. Starts no task.
std::expected<EngineHandle, EngineInputError> make_delivery_engine(EngineInputs inputs);

// The first receiver of the event channel the first time (it holds every event since the
// engine was built, up to 4,096), a fresh subscription every later time.
EngineEventReceiver take_first_receiver(DeliveryEngine& engine);
// A receiver of the events sent from now on.
EngineEventReceiver subscribe(DeliveryEngine& engine);
// Broadcasts; with no receiver the event is dropped. Never fails.
void send_event(DeliveryEngine& engine, EngineEvent event);

// The clock's wall time in whole seconds since 1970: every engine time comes from here.
std::uint64_t engine_now(const DeliveryEngine& engine);

// The current own key set, held while the guard lives.
rt::awaitable<rt::ReadGuard<std::shared_ptr<const crypto::DeviceKeySet>>> engine_read_lock(
    DeliveryEngine& engine);

// Installs rotated keys: `keys` replaces the current key set and the receiving side's keys, but
// only when it is the same device's (the same device id and static X25519 key); another device's
// set is CryptoFailed(InvalidPublicKey) and changes nothing.
rt::awaitable<std::expected<void, DeliveryError>> engine_set_device_keys(
    DeliveryEngine& engine, std::shared_ptr<const crypto::DeviceKeySet> keys);

// The notifiers: the change watcher's, the status task's, the delivery loop's wake, and the
// session stop, which wakes every waiter of the loop stop, marks the engine stopping and aborts
// the fetch tasks.
void signal_change(DeliveryEngine& engine);
void notify_status_changed(DeliveryEngine& engine);
void wake_delivery_loop(DeliveryEngine& engine);
void stop_delivery_loop(DeliveryEngine& engine);

}  // namespace vantrel::mail
