#pragma once
// The running session of one unlocked account: built only by `session_start`, shared by
// reference counting while the account stays unlocked, ended by `session_stop`, released when its
// last holder lets go. Its members are fixed at construction; what changes sits behind a lock
// inside a member. The session's tasks hold weak references only.
//
// Bring-up order: identity values, the initial load, the delivery engine (peer tables, endpoint,
// presence, the engine record, its installed parts, the announcements, its tasks), the store
// handle on the account, the session record, the policy pass, the sponsor slots, the own-device
// sync, the policy sync, the saved rule pack, the session tasks, the pending deletion notice.
// Shutdown order: the session tasks (each awaited), the engine's loop stop and tasks (aborted,
// not awaited), the endpoint, the store.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/records/draft_rows.hpp"
#include "vantrel/api/session/own_state.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/mail/delivery/engine_config.hpp"
#include "vantrel/mail/delivery/engine_events.hpp"
#include "vantrel/mail/delivery/peer_reach.hpp"
#include "vantrel/mail/enroll/enroll_wait.hpp"
#include "vantrel/net/endpoint.hpp"
#include "vantrel/net/presence.hpp"
#include "vantrel/net/presence/presence_ws.hpp"
#include "vantrel/proto/account/profile_record.hpp"
#include "vantrel/proto/account/signature_set.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/identity/org_binding.hpp"
#include "vantrel/proto/mail/mail_filters.hpp"
#include "vantrel/proto/org/policy_document.hpp"
#include "vantrel/proto/org/policy_state.hpp"
#include "vantrel/runtime/broadcast.hpp"
#include "vantrel/runtime/notify.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/sync.hpp"
#include "vantrel/runtime/watch.hpp"

// The session holds the engine, the contact records and the synced records' memory by pointer
// only: their headers (the engine's job machinery, the contact book, the synced records'
// accessors) are included by the code that uses them, not by every holder of a session.
namespace vantrel::mail {
struct SharedContacts;                                           // mail/store/contact_book.hpp
using EngineEventReceiver = rt::BroadcastReceiver<EngineEvent>;  // mail/delivery/engine.hpp
}  // namespace vantrel::mail
namespace vantrel::ipc {
struct ContactKeysChanged;  // ipc/contacts/contacts.hpp
}
namespace vantrel::net {
class ThreatIntelClient;
}
namespace vantrel::scan::rules {
class RuleState;
}
namespace vantrel::config {
struct Deployment;
}
namespace vantrel::proto {
struct ReceivedIntroductions;
}

namespace vantrel::api {

// ---- start settings
// ------------------------------------------------------------------------------

// What the peer endpoint is bound with: the transport options, the seam's binder (none: QUIC),
// the clock of its failed-dial holds (none: the system clock) and the requests component's
// entries (pairs of texts; the first of each is the component's). A device enrolment this
// account runs dials from a temporary endpoint with the same options and waits `enrol_wait` for
// each message (the enrolment's own default, `mail::kEnrollMessageWait`, unless set).
struct EndpointSettings {
  net::TransportOptions options = net::transport_options_default();
  net::SeamBinder binder;
  std::shared_ptr<const proto::Clock> hold_clock;
  std::vector<std::pair<std::string, std::string>> entries;
  std::chrono::seconds enrol_wait = mail::kEnrollMessageWait;
};

// Presence: its configuration, the connector to the presence service and the random source of
// its back-off and decoys (none: the system's).
struct PresenceSettings {
  net::PresenceConfig config;
  net::PresenceConnector connector;
  std::shared_ptr<crypto::RandomSource> random;
};

// The engine's own-address announcer: the bound endpoint's dial target as an announcement, and
// the same target as the reach record the presence announcer starts from.
class AddressAnnouncer {
 public:
  virtual ~AddressAnnouncer() = default;
  virtual net::AnnounceRecord announce(const net::Endpoint& endpoint) const = 0;
  virtual mail::PeerReach reach(const net::Endpoint& endpoint) const = 0;
};
// The endpoint's own address (`endpoint_own_addr`): its direct addresses and its relay.
std::shared_ptr<const AddressAnnouncer> endpoint_address_announcer();

struct SessionConfig {
  EndpointSettings endpoint;
  std::optional<PresenceSettings> presence;
  mail::EngineConfig engine = mail::engine_config_default();
  std::shared_ptr<const AddressAnnouncer> announcer;
  std::shared_ptr<const proto::Clock> clock;
  // The own-device sync's full round; none starts no autosync task (a test that sets the
  // engine's hub record itself).
  std::optional<std::chrono::seconds> autosync_period{std::chrono::seconds{900}};
  std::chrono::seconds dispatch_period{1};
  std::chrono::seconds snooze_wake_period{30};
  std::optional<std::chrono::seconds> contact_key_check_period{21'600};
  std::chrono::seconds contact_key_check_spacing{3'600};
  std::chrono::seconds prekey_interval{3'600};
  bool search_on = true;
  bool directory_on = true;
  // The bound of the own-account directory lookup of the start.
  std::chrono::milliseconds own_lookup_limit{10'000};
  // The deployment whose rule-pack keys and service addresses the session uses (none: the
  // installed one).
  const config::Deployment* deployment = nullptr;
};

// The application's settings: the engine's defaults, the endpoint's own-address announcer, the
// system clock, search and directory on, autosync 900 s, dispatch 1 s, the contact-key check
// every 21,600 s with 3,600 s spacing, the pre-key interval 3,600 s.
SessionConfig session_config_new(EndpointSettings endpoint,
                                 std::optional<PresenceSettings> presence);

// ---- the session's change broadcast ------------------------------------------------------------

// One handled arrival: the arrival handling's flag (0 or 1) and the arrived item's id.
struct ArrivalOutcome {
  std::uint8_t flag = 0;
  proto::Id16 item{};
  friend bool operator==(const ArrivalOutcome&, const ArrivalOutcome&) = default;
};
inline constexpr std::size_t kSessionChangeCapacity = 256;
using ChangeSender = rt::BroadcastSender<ArrivalOutcome>;
using ChangeReceiver = rt::BroadcastReceiver<ArrivalOutcome>;
// A broadcast of 256 outcomes whose first receiver is dropped.
ChangeSender new_change_channel();

// ---- the engine handle -------------------------------------------------------------------------

// The session's hold on its delivery engine: the engine, its task handles in spawn order and its
// first event receiver. Releasing the last reference wakes the loop stop and aborts the tasks;
// the endpoint closes when the engine itself goes.
class EngineHandle {
 public:
  EngineHandle(mail::EngineHandle engine, std::vector<rt::TaskHandle<void>> tasks,
               std::vector<std::string> task_names);
  EngineHandle(const EngineHandle&) = delete;
  EngineHandle& operator=(const EngineHandle&) = delete;
  ~EngineHandle();

  const mail::EngineHandle& engine() const noexcept { return engine_; }
  // The task names in spawn order ("accept_loop", "delivery_loop", ...).
  const std::vector<std::string>& task_names() const noexcept { return names_; }
  // Wakes the loop stop and requests the abortion of every task, in spawn order, without
  // awaiting them.
  void shut_down();
  // Whether every engine task has ended.
  bool tasks_finished() const;
  // The first receiver once, then a fresh subscription.
  mail::EngineEventReceiver take_receiver();

 private:
  mail::EngineHandle engine_;
  std::vector<rt::TaskHandle<void>> tasks_;
  std::vector<std::string> names_;
};

// ---- policy ------------------------------------------------------------------------------------

struct Session;
class SyncedRecords;
// The watch over the contacts' keys (keys/watch_state.hpp).
struct SessionWatchState;

// The organisation-policy steps of the start, installed by the organisation-policy code. Without
// one (and for an account without a stored policy state) both are skipped and the default policy
// document holds.
class SessionPolicy {
 public:
  virtual ~SessionPolicy() = default;
  virtual rt::awaitable<KindResult<void>> apply_pass(const std::shared_ptr<Session>& session) = 0;
  virtual rt::awaitable<KindResult<void>> sync(const std::shared_ptr<Session>& session) = 0;
};
void set_session_policy(std::shared_ptr<SessionPolicy> policy);
std::shared_ptr<SessionPolicy> session_policy();

// What the account layer installs to handle an account deletion made on another device: called
// with the session and the synced deletion value.
using DeletionHandler =
    std::function<void(const std::shared_ptr<Session>& session, const proto::Bytes& notice)>;
void set_deletion_handler(DeletionHandler handler);
// A deletion statement received from one of the account's devices (or found at start): it must
// decode, verify under the session's identity key and name the session's own address. Logs
// "account_deletion_notice" when it does, else "account_deletion_notice_refused".
bool deletion_notice(Session& session, proto::ByteView notice);
// Whether the session accepted a deletion notice.
bool deleted_by_notice(Session& session);
// An accepted notice (`deletion_notice`) is kept in the session (`pending_deletion_notice`) and
// handed to the installed handler; a refused one changes nothing.
void mark_account_deleted(const std::shared_ptr<Session>& session, proto::Bytes notice);
std::optional<proto::Bytes> pending_deletion_notice(Session& session);

// The policy slot: a map of organisation values behind a read-write lock, the optional stored
// policy state behind its own lock, and the summary watch channel {0, 1, nearby off} with the
// restricted flag: the device lock verdict is anything but none.
struct PolicySummary {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  bool nearby_off = false;
  bool restricted = false;
  friend bool operator==(const PolicySummary&, const PolicySummary&) = default;
};
struct OrgStateCell {
  std::shared_mutex map_mutex;
  std::map<std::string, proto::Bytes> values;
  std::mutex policy_mutex;
  // The organisation policy state (org_policy_slot in session/policy/slot.hpp reads and
  // changes it) and the document in force, when one is applied.
  std::optional<proto::OrgPolicyState> policy_state;
  std::optional<proto::PolicyDocument> document;
  rt::WatchSender<PolicySummary> summary;
  OrgStateCell();
};

// ---- the session record ------------------------------------------------------------------------

struct IdentityCell {
  crypto::DeviceKeySet device_secrets;
  proto::Digest32 user_fp_digest{};
  proto::UserAddress own_address;
  // The account's root identity, which signs the own contact card (its key is the one the
  // address's fingerprint is of); none when the account holds none.
  std::optional<crypto::IdentityKey> account_identity;
};

struct DeviceState {
  std::vector<proto::DeviceId> list;
  std::map<proto::DeviceId, mail::PeerReach> own_reach;
};

// An entry of the own-device list: a device id and its role (0 to 3).
struct OwnDeviceEntry {
  proto::DeviceId id{};
  std::uint8_t role = 0;
};

// The application's device hub: its configuration and the provider of its platform facts.
struct HubConfig {
  std::string text;
  std::uint8_t option = 0;
};
class HubProvider {
 public:
  virtual ~HubProvider() = default;
  // Flags and a first byte: {first byte, second flag}.
  virtual std::pair<std::uint8_t, bool> flags() const = 0;
  virtual std::uint8_t state() const = 0;
  // A success flag and an amount for the configuration's text.
  virtual std::pair<bool, std::uint64_t> amount(const std::string& text) const = 0;
};
struct HubState {
  HubConfig config;
  std::shared_ptr<const HubProvider> provider;
};

// The contacts state: the work lock, the change broadcast of 256, the run counter, the set-once
// session link, the request states (address text to a one-byte status) behind a plain mutex,
// the exchange lock, and the optional key-change source (a broadcast of 1).
struct ContactChange {
  std::uint8_t kind = 0;
  std::string text;
  std::optional<std::uint8_t> status;      // kind 1
  std::optional<std::string> second_text;  // kinds 0 and 2
  friend bool operator==(const ContactChange&, const ContactChange&) = default;
};
// One key-change summary: the contacts updated, whose devices or keys changed, deleted, and the
// number of changes refused.
using KeyChange = ipc::ContactKeysChanged;
class ContactRequestSender;
struct ContactsState {
  ContactsState(mail::EngineHandle engine, std::optional<rt::Handle> runtime);
  // Out of line, where the key-change summary is a complete type: a destructor made in each
  // holder's unit would destroy `key_changes` where that type is only declared.
  ~ContactsState();
  std::optional<rt::Handle> runtime;
  std::weak_ptr<mail::DeliveryEngine> engine;  // the session holds the engine, not this state
  rt::Mutex<std::uint64_t> work;               // the number of the last finished persistence run
  rt::BroadcastSender<ContactChange> changes;
  std::atomic<std::uint64_t> runs{0};
  // The handles of the background runs (persistence and requests) not yet seen finished.
  std::mutex run_mutex;
  std::vector<rt::TaskHandle<void>> run_tasks;
  std::mutex link_mutex;
  std::weak_ptr<Session> session;  // set once
  bool linked = false;
  // The sender of network contact requests with its session, set once by the request-sending
  // code (`link_contacts_session`); until then no request is sent over the network.
  std::shared_ptr<ContactRequestSender> request_sender;
  std::weak_ptr<Session> request_session;
  std::mutex request_mutex;
  std::map<std::string, std::uint8_t> requests;
  // The stored requests' status times (under `request_mutex`, installed with `requests`).
  std::map<std::string, std::uint64_t> request_times;
  rt::Mutex<std::monostate> exchange;
  // Serialises the pasted-text exchange: each receive and acceptance of a text runs alone.
  rt::Mutex<std::monostate> text_exchange;
  std::optional<rt::BroadcastSender<KeyChange>> key_changes;
  // The answer tags of the open outgoing requests (tag to user address text), replaced whole
  // with every installation of the request record's views.
  std::mutex answer_tag_mutex;
  std::map<std::array<std::uint8_t, 32>, std::string> answer_tags;
  // The devices of the peers this account's open requests went to (transport key to address
  // text), the engine's pending peers.
  std::mutex pending_peer_mutex;
  std::map<std::array<std::uint8_t, 32>, std::string> pending_peers;
  // The received introductions as last read or stored (none before), replaced whole; the
  // contacts overview lists them.
  std::mutex introductions_mutex;
  std::shared_ptr<const proto::ReceivedIntroductions> introductions;
};

// The session's contacts handle: the own address, the loaded contact data and the shared cells.
struct ContactsHandle {
  proto::UserAddress own_address;
  std::shared_ptr<mail::SharedContacts> contact_records;
  std::shared_ptr<mail::SharedContacts> key_records;
  std::shared_ptr<ContactsState> contacts_state;
  std::mutex lists_mutex;
  std::vector<std::string> lists;
};

struct ScanningCell {
  std::shared_ptr<scan::rules::RuleState> rules;
  std::shared_ptr<net::ThreatIntelClient> threat_intel;
  std::mutex mutex;
  std::uint64_t count = 0;
};

struct Session {
  Session(rt::Handle rt, ChangeSender change_sender);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Aborts every registered task, in list order, then releases the members.
  ~Session();

  rt::Handle runtime;
  proto::UserAddress own_address;
  std::string user_id;
  proto::Bytes identity_key;  // 1,984 bytes
  std::optional<std::chrono::seconds> contact_key_check_period;
  std::chrono::seconds contact_key_check_spacing{3'600};
  std::shared_ptr<EngineHandle> engine;
  std::shared_ptr<const proto::Clock> clock;
  // The endpoint's own-address announcer the engine started with (none: no announcement).
  std::shared_ptr<const AddressAnnouncer> announcer;
  // The contact book and key records, shared with the engine (one holder with both locks).
  std::shared_ptr<mail::SharedContacts> contact_records;
  std::shared_ptr<mail::SharedContacts> key_records;
  std::shared_ptr<ContactsHandle> contacts;
  std::shared_ptr<ContactsState> contacts_state;
  std::shared_ptr<IdentityCell> identity;
  std::shared_ptr<OrgStateCell> org_state;
  ChangeSender changes;
  std::shared_ptr<ScanningCell> scanning;
  rt::Mutex<OwnState> loaded_state;  // the own-state cache (own_state.hpp)
  // The compose frame's memory: the drafts (and groups) whose last write to the store failed,
  // written first by the next write (under `loaded_state`'s lock), and the drafts the dispatch
  // queued lately, with the time it did.
  std::set<DraftId> unsaved_drafts;
  bool unsaved_groups = false;
  std::mutex sent_drafts_mutex;
  std::map<DraftId, std::uint64_t> sent_drafts;
  // The display names by address (the own one gives the sender's name); empty at the start.
  records::SharedNames names;
  std::shared_mutex own_addresses_mutex;
  proto::Bytes own_addresses;  // the organisation pins row as stored
  std::mutex device_state_mutex;
  DeviceState device_state;
  crypto::Key32 rendezvous_key;
  std::mutex device_map_mutex;
  std::map<proto::DeviceId, proto::DeviceListEntry> device_map;
  std::mutex change_hook_mutex;
  std::shared_ptr<rt::Notify> change_hook;
  std::shared_ptr<net::AccountDirectory> directory;
  std::shared_ptr<SessionWatchState> watch;  // the key-change source when it has a directory part
  std::mutex tasks_mutex;
  std::vector<rt::TaskHandle<void>> tasks;
  std::mutex device_list_mutex;
  proto::DeviceList device_list;
  std::vector<OwnDeviceEntry> own_device_list;
  std::mutex hub_mutex;
  std::optional<HubState> hub;
  std::atomic<std::uint8_t> hub_option{0};
  std::atomic<std::uint8_t> spam_purge_option{0};
  std::atomic<bool> spam_filter{true};  // the user's spam filter switch
  // Held across every load-change-save of the filters record: the interface's save, the automatic
  // reply's update of the answered senders and the adoption of a record from an own device.
  rt::Mutex<std::monostate> filters_lock;
  // The filters record as last read or written, read and set only under `filters_lock`: each
  // writer replaces it with what it stored (or empties it when the store job failed), so every
  // arrival after a write sees that write without reading the row again. Empty: read the row.
  std::shared_ptr<const proto::MailFilters> filters_cached;
  // The automatic replies this session scheduled: the scheduled message's id to its auto-reply id.
  std::mutex auto_reply_mutex;
  std::map<proto::Id16, proto::Id16> auto_reply_table;
  std::atomic<std::uint8_t> tombstone_seen{0};
  std::mutex own_set_mutex;
  std::map<std::string, proto::Bytes> own_set;
  // Serialises the own-device sync runs.
  rt::Mutex<std::monostate> own_sync_lock;
  // Held from the load to the save of the contact notes record, so two changes made at once
  // both stay.
  rt::Mutex<std::monostate> contact_notes_lock;
  std::mutex deletion_mutex;
  std::optional<proto::Bytes> deletion_notice;
  // The synced records' pushes owed to the own devices (synced_records.hpp).
  std::shared_ptr<SyncedRecords> synced_records;  // set by the constructor
  // The identity record and the signature settings as the store holds them, each behind its own
  // lock; replaced only after a store job wrote the new one.
  std::mutex identity_mutex;
  proto::IdentityRecord identity_record;
  std::mutex signatures_mutex;
  proto::SignatureSet signature_settings;
  // The own organisation bindings last fetched for the own card (empty before the first fetch),
  // for the paths that build the card from the session alone.
  std::mutex own_bindings_mutex;
  std::vector<proto::OrgBinding> own_bindings;
  // The organisation's archive proofs this session received (encoded, oldest first), and the
  // autosync wake the archive proof sync calls after it rewrote the shared copy unless
  // `sync_wake_suppress` is non-zero.
  std::mutex archive_proofs_mutex;
  std::vector<proto::Bytes> archive_proofs;
  std::mutex sync_wake_mutex;
  std::function<void()> sync_wake;
  std::atomic<std::uint32_t> sync_wake_suppress{0};
  // What the slot hands on at bring-up: its hook (opaque here), the account directory and the
  // marker kept with it.
  std::mutex account_dir_mutex;
  std::shared_ptr<void> account_dir_hook;
  std::filesystem::path account_dir;
  std::uint8_t account_dir_flag = 0;
  // The user's choice to keep delivering while the app is locked.
  std::atomic<bool> deliver_while_locked{false};
};

using SessionHandle = std::shared_ptr<Session>;

// ---- start and stop ----------------------------------------------------------------------------

// Brings the session up on the calling runtime worker. Answers the session, or one error kind
// with nothing of the session left running: already_initialized (the store was taken before),
// crypto_failed, the pre-key bundle's kind, unlock_failed, store_too_new, account_in_use,
// storage_failed, internal, the engine start's kind, the policy pass's, the sponsor load's or the
// own-device sync's kind.
rt::awaitable<KindResult<SessionHandle>> session_start(SessionConfig config, Account& account);

// Stops the registered tasks (each awaited, in registration order), shuts the engine down,
// closes the endpoint and the store. Never fails: a failing close logs "store_close_failed".
rt::awaitable<void> session_stop(const SessionHandle& session);

// ---- accessors ---------------------------------------------------------------------------------

// `session_engine` and `session_now_secs`: session_access.hpp.
std::shared_mutex& session_own_addresses(Session& session);
std::shared_ptr<ContactsHandle> session_contacts(const Session& session);
void register_session_task(Session& session, rt::TaskHandle<void> handle);
// Replaces the hook, the account directory and its marker held by the session.
void session_set_account_dir(Session& session, std::shared_ptr<void> hook,
                             std::filesystem::path dir, std::uint8_t flag);
void session_set_deliver_while_locked(Session& session, bool on);
mail::EngineEventReceiver take_engine_receiver(Session& session);
// A copy of the current policy document; the default one when none is stored.
proto::PolicyDocument session_policy_snapshot(Session& session);

}  // namespace vantrel::api
