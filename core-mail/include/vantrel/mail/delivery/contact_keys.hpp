#pragma once
// The contact key book: every contact's identity key, signed device list, confirmed devices,
// pre-key bundles, a pending identity-key change and the key history, and the operations that
// change them. A verified directory answer is folded in by `kt_check_contact_key`, the
// transparency log's digest confirms (or rolls back) the list in `kt_verify_contact_record`, and
// only the user's decision applies a different identity key. Everything here is pure: no lock,
// no waiting, no input or output. The caller holds the contacts state's write lock.
//
// A failed operation leaves the entry as it was, except `TransparencyMismatch`, which is
// returned after the last confirmed list has been put back.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/proto/identity/contact_keys.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::net {
struct VerifiedLookup;
}

namespace vantrel::mail {

// The session's key book: the contact's handle to its entry. Two addresses with one handle reach
// the same entry.
using ContactKeyBook = std::map<std::string, proto::ContactKeyEntry>;

enum class ContactKeyError : std::uint8_t {
  BadIdentityKey = 0,      // does not parse, is not 1,984 bytes, or is not the address's
  BadDeviceList = 1,       // a list fails its verification for any reason but rollback
  DeviceListRollback = 2,  // a list's version is not above the stored one
  BadPreKeyBundle = 3,     // a bundle is refused
  TransparencyMismatch = 4,
  UnknownContact = 5,
  NoPendingChange = 6,
  BadRecord = 7,  // a record cannot be encoded or a stored one cannot be decoded
};
std::string_view contact_key_error_name(ContactKeyError e) noexcept;

template <class T>
using ContactKeyResult = std::expected<T, ContactKeyError>;

struct KeyCheckOutcome {
  enum class Kind : std::uint8_t { Unchanged, Updated, KeyChangePending };
  Kind kind = Kind::Unchanged;
  // Updated: the devices of the current list not confirmed yet, in list order (empty when only
  // pre-keys changed).
  std::vector<proto::DeviceId> unconfirmed;
  static KeyCheckOutcome unchanged() { return {}; }
  static KeyCheckOutcome updated(std::vector<proto::DeviceId> ids) {
    return {Kind::Updated, std::move(ids)};
  }
  static KeyCheckOutcome key_change_pending() { return {Kind::KeyChangePending, {}}; }
  friend bool operator==(const KeyCheckOutcome&, const KeyCheckOutcome&) = default;
};

// What the transparency log commits to for a contact, as a verified lookup established it.
struct KtObservation {
  proto::Digest32 digest{};   // of the contact's device list
  std::uint64_t version = 0;  // the list version the log entry covers
  std::uint64_t checked_at = 0;
  friend bool operator==(const KtObservation&, const KtObservation&) = default;
};

enum class KtVerdict : std::uint8_t { Confirmed = 0, LogNewer = 1, StoredNewer = 2 };

// One verified directory answer as the check's inputs and the observation that follows it. A
// lookup checked without key transparency (no epoch) proves nothing about the log: it gives no
// observation, so nothing gets confirmed from the directory's word alone.
struct ContactKeyOffer {
  proto::UserAddress address;
  proto::HybridPublicKey identity_key;
  proto::DeviceList device_list;
  proto::PreKeyBundleList bundles;
  std::optional<KtObservation> observation;
};
ContactKeyOffer contact_key_offer(const net::VerifiedLookup& lookup, std::uint64_t now);

// Folds a verified answer into the contact's entry. An equal identity key: a newer, correctly
// signed list replaces the stored one (its differences go to the history; a list not above the
// stored version is ignored), then each bundle that verifies and is newer is stored. A different
// key is checked (fingerprint, list signature) and held as the pending change, replacing any
// earlier one; nothing sendable changes.
ContactKeyResult<KeyCheckOutcome> kt_check_contact_key(ContactKeyBook& book,
                                                       const proto::UserAddress& address,
                                                       proto::ByteView offered_key,
                                                       proto::DeviceList list,
                                                       proto::PreKeyBundleList bundles);

// Compares the stored list with the log's: versions differ: LogNewer or StoredNewer, nothing
// changes; equal digests confirm the list's devices; different digests put the confirmed list
// back (only its devices stay confirmed and keep bundles) and answer TransparencyMismatch.
ContactKeyResult<KtVerdict> kt_verify_contact_record(ContactKeyBook& book,
                                                     const proto::UserAddress& address,
                                                     const KtObservation& observation);

// The accepted change: the updated entry, and the address text it had before (the contact is
// renamed from it to the entry's new address under the same lock hold).
struct AcceptedKeyChange {
  proto::ContactKeyEntry entry;
  std::string replaced_address;
};
ContactKeyResult<AcceptedKeyChange> accept_key_change(ContactKeyBook& book,
                                                      const proto::UserAddress& address);
ContactKeyResult<void> reject_key_change(ContactKeyBook& book, const proto::UserAddress& address);
void remove_contact_key_entry(ContactKeyBook& book, const proto::UserAddress& address);

// The entry of the address's handle, or none.
const proto::ContactKeyEntry* string_map_find(const ContactKeyBook& book,
                                              const proto::UserAddress& address);
// The entry only when its address text is the address's display text; else UnknownContact.
ContactKeyResult<const proto::ContactKeyEntry*> find_contact_entry(
    const ContactKeyBook& book, const proto::UserAddress& address);

// The stored form: 1, the handle, the entry's fields in order. The entry's address must be
// canonical and its handle the given one; the decoder also requires the canonical encoding and
// no bytes after it. Failures: BadRecord.
ContactKeyResult<proto::WipedBytes> encode_contact_key_record(std::string_view handle,
                                                              const proto::ContactKeyEntry& entry);
ContactKeyResult<std::pair<std::string, proto::ContactKeyEntry>> decode_contact_key_record(
    proto::ByteView bytes);

// A device the send path may address: its list entry and stored bundle (pointers into the
// entry, valid while it is unchanged).
struct SendableDevice {
  const proto::DeviceListEntry* device = nullptr;
  const proto::PreKeyBundle* prekey = nullptr;
};
// None while a change is pending; else the confirmed devices in list order.
std::vector<SendableDevice> sendable_devices(const proto::ContactKeyEntry& entry);

inline bool has_pending_key_change(const proto::ContactKeyEntry& e) {
  return e.pending_change.has_value();
}
std::optional<std::string_view> pending_address(const proto::ContactKeyEntry& e);
inline std::uint64_t device_list_version(const proto::ContactKeyEntry& e) {
  return e.device_list.version;
}
inline const std::vector<proto::KeyChange>& key_changes(const proto::ContactKeyEntry& e) {
  return e.key_changes;
}
inline const proto::Digest32& entry_user_digest(const proto::ContactKeyEntry& e) {
  return e.user_digest;
}
inline const proto::HybridPublicKey& entry_identity_key(const proto::ContactKeyEntry& e) {
  return e.identity_key;
}
inline std::string_view entry_address(const proto::ContactKeyEntry& e) { return e.address.view(); }
inline const proto::DeviceList& entry_device_list(const proto::ContactKeyEntry& e) {
  return e.device_list;
}

// The devices whose sessions and queued copies must survive a prune: every id in each entry's
// device list, confirmed list and pending change, and the own devices. Built from the book, not
// from the peer tables, so a contact a rebuild skipped keeps its sessions.
std::set<proto::DeviceId> device_keep_set(const ContactKeyBook& book,
                                          std::span<const proto::DeviceId> own_devices);

}  // namespace vantrel::mail
