/*
 * Keeps, per contact handle, the identity key, device list and prekey bundles, and decides which
 * devices may be sent to. Offered keys enter through kt_check_contact_key: the same identity key
 * updates the entry in place, a different one is parked as pending_change until accept_key_change
 * or reject_key_change. New devices stay unconfirmed until kt_verify_contact_record matches the
 * stored list with an observation, or until a key change is accepted. sendable_devices then
 * returns confirmed devices, and none while a change is pending. The record functions turn an
 * entry into bytes and back.
 */
#include "vantrel/mail/delivery/contact_keys.hpp"

#include <algorithm>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/net/key_transparency.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::mail {

namespace {

using Error = ContactKeyError;
// First byte of an encoded record; decode_contact_key_record refuses a record that starts with
// another value.
constexpr std::uint8_t kRecordFormat = 1;

std::unexpected<Error> fail(Error e) { return std::unexpected(e); }

// Looks up by handle alone, so the entry found may carry a different full address;
// find_contact_entry is the lookup that compares the address too. The pointer is into the book and
// ends with the entry.
proto::ContactKeyEntry* find_mut(ContactKeyBook& book, const proto::UserAddress& address) {
  const auto it = book.find(address.handle);
  return it == book.end() ? nullptr : &it->second;
}

bool has_device(const proto::DeviceList& list, const proto::DeviceId& id) {
  return std::ranges::any_of(list.devices.items(),
                             [&](const proto::DeviceListEntry& d) { return d.device_id == id; });
}

std::set<proto::DeviceId> ids_of(const proto::DeviceList& list) {
  std::set<proto::DeviceId> out;
  for (const auto& d : list.devices.items()) out.insert(d.device_id);
  return out;
}

// Drops confirmations and bundles of devices the list no longer has.
void keep_only_listed(proto::ContactKeyEntry& e) {
  std::erase_if(e.confirmed_devices,
                [&](const proto::DeviceId& id) { return !has_device(e.device_list, id); });
  std::erase_if(e.prekeys, [&](const auto& kv) { return !has_device(e.device_list, kv.first); });
}

// What apply_device_list did. When changed is false, unconfirmed is empty even if the entry has
// unconfirmed devices, because the list was not examined.
struct ListApplied {
  bool changed = false;
  std::vector<proto::DeviceId> unconfirmed;
};

// Verifies the list against the entry's own identity key and then changes the entry. Nothing in it
// is altered before verification succeeds, so an error return leaves it as it was.
ContactKeyResult<ListApplied> apply_device_list(proto::ContactKeyEntry& e,
                                                const proto::DeviceList& list) {
  // The list already held is a no-op: no verification and no key_changes records.
  if (list == e.device_list) return ListApplied{};
  auto key = crypto::hybrid_public_key_from_bytes(e.identity_key.view());
  if (!key) return fail(Error::BadIdentityKey);
  // The stored version is passed as the lower bound; a Stale answer becomes DeviceListRollback,
  // which kt_check_contact_key treats more mildly than a bad list.
  auto verified = crypto::verify_device_list(list, *key, e.user_digest, e.device_list.version);
  if (!verified) {
    return fail(verified.error().kind == proto::DeviceStatementError::Kind::Stale
                    ? Error::DeviceListRollback
                    : Error::BadDeviceList);
  }
  // Both id sets are taken before the entry changes. With {A, B} stored and {B, C} offered, C is
  // recorded as added and A as removed, A loses its bundle and its confirmation, and C is returned
  // as unconfirmed, along with B if B was not confirmed before.
  const auto now_ids = ids_of(list);
  const auto old_ids = ids_of(e.device_list);
  for (const auto& id : now_ids) {
    if (!old_ids.contains(id))
      e.key_changes.push_back({proto::KeyChange::DeviceAdded{id, list.version}});
  }
  for (const auto& id : old_ids) {
    if (!now_ids.contains(id)) {
      e.key_changes.push_back({proto::KeyChange::DeviceRemoved{id, list.version}});
      e.prekeys.erase(id);
    }
  }
  std::erase_if(e.confirmed_devices,
                [&](const proto::DeviceId& id) { return !now_ids.contains(id); });
  ListApplied out{true, {}};
  // Covers the whole new list and not just the additions, so a device left unconfirmed by an
  // earlier update is reported again.
  for (const auto& d : list.devices.items()) {
    if (!e.confirmed_devices.contains(d.device_id)) out.unconfirmed.push_back(d.device_id);
  }
  e.device_list = list;
  return out;
}

// True when the bundle was stored; BadPreKeyBundle when refused; false when already held.
ContactKeyResult<bool> apply_prekey_bundle(proto::ContactKeyEntry& e,
                                           const proto::PreKeyBundle& bundle) {
  // The bundle's device must be in the entry's current list, so callers apply a new device list
  // before its bundles.
  const auto& devices = e.device_list.devices.items();
  const auto device = std::ranges::find_if(
      devices, [&](const proto::DeviceListEntry& d) { return d.device_id == bundle.device_id; });
  if (device == devices.end()) return fail(Error::BadPreKeyBundle);
  // A bundle is checked with the device's own identity key from the list, not with the user's
  // identity key.
  auto key = crypto::hybrid_public_key_from_bytes(device->identity_key.view());
  if (!key) return fail(Error::BadPreKeyBundle);
  if (!crypto::verify_prekey_bundle(bundle, *key, e.user_digest)) {
    return fail(Error::BadPreKeyBundle);
  }
  const auto stored = e.prekeys.find(bundle.device_id);
  if (stored == e.prekeys.end()) {
    e.prekeys.emplace(bundle.device_id, bundle);
    return true;
  }
  if (stored->second == bundle) return false;
  // Only a strictly newer bundle replaces the held one. One that is older, or has the same
  // created_at but other contents, falls through to the refusal below.
  if (stored->second.created_at < bundle.created_at) {
    stored->second = bundle;
    return true;
  }
  return fail(Error::BadPreKeyBundle);
}

// Writes the handle and then the entry, the order decode_contact_key_record reads them in. Being
// generic over the sink, it serves both the measuring and the writing pass.
template <class Sink>
bool put_record(Sink& sink, const std::string& handle, const proto::ContactKeyEntry& entry) {
  return proto::encode_value(sink, handle) && proto::encode_value(sink, entry);
}

}  // namespace

// The switch has no default, so compilers that warn about unhandled enumerators point here when
// one is added; a value outside the enum yields "unknown".
std::string_view contact_key_error_name(ContactKeyError e) noexcept {
  switch (e) {
    case Error::BadIdentityKey:
      return "bad_identity_key";
    case Error::BadDeviceList:
      return "bad_device_list";
    case Error::DeviceListRollback:
      return "device_list_rollback";
    case Error::BadPreKeyBundle:
      return "bad_pre_key_bundle";
    case Error::TransparencyMismatch:
      return "transparency_mismatch";
    case Error::UnknownContact:
      return "unknown_contact";
    case Error::NoPendingChange:
      return "no_pending_change";
    case Error::BadRecord:
      return "bad_record";
  }
  return "unknown";
}

// Gathers the lookup's keys into an offer. The observation is filled only when the lookup has an
// epoch; its digest and version describe the looked-up device list and are what
// kt_verify_contact_record later compares with the stored one.
ContactKeyOffer contact_key_offer(const net::VerifiedLookup& lookup, std::uint64_t now) {
  ContactKeyOffer offer{lookup.address,
                        lookup.identity_key,
                        lookup.answer.device_list,
                        lookup.answer.prekey_bundles,
                        {}};
  if (lookup.epoch) {
    offer.observation = KtObservation{crypto::signed_record_digest(lookup.answer.device_list),
                                      lookup.answer.device_list.version, now};
  }
  return offer;
}

// Compares offered keys with the entry. The same identity key merges list and bundles; a different
// key is verified and parked without touching the keys in use. Only an entry that already exists
// is handled, otherwise the result is UnknownContact.
ContactKeyResult<KeyCheckOutcome> kt_check_contact_key(ContactKeyBook& book,
                                                       const proto::UserAddress& address,
                                                       proto::ByteView offered_key,
                                                       proto::DeviceList list,
                                                       proto::PreKeyBundleList bundles) {
  proto::ContactKeyEntry* found = find_mut(book, address);
  if (found == nullptr) return fail(Error::UnknownContact);

  if (!crypto::constant_time_eq(found->identity_key.view(), offered_key)) {
    // A different key: checked, then held for the user; the entry's keys stay.
    if (offered_key.size() != proto::kHybridPublicKeyLen) return fail(Error::BadIdentityKey);
    // Takes a fixed number of bytes from the view, which the length check above makes sure are
    // there.
    const crypto::IdentityKeyBytes key_bytes(offered_key.data(), proto::kHybridPublicKeyLen);
    if (!crypto::verify_user_fingerprint(address, key_bytes)) return fail(Error::BadIdentityKey);
    auto parsed = crypto::hybrid_public_key_from_bytes(offered_key);
    if (!parsed) return fail(Error::BadIdentityKey);
    const auto digest = crypto::user_fp_digest(key_bytes, address.handle);
    // No earlier version is given as a bound: the list belongs to another identity key, so the
    // stored list's version says nothing about it.
    if (!crypto::verify_device_list(list, *parsed, digest, std::nullopt)) {
      return fail(Error::BadDeviceList);
    }
    auto text = proto::AddressText::from(proto::fmt_user_address(address));
    if (!text) return fail(Error::BadIdentityKey);
    // Replaces a pending change that is already held, so the user decides on the latest offer. The
    // bundles are stored unchecked here and verified in accept_key_change.
    found->pending_change =
        proto::PendingKeyChange{std::move(*text), *parsed, std::move(list), std::move(bundles)};
    return KeyCheckOutcome::key_change_pending();
  }

  // Work on a copy, so an error returned half-way leaves the entry as it was.
  proto::ContactKeyEntry e = *found;
  auto applied = apply_device_list(e, list);
  // A rollback alone does not end the check: the older list is ignored and the bundles are still
  // tried against the stored list. Other list errors are returned.
  if (!applied && applied.error() != Error::DeviceListRollback) return fail(applied.error());
  const bool list_changed = applied && applied->changed;
  bool bundle_changed = false;
  // Bundles are judged one by one, and a refused bundle is skipped without failing the others.
  // With one newer, one already held and one refused, bundle_changed ends up true.
  for (const auto& bundle : bundles.items()) {
    auto stored = apply_prekey_bundle(e, bundle);
    bundle_changed = bundle_changed || (stored && *stored);
  }
  // Without a change the copy is dropped. Otherwise the move below puts the finished copy in place
  // in one step.
  if (!list_changed && !bundle_changed) return KeyCheckOutcome::unchanged();
  *found = std::move(e);
  return KeyCheckOutcome::updated(list_changed ? std::move(applied->unconfirmed)
                                               : std::vector<proto::DeviceId>{});
}

// Compares the stored device list with an observation of the same version. Equal digests confirm
// the whole list; different digests put the last confirmed list back and return
// TransparencyMismatch. So this error, unlike the others here, comes with a changed entry.
ContactKeyResult<KtVerdict> kt_verify_contact_record(ContactKeyBook& book,
                                                     const proto::UserAddress& address,
                                                     const KtObservation& observation) {
  auto found = find_contact_entry(book, address);
  if (!found) return fail(found.error());
  // Cannot be null: find_contact_entry has just found an entry under the same handle.
  auto& e = *find_mut(book, address);
  // Digests are comparable only for equal versions. With version 4 stored and 5 observed the
  // answer is LogNewer, the reverse gives StoredNewer, and the entry stays as it is in both cases.
  if (e.device_list.version < observation.version) return KtVerdict::LogNewer;
  if (e.device_list.version > observation.version) return KtVerdict::StoredNewer;
  const auto digest = crypto::signed_record_digest(e.device_list);
  if (crypto::constant_time_eq(observation.digest, digest)) {
    e.confirmed_devices = ids_of(e.device_list);
    e.confirmed_device_list = e.device_list;
    e.kt_confirmed_at = observation.checked_at;
    return KtVerdict::Confirmed;
  }
  e.device_list = e.confirmed_device_list;
  // Must follow the restore above, since it prunes confirmations and bundles by the list now in
  // place.
  keep_only_listed(e);
  return fail(Error::TransparencyMismatch);
}

// Makes the pending identity the current one. Accepting confirms the devices of the pending list
// at once, and the address text that was replaced goes back to the caller with a copy of the new
// entry.
ContactKeyResult<AcceptedKeyChange> accept_key_change(ContactKeyBook& book,
                                                      const proto::UserAddress& address) {
  proto::ContactKeyEntry* e = find_mut(book, address);
  if (e == nullptr) return fail(Error::UnknownContact);
  if (!e->pending_change) return fail(Error::NoPendingChange);
  // Moved out and reset first, so the entry copied into the result no longer has a pending change.
  proto::PendingKeyChange pending = std::move(*e->pending_change);
  e->pending_change.reset();
  AcceptedKeyChange out;
  // Copied out before the address is overwritten two lines below.
  out.replaced_address = std::string(e->address.view());
  e->user_digest = crypto::user_fp_digest(pending.identity_key, address.handle);
  e->address = std::move(pending.address);
  e->identity_key = pending.identity_key;
  e->confirmed_devices = ids_of(pending.device_list);
  // Copied here because the same list is moved away into device_list further down.
  e->confirmed_device_list = pending.device_list;
  e->key_changes.push_back({proto::KeyChange::IdentityChanged{pending.device_list.version}});
  e->device_list = std::move(pending.device_list);
  // The held bundles were verified under the old digest and device list, so they go before the new
  // ones are added.
  e->prekeys.clear();
  // The earlier confirmation time was for the old keys; the next matching observation sets it
  // again.
  e->kt_confirmed_at.reset();
  // Runs after user_digest and device_list are set, because each bundle is checked against both. A
  // refused bundle is dropped, and its device stays listed without one.
  for (const auto& bundle : pending.prekey_bundles.items()) (void)apply_prekey_bundle(*e, bundle);
  out.entry = *e;
  return out;
}

ContactKeyResult<void> reject_key_change(ContactKeyBook& book, const proto::UserAddress& address) {
  proto::ContactKeyEntry* e = find_mut(book, address);
  if (e == nullptr) return fail(Error::UnknownContact);
  if (!e->pending_change) return fail(Error::NoPendingChange);
  // Enough to undo the offer, because parking it never altered the keys in use.
  e->pending_change.reset();
  return {};
}

void remove_contact_key_entry(ContactKeyBook& book, const proto::UserAddress& address) {
  book.erase(address.handle);
}

const proto::ContactKeyEntry* string_map_find(const ContactKeyBook& book,
                                              const proto::UserAddress& address) {
  const auto it = book.find(address.handle);
  return it == book.end() ? nullptr : &it->second;
}

// Stricter than the lookup by handle: an entry whose stored address text differs from the
// formatted address counts as UnknownContact.
ContactKeyResult<const proto::ContactKeyEntry*> find_contact_entry(
    const ContactKeyBook& book, const proto::UserAddress& address) {
  const proto::ContactKeyEntry* e = string_map_find(book, address);
  if (e == nullptr || e->address.view() != proto::fmt_user_address(address)) {
    return fail(Error::UnknownContact);
  }
  return e;
}

// Produces the format byte, then the handle, then the entry. The handle must be the one in the
// entry's canonical address, the same rule decoding applies, so a mismatched pair is refused
// before it is written.
ContactKeyResult<proto::WipedBytes> encode_contact_key_record(std::string_view handle,
                                                              const proto::ContactKeyEntry& entry) {
  auto address = proto::parse_canonical_user_address(entry.address.view());
  if (!address || address->handle != handle) return fail(Error::BadRecord);
  const std::string text(handle);
  proto::SizeSink size;
  if (!put_record(size, text, entry)) return fail(Error::BadRecord);
  proto::WipedBytes out;
  // The measuring pass allows one reservation, with one byte more for the format, so the buffer
  // need not grow and leave partial copies of the record behind while it is written.
  out.reserve(size.size() + 1);
  out.push_back(kRecordFormat);
  proto::BasicBufferSink<proto::WipedBytes> sink(out);
  if (!put_record(sink, text, entry)) return fail(Error::BadRecord);
  return out;
}

ContactKeyResult<std::pair<std::string, proto::ContactKeyEntry>> decode_contact_key_record(
    proto::ByteView bytes) {
  // The emptiness test comes first because bytes[0] needs at least one byte.
  if (bytes.empty() || bytes[0] != kRecordFormat) return fail(Error::BadRecord);
  const auto body = bytes.subspan(1);
  std::pair<std::string, proto::ContactKeyEntry> out;
  proto::Reader r(body);
  // at_end makes trailing bytes an error, so a record with extra data after the entry is refused.
  if (!proto::decode_value(r, out.first) || !proto::decode_value(r, out.second) || !r.at_end()) {
    return fail(Error::BadRecord);
  }
  // A second pass over the same bytes, now with the decoded values; it too must succeed and use up
  // the whole body.
  proto::ExpectReader check(body);
  if (!proto::expect_value(check, out.first) || !proto::expect_value(check, out.second) ||
      !check.at_end()) {
    return fail(Error::BadRecord);
  }
  auto address = proto::parse_canonical_user_address(out.second.address.view());
  if (!address || address->handle != out.first) return fail(Error::BadRecord);
  return out;
}

// Lists confirmed devices of the current list. A device without a bundle is still returned, with a
// null bundle pointer. The pointers lead into the entry, so it must outlive the result and stay
// unmodified.
std::vector<SendableDevice> sendable_devices(const proto::ContactKeyEntry& entry) {
  std::vector<SendableDevice> out;
  // While an identity change waits for a decision, no device is offered for sending, not even
  // under the old key.
  if (entry.pending_change) return out;
  for (const auto& d : entry.device_list.devices.items()) {
    if (!entry.confirmed_devices.contains(d.device_id)) continue;
    const auto b = entry.prekeys.find(d.device_id);
    out.push_back({&d, b == entry.prekeys.end() ? nullptr : &b->second});
  }
  return out;
}

std::optional<std::string_view> pending_address(const proto::ContactKeyEntry& e) {
  if (!e.pending_change) return std::nullopt;
  return e.pending_change->address.view();
}

// Union of the caller's own devices and those an entry refers to now or may return to. The
// confirmed list counts because a transparency mismatch restores it, and the pending list because
// it may still be accepted.
std::set<proto::DeviceId> device_keep_set(const ContactKeyBook& book,
                                          std::span<const proto::DeviceId> own_devices) {
  std::set<proto::DeviceId> keep(own_devices.begin(), own_devices.end());
  const auto add = [&](const proto::DeviceList& list) {
    for (const auto& d : list.devices.items()) keep.insert(d.device_id);
  };
  for (const auto& [handle, e] : book) {
    add(e.device_list);
    add(e.confirmed_device_list);
    keep.insert(e.confirmed_devices.begin(), e.confirmed_devices.end());
    if (e.pending_change) add(e.pending_change->device_list);
  }
  return keep;
}

}  // namespace vantrel::mail
