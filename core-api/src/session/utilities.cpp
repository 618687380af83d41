/*
 * Supplies the helpers behind a session: attaching a threat-intelligence source to the scan rules,
 * setting up contacts state, normalising service addresses, turning the organisation policy into
 * lock verdicts, and packing hub details into one integer. Shared state sits in the Session and
 * its cells behind separate mutexes and atomics; several functions copy pointers out under a lock
 * and call the objects after releasing it. A threat-intelligence client must be stored in the
 * scanning cell before hand_reputation_source can pass it to the rules. Unlock and send checks
 * both go through publish_policy_snapshot, which sends a summary as well as returning the verdict.
 */
#include "vantrel/api/session/utilities.hpp"

#include <algorithm>
#include <cctype>
#include <type_traits>

#include "vantrel/api/session/policy/slot.hpp"
#include "vantrel/ipc/contacts/contacts.hpp"
#include "vantrel/mail/delivery/fetch_pass.hpp"
#include "vantrel/net/scanning/threat_intel.hpp"
#include "vantrel/proto/deployment/deployment_install.hpp"
#include "vantrel/proto/deployment/endpoint_resolution.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/proto/text/semver.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/scan/rules/rule_state.hpp"
#include "vantrel/scan/rules/rule_updates.hpp"

namespace vantrel::api {

namespace {

constexpr std::string_view kUtilitiesTarget = "vantrel::api::session";
constexpr std::size_t kServiceAddressMax = 256;

bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The host of "scheme://host[:port][/...]": a bracketed IPv6 literal without its brackets.
std::string_view host_of(std::string_view rest) {
  // The path, query or fragment is cut first, so an '@' or ':' further along cannot be taken for
  // part of the authority.
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    // An unclosed bracket gives an empty host, which the address check below refuses for both
    // schemes.
    if (close == std::string_view::npos) return {};
    return authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 as a dotted quad.
  int parts = 0;
  std::size_t i = 0;
  int first = -1;
  // The `<=` lets a trailing dot open one more, empty part, which the `j == i` test refuses, so
  // "127.0.0.1." is not loopback.
  while (i <= host.size()) {
    std::size_t j = i;
    int value = 0;
    // Reading at most three digits keeps value at 999 or below; a fourth digit then fails the '.'
    // test.
    while (j < host.size() && host[j] >= '0' && host[j] <= '9' && j - i < 3) {
      value = value * 10 + (host[j] - '0');
      ++j;
    }
    if (j == i || value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (j == host.size()) break;
    if (host[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4 && first == 127;
}

}  // namespace

// ---- scanning ----

std::vector<proto::HybridPublicKey> session_rule_pack_keys(const config::Deployment* deployment) {
  // A deployment passed in wins over the installed one; with neither, the key list is empty.
  const config::Deployment* d = deployment != nullptr ? deployment : config::installed_deployment();
  if (d == nullptr) return {};
  return scan::rules::trusted_rule_pack_keys(d);
}

// Each early return leaves a previously stored client, and the source the rules already use, as
// they were.
void threat_intel_client_for_session(Session& session, const config::Deployment* deployment) {
  const config::Deployment* d = deployment != nullptr ? deployment : config::installed_deployment();
  auto base = net::threat_intel_base_url(d);
  if (!base) return;
  std::string address = *base;
  while (!address.empty() && address.back() == '/') address.pop_back();
  if (address.empty()) return;
  auto client = net::threat_intel_client_new(address);
  if (!client) {
    VANTREL_EVENT(rt::log::Level::Warn, kUtilitiesTarget, "threat_intel_refused");
    return;
  }
  {
    // The lock is scoped because hand_reputation_source takes the same mutex itself; calling it
    // with the lock held would block on itself.
    std::lock_guard lock(session.scanning->mutex);
    session.scanning->threat_intel = std::make_shared<net::ThreatIntelClient>(std::move(*client));
  }
  hand_reputation_source(session);
}

namespace {

// Adapts the network lookup to the interface the rule scanner queries, owning the lookup together
// with its runtime handle and client.
class ThreatIntelDigests final : public scan::rules::DigestLookup {
 public:
  ThreatIntelDigests(rt::Handle runtime, net::ThreatIntelClient client)
      : lookup_(std::move(runtime), std::move(client)) {}
  std::optional<std::vector<scan::rules::Digest>> listed(
      std::span<const std::uint8_t, 4> prefix) override {
    net::ThreatIntelPrefix p{};
    std::copy(prefix.begin(), prefix.end(), p.begin());
    // The entries are digests of the same width; the list is not cut here, its bound is the
    // scanner's to apply.
    return lookup_.threat_intel_lookup(p);
  }

 private:
  net::ThreatIntelLookup lookup_;
};
// listed() returns the network result without converting it, which works only while both entry
// types are the same.
static_assert(std::is_same_v<net::ThreatIntelEntry, scan::rules::Digest>);

}  // namespace

std::shared_ptr<scan::rules::DigestLookup> threat_intel_digest_lookup(
    rt::Handle runtime, net::ThreatIntelClient client) {
  return std::make_shared<ThreatIntelDigests>(std::move(runtime), std::move(client));
}

// Both pointers are read under one lock, so they belong together. Without a client the extra
// source is set to null, which clears an earlier one; the lookup receives its own copy of the
// client.
void hand_reputation_source(Session& session) {
  if (session.scanning == nullptr) return;
  std::shared_ptr<net::ThreatIntelClient> client;
  std::shared_ptr<scan::rules::RuleState> rules;
  {
    std::lock_guard lock(session.scanning->mutex);
    client = session.scanning->threat_intel;
    rules = session.scanning->rules;
  }
  if (rules == nullptr) return;
  rules->set_extra_source(client ? threat_intel_digest_lookup(session.runtime, *client) : nullptr);
}

std::shared_ptr<ScanningCell> new_scan_state() {
  auto cell = std::make_shared<ScanningCell>();
  cell->rules = scan::rules::new_rule_state(nullptr);
  return cell;
}

// ---- contacts ----

ContactsState::ContactsState(mail::EngineHandle e, std::optional<rt::Handle> rt)
    : runtime(std::move(rt)),
      engine(std::move(e)),
      changes(rt::broadcast<ContactChange>(256).value().first) {}

ContactsState::~ContactsState() = default;

std::shared_ptr<ContactsState> new_contacts_state(mail::EngineHandle engine,
                                                  std::optional<rt::Handle> runtime) {
  return std::make_shared<ContactsState>(std::move(engine), std::move(runtime));
}

// The first link wins: later calls return without replacing the session, even if they name a
// different one.
void link_contacts_state(ContactsState& state, const SessionHandle& session) {
  std::lock_guard lock(state.link_mutex);
  if (state.linked) return;
  state.session = session;
  state.linked = true;
}

void publish_contact_change(ContactsState& state, ContactChange change) {
  (void)state.changes.send(std::move(change));
}

rt::BroadcastReceiver<ContactChange> contacts_change_receiver(ContactsState& state) {
  return state.changes.subscribe();
}

// An absent address gives nullopt, which keeps it distinct from a stored state of 0.
std::optional<std::uint8_t> request_state_of(ContactsState& state, const std::string& address) {
  std::lock_guard lock(state.request_mutex);
  const auto it = state.requests.find(address);
  if (it == state.requests.end()) return std::nullopt;
  return it->second;
}

rt::BroadcastReceiver<KeyChange> key_change_channel(ContactsState& state) {
  if (state.key_changes) return state.key_changes->subscribe();
  // With no key-change source, the caller still gets a valid receiver, but its sender is destroyed
  // at once, so no change can arrive on it.
  auto pair = rt::broadcast<KeyChange>(1).value();
  auto rx = std::move(pair.second);
  { auto gone = std::move(pair.first); }
  return rx;
}

std::string service_token_copy() { return config::service_token_override(); }

// Returns a view rather than a copy, so it must not outlive the session's handle text.
std::string_view slice_view(const Session& session) { return session.own_address.handle; }

// The address is copied while records and state stay shared, so handles built from the same
// pointers see the same data.
std::shared_ptr<ContactsHandle> new_contacts_handle(
    const proto::UserAddress& own_address, std::shared_ptr<mail::SharedContacts> contact_records,
    std::shared_ptr<mail::SharedContacts> key_records, std::shared_ptr<ContactsState> state) {
  auto h = std::make_shared<ContactsHandle>();
  h->own_address = own_address;
  h->contact_records = std::move(contact_records);
  h->key_records = std::move(key_records);
  h->contacts_state = std::move(state);
  return h;
}

void store_under_lock(ContactsHandle& handle, std::vector<std::string> value) {
  // Declared outside the locked scope so that the previous list is freed after the mutex is
  // released.
  std::vector<std::string> old;
  {
    std::lock_guard lock(handle.lists_mutex);
    old = std::exchange(handle.lists, std::move(value));
  }
}

// ---- service addresses ----

KindResult<std::string> trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && is_white(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white(text.back())) text.remove_suffix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  // The limit applies after trimming, and exactly 256 characters still pass. Slashes alone end up
  // empty and are refused here.
  if (text.empty() || text.size() > kServiceAddressMax) {
    return std::unexpected(proto::ErrorKind::InvalidSettings);
  }
  constexpr std::string_view kHttps = "https://";
  constexpr std::string_view kHttp = "http://";
  if (text.starts_with(kHttps)) {
    if (host_of(text.substr(kHttps.size())).empty()) {
      return std::unexpected(proto::ErrorKind::InvalidSettings);
    }
    return std::string(text);
  }
  if (text.starts_with(kHttp) && is_loopback_host(host_of(text.substr(kHttp.size())))) {
    return std::string(text);
  }
  return std::unexpected(proto::ErrorKind::InvalidSettings);
}

// ---- policy ----

PolicyRestrictions policy_restrictions(Session& session) {
  const proto::PolicyDocument doc = session_policy_snapshot(session);
  PolicyRestrictions r;
  r.attachment_limit = doc.content.max_attachment_bytes;
  for (const auto type : doc.content.blocked_types) {
    const auto code = static_cast<unsigned>(type);
    // Each type code becomes one bit of a 16-bit mask: codes 1 and 3 add 2 and 8. Codes of 16 and
    // up have no bit there and are skipped.
    if (code < 16) r.blocked_types = static_cast<std::uint16_t>(r.blocked_types | (1u << code));
  }
  return r;
}

std::optional<proto::ErrorKind> app_version_check(const proto::PolicyDocument& document,
                                                  std::string_view version) {
  const auto& min = document.security.min_app_version;
  // The minimum binds only when the policy also asks for a lock; a minimum alone locks nothing.
  if (!min || !document.security.lock_when_out_of_date) return std::nullopt;
  const auto running = proto::parse_semver(version);
  // A version that cannot be parsed counts as out of date, so the check fails closed.
  if (!running) return proto::ErrorKind::PolicyLocked;
  const proto::AppVersion have{static_cast<std::uint16_t>(running->major),
                               static_cast<std::uint16_t>(running->minor),
                               static_cast<std::uint16_t>(running->patch)};
  // The comparison is strict, so running exactly the minimum version passes.
  if (have < *min) return proto::ErrorKind::PolicyLocked;
  return std::nullopt;
}

std::optional<proto::ErrorKind> unlock_policy_checks(Session& session) {
  return publish_policy_snapshot(session, session_now_secs(session));
}

std::optional<proto::ErrorKind> publish_policy_snapshot(Session& session, std::uint64_t now) {
  // The device lock verdict (wipe order, revoked device, minimum app version, a policy left
  // unconfirmed too long) over the state held; the version check covers a document held alone.
  const EffectivePolicy effective = OrgPolicySlot(session).effective_policy(now);
  const proto::PolicyDocument doc = session_policy_snapshot(session);
  const bool restricted = effective.restricted || app_version_check(doc).has_value();
  PolicySummary summary;
  summary.first = 0;
  summary.second = 1;
  summary.nearby_off =
      std::any_of(doc.contacts.discovery_off.begin(), doc.contacts.discovery_off.end(),
                  [](auto m) { return m == proto::DiscoveryMethod::Nearby; });
  summary.restricted = restricted;
  // Sent before the verdict is returned, so both locked and unlocked outcomes reach the summary
  // channel.
  session.org_state->summary.send(summary);
  if (restricted) return proto::ErrorKind::PolicyLocked;
  return std::nullopt;
}

// Not a pure query: each call also recomputes the policy and sends a new summary.
std::optional<proto::ErrorKind> send_policy_check(Session& session) {
  if (unlock_policy_checks(session)) return proto::ErrorKind::PolicyLocked;
  return std::nullopt;
}

// Looks at the version rule alone and sends no summary, unlike the checks above.
bool app_locked_by_version(Session& session) {
  return app_version_check(session_policy_snapshot(session)).has_value();
}

// Reports whether a policy state is held; no task or thread is examined.
bool policy_watch_running(Session& session) {
  std::lock_guard lock(session.org_state->policy_mutex);
  return session.org_state->policy_state.has_value();
}

// ---- hub and flags ----

void set_hub_state(Session& session, HubConfig config,
                   std::shared_ptr<const HubProvider> provider) {
  // Keeps the replaced state alive past the lock, so its provider is not released while hub_mutex
  // is held.
  std::optional<HubState> old;
  {
    std::lock_guard lock(session.hub_mutex);
    old = std::exchange(session.hub, HubState{std::move(config), std::move(provider)});
  }
}

// Packs five values, one per byte from the lowest: activity, option, first flag, role code, capped
// amount. State 2, option 1, first flag 0, role 0 with the second flag set, and an amount of 5 *
// 2^30 give 0x502000101.
std::uint64_t hub_profile(Session& session) {
  // Cannot collide with a packed result, whose lowest byte is only ever 0 or 1.
  constexpr std::uint64_t kNoProfile = 2;
  std::optional<HubState> hub;
  {
    std::lock_guard lock(session.hub_mutex);
    // The copy shares ownership of the provider, so it survives a concurrent set_hub_state while
    // being queried without the lock.
    hub = session.hub;
  }
  if (!hub || !hub->provider) return kNoProfile;
  const proto::DeviceId own = session_engine(session)->own_device;
  std::optional<std::uint8_t> role;
  {
    std::lock_guard lock(session.device_list_mutex);
    for (const auto& e : session.own_device_list) {
      if (e.id == own) {
        role = e.role;
        break;
      }
    }
  }
  if (!role) return kNoProfile;
  const auto flags = hub->provider->flags();
  std::uint8_t code = 0;
  // Stored roles are renumbered: 0 becomes 1 or 2 depending on the second flag, 1 becomes 4, 2
  // becomes 3, and unknown roles become 0.
  switch (*role) {
    case 0:
      code = flags.second ? 2 : 1;
      break;
    case 1:
      code = 4;
      break;
    case 2:
      code = 3;
      break;
    default:
      code = 0;
      break;
  }
  const std::uint8_t state = hub->provider->state();
  const auto [ok, amount] = hub->provider->amount(hub->config.text);
  const std::uint64_t b0 = (state == 2 || (state & 1) != 0) ? 1 : 0;
  const std::uint64_t b1 = (code <= 2 && session.hub_option.load() != 0) ? 1 : 0;
  const std::uint64_t b2 = flags.first;
  const std::uint64_t b3 = code;
  // Counts whole units of 2^30 and caps at 255 to fit one byte; a failed query reports 0.
  const std::uint64_t b4 = ok ? std::min<std::uint64_t>(amount >> 30, 255) : 0;
  return b0 | (b1 << 8) | (b2 << 16) | (b3 << 24) | (b4 << 32);
}

DevicesHubView devices_hub_view(Session& session) {
  const auto hub = mail::hub_snapshot(*session_engine(session));
  DevicesHubView view;
  if (hub.device) view.hub_device_id = proto::id16_to_hex(*hub.device);
  if (hub.second) view.standby_device_id = proto::id16_to_hex(*hub.second);
  view.hub_flag = hub.hub_flag;
  const std::uint64_t profile = hub_profile(session);
  // Takes the role byte back out of the packed value; the cast drops the amount above it. Codes 1
  // and 2 both stem from stored role 0.
  const auto role_code = static_cast<std::uint8_t>(profile >> 24);
  view.ask_start_at_login = profile != 2 && view.hub_flag && (role_code == 1 || role_code == 2);
  return view;
}

std::shared_ptr<mail::SettingsStoreAccess> session_reach_copy(const Session& session) {
  return std::make_shared<mail::SettingsStoreAccess>(session.identity_key,
                                                     session_engine(session)->store);
}

std::shared_ptr<mail::MailSettingsBackend> session_summary_copy(const Session& session) {
  return std::make_shared<mail::MailSettingsBackend>(session.runtime, session_engine(session),
                                                     session.clock);
}

// Shifts kinds up by one so that 0 can mean no error: the kind numbered 4 is stored as 5, and
// kind_of_store_answer turns 5 back into 4.
std::uint8_t store_answer_of(std::optional<proto::ErrorKind> kind) noexcept {
  if (!kind) return 0;
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(*kind) + 1);
}

std::optional<proto::ErrorKind> kind_of_store_answer(std::uint8_t answer) noexcept {
  if (answer == 0) return std::nullopt;
  // An answer beyond the known kinds maps to Internal instead of being cast to an invalid enum
  // value.
  if (static_cast<std::size_t>(answer - 1) >= proto::kErrorKindCount) {
    return proto::ErrorKind::Internal;
  }
  return static_cast<proto::ErrorKind>(answer - 1);
}

// Any nonzero value counts as on in hub_profile, which reports it only for role codes up to 2.
void set_hub_option(Session& session, std::uint8_t value) { session.hub_option.store(value); }
void set_spam_purge_option(Session& session, std::uint8_t value) {
  session.spam_purge_option.store(value);
}

void set_spam_filter(Session& session, bool on) { session.spam_filter.store(on); }
void mark_tombstone_seen(Session& session) { session.tombstone_seen.store(1); }

// The hook is copied under its mutex and notified outside it; with no hook set, nothing happens.
void session_flag(Session& session) {
  std::shared_ptr<rt::Notify> hook;
  {
    std::lock_guard lock(session.change_hook_mutex);
    hook = session.change_hook;
  }
  if (hook) hook->notify_one();
}

void replace_own_set(Session& session, std::vector<std::pair<std::string, proto::Bytes>> entries) {
  std::map<std::string, proto::Bytes> next;
  // The map is built before locking, and for duplicate keys the last entry wins.
  for (auto& [k, v] : entries) next[std::move(k)] = std::move(v);
  // Declared after `next`, so it unlocks first and the swapped-out map is freed without the mutex
  // held.
  std::lock_guard lock(session.own_set_mutex);
  session.own_set.swap(next);
}

mail::ContactLists own_lists_copy(Session& session) {
  // Blocks the calling thread until the records can be read, so a long-running writer delays the
  // caller.
  auto state = session.contact_records->state.read_blocking();
  auto keys = session.key_records->keys.read_blocking();
  return mail::contact_lists_of(*state);
}

}  // namespace vantrel::api
