#pragma once
// The session's small operations: the scanning state and its optional clients, the contacts
// state, the policy questions, the device hub and the session's flags.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/session/hub_view.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/ipc/contacts/contacts.hpp"
#include "vantrel/mail/delivery/blocking_jobs.hpp"
#include "vantrel/mail/delivery/contact_view.hpp"
#include "vantrel/proto/base/app_version.hpp"
#include "vantrel/proto/encoding/key_types.hpp"

namespace vantrel::scan::rules {
class DigestLookup;  // scan/rules/rule_state.hpp
}

namespace vantrel::api {

// ---- scanning ----
// The deployment's rule-pack keys that decode as 1,984-byte hybrid public keys, in list order
// (`deployment` none: the installed one; no deployment: none).
std::vector<proto::HybridPublicKey> session_rule_pack_keys(const config::Deployment* deployment);
// The threat-intelligence client of the deployment's endpoint (else VANTREL_THREAT_INTEL_URL),
// stored in the session's scanning cell and handed to its rule state as the known-bad list; a
// refused address logs "threat_intel_refused".
void threat_intel_client_for_session(Session& session, const config::Deployment* deployment);
std::shared_ptr<ScanningCell> new_scan_state();
// The known-bad list of the scanner through `client`: each question sends only the 4-byte prefix
// and waits on `runtime` at most the client's deadline; no answer, a failed status or a body
// that is not whole entries is no answer.
std::shared_ptr<scan::rules::DigestLookup> threat_intel_digest_lookup(
    rt::Handle runtime, net::ThreatIntelClient client);
// Hands the cell's client (as `threat_intel_digest_lookup` on the session's runtime) to the
// cell's rule state; without a client the state keeps no source. Called again when either is
// replaced.
void hand_reputation_source(Session& session);

// ---- contacts ----
std::shared_ptr<ContactsState> new_contacts_state(mail::EngineHandle engine,
                                                  std::optional<rt::Handle> runtime);
// Links the state to its session once; later calls change nothing.
void link_contacts_state(ContactsState& state, const SessionHandle& session);
// Broadcasts one change; with no subscriber it is dropped.
void publish_contact_change(ContactsState& state, ContactChange change);
// A new receiver of the state's contact changes: it sees only changes published after the call,
// and is told that it lagged when it falls more than 256 changes behind.
rt::BroadcastReceiver<ContactChange> contacts_change_receiver(ContactsState& state);
// The stored request status of `address`, or none.
std::optional<std::uint8_t> request_state_of(ContactsState& state, const std::string& address);
// A subscription of the key-change source when there is one, else a receiver of a channel whose
// sender is already gone (closed at its first wait).
rt::BroadcastReceiver<KeyChange> key_change_channel(ContactsState& state);
// The service's access token: VANTREL_SERVICE_TOKEN when set, else the build's development token
// (a CMake setting).
std::string service_token_copy();
// The user's name as the own-address record holds it (the field after the address): the
// session's own address handle.
std::string_view slice_view(const Session& session);
std::shared_ptr<ContactsHandle> new_contacts_handle(
    const proto::UserAddress& own_address, std::shared_ptr<mail::SharedContacts> contact_records,
    std::shared_ptr<mail::SharedContacts> key_records, std::shared_ptr<ContactsState> state);
// Under the contacts handle's lock, replaces its list value.
void store_under_lock(ContactsHandle& handle, std::vector<std::string> value);

// ---- service addresses ----
// Trims white space at both ends and every trailing '/'; the rest must be non-empty, at most 256
// bytes and begin with "https://", or with "http://" for a host in 127.0.0.0/8, ::1 or
// "localhost"; else invalid_settings.
KindResult<std::string> trim_trailing_slashes(std::string_view text);

// ---- policy ----
struct PolicyRestrictions {
  std::optional<std::uint64_t> attachment_limit;
  std::uint16_t blocked_types = 0;  // bit n for type code n
  bool cleared = false;
};
PolicyRestrictions policy_restrictions(Session& session);
// The client's own version (the build setting).
inline constexpr std::string_view kAppVersion = proto::kAppVersionText;
// none: no restriction; policy_locked when the policy's minimum app version is above `version`.
std::optional<proto::ErrorKind> app_version_check(const proto::PolicyDocument& document,
                                                  std::string_view version = kAppVersion);
std::optional<proto::ErrorKind> unlock_policy_checks(Session& session);
// Publishes the effective policy on the session's summary channel: nearby discovery off or on,
// and whether the device is restricted: its lock verdict at `now` is anything but none (a wipe
// order, a revoked device, an app below the minimum version, a policy left unconfirmed for more
// than 7 days under `lock_when_out_of_date`). A restricted device is answered policy_locked.
std::optional<proto::ErrorKind> publish_policy_snapshot(Session& session, std::uint64_t now);
// policy_locked while the device is restricted (`publish_policy_snapshot` at the session's now).
std::optional<proto::ErrorKind> send_policy_check(Session& session);
bool app_locked_by_version(Session& session);
bool policy_watch_running(Session& session);

// ---- shared objects for the account-level session ----
// The settings' store access: a copy of the session's identity key bytes as its label and the
// engine's store behind the lock its jobs take.
std::shared_ptr<mail::SettingsStoreAccess> session_reach_copy(const Session& session);
// The settings' mail backend: the session's runtime, engine and clock (new references).
std::shared_ptr<mail::MailSettingsBackend> session_summary_copy(const Session& session);

// The store access's byte answer for a kind (0: none).
std::uint8_t store_answer_of(std::optional<proto::ErrorKind> kind) noexcept;
// The kind of a byte answer: none for 0, internal for a byte that names no kind.
std::optional<proto::ErrorKind> kind_of_store_answer(std::uint8_t answer) noexcept;

// A read under the store lock that hands each value it finds to `emit` and answers a kind or
// none.
template <class T>
using ValueVisit = std::function<std::optional<proto::ErrorKind>(
    store::Store&, const std::function<void(T)>& emit)>;

// Runs `visit` once under the store lock of `reach`, expecting exactly one value: the value, the
// kind `visit` answered, or internal when it answered none and emitted no value or more than one.
template <class T>
KindResult<T> read_single_value(const mail::SettingsStoreAccess& reach,
                                const ValueVisit<T>& visit) {
  std::optional<T> value;
  std::size_t emitted = 0;
  const std::function<void(T)> emit = [&](T v) {
    if (emitted++ == 0) value.emplace(std::move(v));
  };
  const std::uint8_t answer = reach.with_store(
      [&](store::Store& store) -> std::uint8_t { return store_answer_of(visit(store, emit)); });
  if (auto kind = kind_of_store_answer(answer)) return std::unexpected(*kind);
  if (emitted != 1) return std::unexpected(proto::ErrorKind::Internal);
  return std::move(*value);
}

// ---- hub and flags ----
void set_hub_state(Session& session, HubConfig config, std::shared_ptr<const HubProvider> provider);
// Five bytes packed in a word; 2 when there is no profile.
std::uint64_t hub_profile(Session& session);
// The device hub as the engine knows it: `devices_hub_view` (hub_view.hpp).
void set_hub_option(Session& session, std::uint8_t value);
void set_spam_purge_option(Session& session, std::uint8_t value);
void set_spam_filter(Session& session, bool on);
void mark_tombstone_seen(Session& session);
// Wakes the change hook's waiter (or keeps one wake-up); nothing while no hook is set.
void session_flag(Session& session);
void replace_own_set(Session& session, std::vector<std::pair<std::string, proto::Bytes>> entries);
// The contact lists the own-account snapshot needs, under the read locks of the contact records
// and then the key records.
mail::ContactLists own_lists_copy(Session& session);

}  // namespace vantrel::api
