#include "vantrel/api/session/session.hpp"

#include "vantrel/api/business/record_rules.hpp"
#include "vantrel/api/session/synced_records.hpp"

#include "vantrel/runtime/log.hpp"

#include "session/static_slot.hpp"
#include "vantrel/mail/delivery/peer_admission.hpp"
#include "vantrel/net/scanning/threat_intel.hpp"
#include "vantrel/scan/rules/rule_state.hpp"

namespace vantrel::api {

namespace {

constexpr std::string_view kDeletionLogTarget = "vantrel::api::session::deletion";

class EndpointAnnouncer final : public AddressAnnouncer {
 public:
  net::AnnounceRecord announce(const net::Endpoint& endpoint) const override {
    const net::PeerAddr addr = net::endpoint_own_addr(endpoint);
    const mail::PeerReach reach = mail::reach_record_of(addr);
    net::AnnounceRecord record;
    record.addrs = reach.direct;
    record.relay = reach.relay;
    return record;
  }
  mail::PeerReach reach(const net::Endpoint& endpoint) const override {
    return mail::reach_record_of(net::endpoint_own_addr(endpoint));
  }
};

detail::StaticSlot<std::shared_ptr<SessionPolicy>>& installed_policy() {
  static detail::StaticSlot<std::shared_ptr<SessionPolicy>> slot;
  return slot;
}
detail::StaticSlot<DeletionHandler>& installed_deletion_handler() {
  static detail::StaticSlot<DeletionHandler> slot;
  return slot;
}

}  // namespace

std::shared_ptr<const AddressAnnouncer> endpoint_address_announcer() {
  return std::make_shared<const EndpointAnnouncer>();
}

SessionConfig session_config_new(EndpointSettings endpoint,
                                 std::optional<PresenceSettings> presence) {
  SessionConfig c;
  c.endpoint = std::move(endpoint);
  c.presence = std::move(presence);
  c.engine = mail::engine_config_default();
  c.announcer = endpoint_address_announcer();
  c.clock = std::make_shared<const proto::SystemClock>();
  return c;
}

ChangeSender new_change_channel() {
  auto pair = rt::broadcast<ArrivalOutcome>(kSessionChangeCapacity).value();
  return std::move(pair.first);
}

// ---- engine handle ----

EngineHandle::EngineHandle(mail::EngineHandle engine, std::vector<rt::TaskHandle<void>> tasks,
                           std::vector<std::string> task_names)
    : engine_(std::move(engine)), tasks_(std::move(tasks)), names_(std::move(task_names)) {}

EngineHandle::~EngineHandle() { shut_down(); }

void EngineHandle::shut_down() {
  if (engine_) mail::stop_delivery_loop(*engine_);
  for (const auto& t : tasks_) t.abort();
}

bool EngineHandle::tasks_finished() const {
  for (const auto& t : tasks_) {
    if (t.valid() && !t.is_finished()) return false;
  }
  return true;
}

mail::EngineEventReceiver EngineHandle::take_receiver() {
  return mail::take_first_receiver(*engine_);
}

// ---- policy and deletion ----

void set_session_policy(std::shared_ptr<SessionPolicy> policy) {
  installed_policy().set(std::move(policy));
}
std::shared_ptr<SessionPolicy> session_policy() { return installed_policy().get(); }
void set_deletion_handler(DeletionHandler handler) {
  installed_deletion_handler().set(std::move(handler));
}
bool deletion_notice(Session& session, proto::ByteView notice) {
  if (!deletion_notice_matches(notice, session.own_address, session.identity_key)) {
    VANTREL_EVENT(rt::log::Level::Warn, kDeletionLogTarget, "account_deletion_notice_refused");
    return false;
  }
  VANTREL_EVENT(rt::log::Level::Warn, kDeletionLogTarget, "account_deletion_notice");
  return true;
}

bool deleted_by_notice(Session& session) { return pending_deletion_notice(session).has_value(); }

void mark_account_deleted(const std::shared_ptr<Session>& session, proto::Bytes notice) {
  if (!session) return;
  if (!deletion_notice(*session, notice)) return;
  DeletionHandler handler = installed_deletion_handler().get();
  {
    std::lock_guard lock(session->deletion_mutex);
    session->deletion_notice = notice;
  }
  if (handler) handler(session, notice);
}
std::optional<proto::Bytes> pending_deletion_notice(Session& session) {
  std::lock_guard lock(session.deletion_mutex);
  return session.deletion_notice;
}

OrgStateCell::OrgStateCell() : summary(rt::watch<PolicySummary>(PolicySummary{}).first) {}

// ---- the record ----

Session::Session(rt::Handle rt, ChangeSender change_sender)
    : runtime(std::move(rt)),
      changes(std::move(change_sender)),
      synced_records(std::make_shared<SyncedRecords>()) {}

Session::~Session() {
  std::vector<rt::TaskHandle<void>> left;
  {
    std::lock_guard lock(tasks_mutex);
    for (const auto& t : tasks) t.abort();
    left = std::move(tasks);
  }
  // The members go next; the task handles last (they only detach).
  engine.reset();
}

const mail::EngineHandle& session_engine(const Session& session) {
  return session.engine->engine();
}

std::uint64_t session_now_secs(const Session& session) { return session.clock->now_unix_secs(); }

std::shared_mutex& session_own_addresses(Session& session) { return session.own_addresses_mutex; }

std::shared_ptr<ContactsHandle> session_contacts(const Session& session) {
  return session.contacts;
}

void session_set_account_dir(Session& session, std::shared_ptr<void> hook,
                             std::filesystem::path dir, std::uint8_t flag) {
  std::lock_guard lock(session.account_dir_mutex);
  session.account_dir_hook = std::move(hook);
  session.account_dir = std::move(dir);
  session.account_dir_flag = flag;
}

void session_set_deliver_while_locked(Session& session, bool on) {
  session.deliver_while_locked.store(on);
}

void register_session_task(Session& session, rt::TaskHandle<void> handle) {
  std::lock_guard lock(session.tasks_mutex);
  session.tasks.push_back(std::move(handle));
}

mail::EngineEventReceiver take_engine_receiver(Session& session) {
  return session.engine->take_receiver();
}

proto::PolicyDocument session_policy_snapshot(Session& session) {
  std::lock_guard lock(session.org_state->policy_mutex);
  if (session.org_state->document) return *session.org_state->document;
  return proto::PolicyDocument{};
}

}  // namespace vantrel::api
