#include <utility>

#include "session/blocking_task.hpp"
#include "vantrel/api/account/views.hpp"
#include "vantrel/api/contacts/contacts_ops.hpp"
#include "vantrel/api/keys/contact_keys_check.hpp"
#include "vantrel/api/records/record_jobs.hpp"
#include "vantrel/api/records/sponsor_grants.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/arrivals.hpp"
#include "vantrel/api/session/display_names.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/own_devices.hpp"
#include "vantrel/api/session/policy/slot.hpp"
#include "vantrel/api/session/session_index.hpp"
#include "vantrel/api/session/session_load.hpp"
#include "vantrel/api/session/session_tasks.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/crypto/delivery/rendezvous.hpp"
#include "vantrel/crypto/org/policy_state.hpp"
#include "vantrel/crypto/org/policy_validation.hpp"
#include "vantrel/mail/delivery/archive_copy_task.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/rule_pack_jobs.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/scan/rules/rule_state.hpp"
#include "vantrel/scan/rules/rule_updates.hpp"

namespace vantrel::api {

namespace {

constexpr std::string_view kStartTarget = "vantrel::api::session";
constexpr std::string_view kStartRuleTarget = "vantrel::api::session::rule_updates";
// How long the stop waits for the senders' passes to end before it closes the store anyway.
constexpr rt::Duration kSenderSettleBound = std::chrono::seconds(10);

template <class T>
KindResult<T> kind_of_job(mail::DeliveryEngine& engine, mail::StoreJobResult<T> r) {
  if (r.changed) {
    mail::signal_change(engine);
    mail::send_event(engine, mail::EngineEvent{mail::engine_event::Changed{}});
  }
  if (!r.outcome) return std::unexpected(session_error_kind(r.outcome.error()));
  return std::move(*r.outcome);
}

// The session's side of the rule-pack update task.
class StartRuleHost final : public scan::rules::RuleUpdateHost {
 public:
  StartRuleHost(std::shared_ptr<scan::rules::RuleState> rules, mail::EngineHandle engine,
                const config::Deployment* deployment)
      : rules_(std::move(rules)), engine_(std::move(engine)), deployment_(deployment) {}
  scan::rules::RuleState& rule_state() override { return *rules_; }
  const config::Deployment* deployment() const override {
    return deployment_ != nullptr ? deployment_ : scan::rules::RuleUpdateHost::deployment();
  }
  std::unique_ptr<scan::rules::RulePackFetcher> rule_pack_fetcher(std::string_view url) override {
    return scan::rules::rule_pack_client_fetcher(url, deployment());
  }
  rt::awaitable<std::expected<void, proto::ErrorKind>> save_rule_pack(
      proto::Bytes envelope) override {
    auto engine = engine_.lock();
    if (!engine) co_return std::unexpected(proto::ErrorKind::Internal);
    auto r =
        co_await mail::save_rule_pack_job(mail::engine_job_context(engine), std::move(envelope));
    if (!r.outcome) co_return std::unexpected(session_error_kind(r.outcome.error()));
    co_return std::expected<void, proto::ErrorKind>{};
  }

 private:
  std::shared_ptr<scan::rules::RuleState> rules_;
  std::weak_ptr<mail::DeliveryEngine> engine_;
  const config::Deployment* deployment_;
};

// The rule update task holds its host; the host holds the session's rule state and a weak
// reference to the engine.
rt::awaitable<void> rule_update_task(std::shared_ptr<scan::rules::RuleUpdateHost> host) {
  std::weak_ptr<scan::rules::RuleUpdateHost> weak = host;
  auto keep = std::move(host);
  co_await scan::rules::check_rule_updates(weak);
}

// The other own devices of the signed list as the peer tables hold them.
std::vector<mail::SharedPeerDevice> own_peer_devices(const Account& account,
                                                     const proto::DeviceId& own) {
  std::vector<mail::SharedPeerDevice> out;
  const auto digest = own_user_fp_digest(account);
  for (const auto& e : account.own_device.device_list.devices) {
    if (e.device_id == own) continue;
    auto p = std::make_shared<mail::PeerDevice>();
    p->address = account.user_id;
    p->identity = e.identity_key;
    p->user_digest = digest;
    p->device_id = e.device_id;
    p->entry_value = e.dh_identity;
    p->node_key = mail::node_key_of(e.identity_key);
    p->confirmed = true;
    out.push_back(std::move(p));
  }
  return out;
}

// The session's directory layer: the account's client, anchor and signing settings, with the
// key-transparency pin written through the engine's store jobs, since the engine owns the store
// while the session runs (the account's own layer has no store then).
std::shared_ptr<net::AccountDirectory> session_directory_layer(const Account& account,
                                                               const mail::EngineHandle& engine) {
  if (!account.directory_layer) return nullptr;
  auto layer = std::make_shared<net::AccountDirectory>(*account.directory_layer);
  layer->store = nullptr;
  layer->store_mutex = nullptr;
  std::weak_ptr<mail::DeliveryEngine> weak = engine;
  layer->store_job = [weak](net::StoreStep step) -> rt::awaitable<KindResult<void>> {
    const mail::EngineHandle held = weak.lock();
    if (!held) co_return std::unexpected(proto::ErrorKind::NotInitialized);
    auto body = [step = std::move(step)](mail::MailState&, store::Store& store,
                                         const mail::StoreJobEnv&)
        -> std::expected<KindResult<void>, mail::DeliveryError> { return step(store); };
    auto done = co_await mail::engine_job(held, std::move(body));
    if (!done) co_return std::unexpected(session_error_kind(done.error()));
    co_return std::move(*done);
  };
  return layer;
}

// Undoes a start that failed after the engine started: the session's tasks are aborted with it,
// the engine's loop stop wakes and its tasks are aborted, the endpoint is closed, and the
// account's slot is left taken.
rt::awaitable<void> roll_back(Account& account, std::shared_ptr<Session> session,
                              std::shared_ptr<EngineHandle> engine) {
  session.reset();
  const mail::EngineHandle e = engine->engine();
  engine->shut_down();
  engine.reset();
  account.store_slot = StoreTaken{};
  if (e->endpoint) co_await net::close_endpoint(*e->endpoint);
}

}  // namespace

rt::awaitable<KindResult<SessionHandle>> session_start(SessionConfig config, Account& account) {
  using R = KindResult<SessionHandle>;
  auto fail = [](proto::ErrorKind k) { return R(std::unexpected(k)); };
  // 1. The runtime.
  auto runtime = rt::Handle::current();
  if (!runtime) co_return fail(proto::ErrorKind::Internal);
  if (!config.clock) config.clock = std::make_shared<const proto::SystemClock>();
  if (!config.announcer) config.announcer = endpoint_address_announcer();
  // 2. The store, once.
  auto opening = take_store_opening(account);
  if (!opening) co_return fail(opening.error());
  // 3. Identity values.
  const proto::UserAddress own_address = own_user_fingerprint(account);
  const proto::Digest32 fp_digest = own_user_fp_digest(account);
  const std::string user_id = account_user_id_bytes(account);
  const proto::Bytes identity_key = account_public_key(account);
  // 4. The device secrets, copied through their encoding.
  auto encoded = crypto::encode_device_secrets(account.device_keys);
  if (!encoded) co_return fail(proto::ErrorKind::CryptoFailed);
  auto copied = crypto::decode_device_secrets(*encoded);
  if (!copied) co_return fail(proto::ErrorKind::CryptoFailed);
  auto keys = std::make_shared<const crypto::DeviceKeySet>(std::move(*copied));
  const proto::DeviceId own_id = crypto::device_id(*keys);
  // 5. The own pre-key bundle.
  auto bundle = build_prekey_bundle(account, config.clock->now_unix_secs());
  if (!bundle) co_return fail(bundle.error());
  // 6. The rendezvous key.
  auto rdv = crypto::rdv_own_key(account.identity_row.identity_seeds.view());
  if (!rdv) co_return fail(proto::ErrorKind::CryptoFailed);
  // 7. The device map.
  std::map<proto::DeviceId, proto::DeviceListEntry> device_map;
  for (const auto& e : account.own_device.device_list.devices) device_map[e.device_id] = e;
  // 8. The initial load on the blocking pool.
  struct Loaded {
    std::optional<store::Store> store;
    KindResult<SessionData> data{std::unexpected(proto::ErrorKind::Internal)};
  };
  auto held = std::make_shared<store::Store>(std::move((*opening)->store));
  opening->reset();
  // The mail state, which the engine start needs, is read on a second connection meanwhile (the
  // connection is open, its keys copied, before the load below touches the store). A start that
  // fails here waits for that read; the engine start takes it over otherwise.
  auto mail_state = co_await read_mail_state_beside(held);
  auto load = [held]() {
    Loaded out;
    out.data = load_session_data(*held);
    out.store.emplace(std::move(*held));
    return out;
  };
  // The scanning state (the built-in rule pack compiled) needs nothing the load reads: it is
  // built on a second blocking job meanwhile, and awaited before the load's answer is looked at,
  // so a failed load leaves no job behind.
  auto scan_job = [] { return new_scan_state(); };
  auto scan_task = runtime->spawn("new_scan_state", detail::blocking_task(std::move(scan_job)));
  std::optional<Loaded> loaded_job = co_await detail::blocking_task(std::move(load));
  auto scan_joined = co_await scan_task.join();
  if ((!loaded_job || !loaded_job->data) && mail_state) (void)co_await mail_state->join();
  if (!loaded_job) co_return fail(proto::ErrorKind::Internal);
  Loaded loaded = std::move(*loaded_job);
  if (!loaded.data) co_return fail(loaded.data.error());
  std::shared_ptr<ScanningCell> scanning;
  if (scan_joined && *scan_joined) scanning = std::move(**scan_joined);
  SessionData data = std::move(*loaded.data);
  // 9, 10. The shared cells and the engine.
  EngineStart es{std::move(*loaded.store),
                 keys,
                 fp_digest,
                 user_id,
                 std::move(data.contact_rows),
                 own_peer_devices(account, own_id),
                 std::move(mail_state)};
  auto started = co_await start_engine(config, std::move(es));
  if (!started) co_return fail(session_error_kind(started.error()));
  std::shared_ptr<EngineHandle> engine = std::move(*started);
  std::shared_ptr<Session> session;
  // From here a failure releases the session (its tasks aborted), shuts the engine down, closes
  // the endpoint and gives the store slot back as taken.
  const mail::EngineHandle& e = engine->engine();
  // 11. The account keeps the engine's store; the contacts state.
  mark_store_opened(account, e->store);
  auto contacts_state = new_contacts_state(e, *runtime);
  // 12. The session record.
  session = std::make_shared<Session>(*runtime, new_change_channel());
  session->own_address = own_address;
  session->user_id = user_id;
  session->identity_key = identity_key;
  session->contact_key_check_period = config.contact_key_check_period;
  session->contact_key_check_spacing = config.contact_key_check_spacing;
  session->engine = engine;
  session->clock = config.clock;
  session->announcer = config.announcer;
  session->contact_records = e->contacts;
  session->key_records = e->contacts;
  session->contacts_state = contacts_state;
  session->contacts = new_contacts_handle(own_address, e->contacts, e->contacts, contacts_state);
  session->identity = std::make_shared<IdentityCell>(
      IdentityCell{crypto::DeviceKeySet(*keys), fp_digest, own_address, account.identity_key});
  session->org_state = std::make_shared<OrgStateCell>();
  // The state was checked whole at load.
  if (data.policy_state) OrgPolicySlot(*session->org_state).set_org_state(data.policy_state);
  // A scan job that threw is built again here, on the start's own thread.
  session->scanning = scanning ? std::move(scanning) : new_scan_state();
  {
    auto guard = co_await session->loaded_state.lock();
    *guard = own_state_from_load(std::move(data.drafts), data.groups);
  }
  session->identity_record = std::move(data.identity);
  session->signature_settings = std::move(data.signatures);
  if (data.org_pins) session->own_addresses = std::move(*data.org_pins);
  session->device_state.own_reach = data.own_reach;
  session->rendezvous_key = std::move(*rdv);
  session->device_map = std::move(device_map);
  if (config.directory_on) session->directory = session_directory_layer(account, e);
  session->watch = session_watch_state(config, account);
  if (session->watch->directory)
    contacts_state->key_changes = session->watch->directory->key_changes;
  session->device_list = account.own_device.device_list;
  link_contacts_state(*contacts_state, session);
  threat_intel_client_for_session(*session, config.deployment);
  // The names the session starts with: the profile's and the contact book's.
  (void)co_await session_names(*session);
  // 13. The own reach into the engine's tables.
  std::map<proto::DeviceId, mail::PeerReach> reach;
  {
    std::lock_guard lock(session->device_state_mutex);
    reach = session->device_state.own_reach;
  }
  for (const auto& [id, r] : reach) mail::set_own_device_reach(*e, id, r);
  // 14. The policy pass (only with a stored policy state and an installed policy).
  auto policy = session_policy();
  if (policy && data.policy_state) {
    auto pass = co_await policy->apply_pass(session);
    if (!pass) {
      co_await roll_back(account, std::move(session), std::move(engine));
      co_return fail(pass.error());
    }
  }
  // The archive copies still waiting from an earlier session go back on the engine's queue
  // (and on their way, once the policy pass above bound the archive).
  if (auto restored = co_await mail::archive_queue_restore(e); !restored) {
    co_await roll_back(account, std::move(session), std::move(engine));
    co_return fail(session_error_kind(restored.error()));
  }
  // 15. The sponsor slots.
  auto sponsor = co_await records::load_sponsor_state(e);
  if (!sponsor) {
    co_await roll_back(account, std::move(session), std::move(engine));
    co_return fail(sponsor.error());
  }
  if (!(*sponsor == proto::SponsorState{})) {
    auto grants = records::sponsor_grant_set(*sponsor, session_now_secs(*session));
    std::shared_ptr<const mail::SponsorBook> book;
    if (grants.book) book = std::make_shared<const mail::SponsorBook>(std::move(*grants.book));
    std::shared_ptr<const mail::OwnGrants> own;
    if (grants.own) own = std::make_shared<const mail::OwnGrants>(std::move(*grants.own));
    co_await e->sponsor_book.set(std::move(book));
    co_await e->own_grants.set(std::move(own));
  }
  // 16. The own-device sync, with two or more devices.
  if (session->device_map.size() >= 2) {
    std::vector<proto::PreKeyBundle> bundles{*bundle};
    if (config.directory_on && account.directory_layer) {
      auto lookup = own_lookup_factory(account, config.own_lookup_limit);
      if (auto found = co_await lookup()) {
        for (auto& b : *found) bundles.push_back(std::move(b));
      }
    }
    auto confirmed = enroll_confirm_check(session->device_list, bundles);
    auto synced = co_await sync_own_devices(session, std::move(confirmed));
    if (!synced) {
      co_await roll_back(account, std::move(session), std::move(engine));
      co_return fail(synced.error());
    }
  }
  // 17. The policy sync.
  if (policy && data.policy_state) {
    auto synced = co_await policy->sync(session);
    if (!synced) {
      VANTREL_EVENT(rt::log::Level::Warn, kStartTarget, "archive_proof_sync_failed",
                    rt::log::code(synced.error()));
    }
  }
  // 18. The saved rule pack.
  const auto rule_keys = session_rule_pack_keys(config.deployment);
  if (!rule_keys.empty()) {
    auto rule_ctx = mail::engine_job_context(e);
    auto saved = co_await mail::load_rule_pack_job(std::move(rule_ctx));
    if (saved.outcome && *saved.outcome && session->scanning->rules) {
      auto rules = session->scanning->rules;
      auto envelope = std::move(**saved.outcome);
      auto install = [rules, envelope = std::move(envelope), rule_keys]() {
        return scan::rules::install_rule_pack_any_key(*rules, envelope, rule_keys);
      };
      auto done = co_await detail::blocking_task(std::move(install));
      const std::expected<std::uint64_t, proto::ErrorKind> installed =
          done ? std::move(*done) : std::unexpected(proto::ErrorKind::Internal);
      if (!installed) {
        VANTREL_EVENT(rt::log::Level::Warn, kStartRuleTarget, "scan_rules_saved_refused",
                      rt::log::code(installed.error()));
      }
    }
  }
  // 19, 20. The session tasks in their fixed order (the slots of the tasks built so far).
  {
    std::vector<rt::TaskHandle<void>> spawned;
    if (session->scanning->rules) {
      auto host = std::make_shared<StartRuleHost>(session->scanning->rules, e, config.deployment);
      spawned.push_back(runtime->spawn("check_rule_updates", rule_update_task(std::move(host))));
    }
    std::lock_guard lock(session->tasks_mutex);
    for (auto& t : spawned) session->tasks.push_back(std::move(t));
  }
  install_arrival_processing();
  spawn_session_send_tasks(session, config.dispatch_period, config.snooze_wake_period,
                           config.autosync_period);
  spawn_contact_keys_check_task(session);
  // 21. A pending deletion notice.
  {
    auto notice_ctx = mail::engine_job_context(e);
    auto notice = co_await records::account_deleted_job(std::move(notice_ctx));
    if (notice.changed) {
      mail::signal_change(*e);
      mail::send_event(*e, mail::EngineEvent{mail::engine_event::Changed{}});
    }
    if (notice.outcome && *notice.outcome)
      mark_account_deleted(session, std::move(**notice.outcome));
  }
  // 22.
  VANTREL_EVENT(rt::log::Level::Info, kStartTarget, "session_started");
  co_return R(std::move(session));
}

rt::awaitable<void> session_stop(const SessionHandle& session) {
  if (!session) co_return;
  // 1, 2. The tasks, each aborted then awaited, in registration order.
  std::vector<rt::TaskHandle<void>> tasks;
  {
    std::lock_guard lock(session->tasks_mutex);
    tasks = std::move(session->tasks);
    session->tasks.clear();
  }
  for (auto& t : tasks) {
    t.abort();
    try {
      (void)co_await t.join();
    } catch (const rt::TaskAborted&) {
      throw;
    } catch (...) {
    }
  }
  // The contact book's last change is saved and its background runs end before the engine
  // and the store go.
  if (session->contacts_state) co_await finish_contact_runs(*session->contacts_state);
  // 3. The engine: the loop stop, its tasks aborted without a wait, the endpoint closed.
  const mail::EngineHandle engine = session->engine->engine();
  session->engine->shut_down();
  if (engine->endpoint) co_await net::close_endpoint(*engine->endpoint);
  // Senders run as tasks of their own: the stopping engine starts no new pass, and the passes
  // still running (their dials fail on the closed endpoint) end before the store closes.
  auto settling = mail::senders_finished(engine, kSenderSettleBound);
  if (!co_await std::move(settling)) {
    VANTREL_EVENT(rt::log::Level::Warn, kStartTarget, "senders_still_running");
  }
  // The index is closed before the store it lives in; later index calls fail.
  if (auto index = session_index(*session)) {
    auto close_index = [index = std::move(index)]() {
      index->close();
      return true;
    };
    (void)co_await detail::blocking_task(std::move(close_index));
  }
  // 4. The store.
  auto ctx = mail::engine_job_context(engine);
  auto close = [](mail::MailState&, store::Store& store,
                  const mail::StoreJobEnv&) -> std::expected<std::monostate, mail::DeliveryError> {
    if (auto r = store::close_store(store); !r) {
      return std::unexpected(mail::DeliveryError::storage(std::move(r.error())));
    }
    return std::monostate{};
  };
  auto r = co_await mail::run_store_job(std::move(ctx), std::move(close));
  if (!r.outcome) {
    VANTREL_EVENT(rt::log::Level::Warn, kStartTarget, "store_close_failed",
                  rt::log::code(session_error_kind(r.outcome.error())));
  }
  VANTREL_EVENT(rt::log::Level::Info, kStartTarget, "session_stopped");
}

}  // namespace vantrel::api
