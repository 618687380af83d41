/*
 * Compares the local contact book, contact keys, address lists and abuse counts with the sync
 * state and stages a change for what differs. Nothing is written to the sync state here: the
 * functions append to a change list that the caller has to apply. An entry missing locally is
 * staged as a change without a value, which is how a removal travels. The abuse state also lives
 * here, with this device's report times kept apart from those received from other devices, and its
 * own flags decide when a list is due for publishing.
 */
#include "vantrel/mail/sync/contact_sync.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <variant>

#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::mail {

namespace {

using sync::SyncError;
namespace change = sync::change;
namespace skey = sync::key;

bool bytes_equal(proto::ByteView a, proto::ByteView b) noexcept {
  // The empty check keeps memcmp from being handed a null pointer, which is not allowed even for a
  // length of zero.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

template <class Change, class Key>
const Change* stored_entry(const sync::SyncState& state, const Key& key) {
  // The result points into the stored op, so do not hold it across a change to the state. Null
  // covers both a missing op and one of another type.
  const sync::SyncOpRef op = sync::sync_state_get(state, sync::SyncKey{key});
  return op ? std::get_if<Change>(&op->change()) : nullptr;
}

// Stages one entry whose encoded row differs from the stored value.
template <class Change, class Key>
sync::SyncResult<void> stage_entry(const sync::SyncState& state, std::string_view key_text,
                                   MailResult<proto::WipedBytes> encoded, SyncChangeList& out) {
  if (!encoded) return std::unexpected(SyncError::corrupt());
  auto text = sync::SyncText::copy(key_text);
  if (!text) return std::unexpected(SyncError::oversize());
  const Change* stored = stored_entry<Change>(state, Key{*text});
  const proto::ByteView bytes(encoded->data(), encoded->size());
  // A stored removal has no value and so never counts as equal, which lets a contact that was
  // deleted and added again be staged.
  if (stored && stored->value && bytes_equal(stored->value->view(), bytes)) return {};
  auto value = sync::sync_value_bytes(bytes);
  if (!value) return std::unexpected(value.error());
  out.emplace_back(Change{std::move(*text), std::move(*value)});
  return {};
}

// Makes the stored flags under one prefix match the set, in two passes. With a and b in the set
// and a and c stored as on, the first pass stages b with the byte 0x01 and the second stages c
// without a value.
sync::SyncResult<void> stage_flag_list(const sync::SyncState& state,
                                       const std::set<std::string>& set, std::string_view prefix,
                                       SyncChangeList& out) {
  static constexpr std::uint8_t kOn[1] = {0x01};
  for (const std::string& address : set) {
    std::string key(prefix);
    key.append(address);
    const auto current = path_value(state, key);
    if (current && bytes_equal(*current, kOn)) continue;
    auto text = sync::SyncText::copy(key);
    if (!text) return std::unexpected(SyncError::oversize());
    out.emplace_back(change::PathValue{std::move(*text), *sync::sync_value_bytes(kOn)});
  }
  sync::SyncResult<void> result;
  for_each_path_key(state, prefix, [&](std::string_view key) {
    // The callback cannot end the walk, so the first error is kept in `result` and the remaining
    // calls do nothing.
    if (!result) return;
    const std::string_view rest = key.substr(prefix.size());
    if (set.contains(std::string(rest)) || !path_value(state, key)) return;
    auto text = sync::SyncText::copy(key);
    if (!text) {
      result = std::unexpected(SyncError::oversize());
      return;
    }
    out.emplace_back(change::PathValue{std::move(*text), std::nullopt});
  });
  return result;
}

// A time t is kept while t plus the window is later than `now`, and is dropped at the very second
// they are equal. The addition saturates, because a huge t that wrapped round would look long
// expired. An empty result becomes none, so callers can drop the device.
std::optional<std::vector<std::uint64_t>> in_window(std::vector<std::uint64_t> times,
                                                    std::uint64_t now) {
  std::erase_if(
      times, [now](std::uint64_t t) { return sync::add_saturating(t, kAbuseWindowSecs) <= now; });
  if (times.empty()) return std::nullopt;
  return times;
}

}  // namespace

void AbuseReportState::note_report(std::uint64_t at) {
  sent.push_back(at);
  changed = true;
}

void AbuseReportState::prune(std::uint64_t now) {
  // Stops at the first time still inside the window, which relies on `sent` being in ascending
  // order; note_report must therefore be given times that do not go backwards.
  while (!sent.empty() && sync::add_saturating(sent.front(), kAbuseWindowSecs) <= now) {
    sent.pop_front();
    changed = true;
  }
  // Lists from other devices are filtered in full, with no reliance on their order. They do not
  // set `changed`, since only this device's own list is published.
  for (auto it = others.begin(); it != others.end();) {
    auto kept = in_window(std::move(it->second), now);
    if (!kept) {
      it = others.erase(it);
    } else {
      it->second = std::move(*kept);
      ++it;
    }
  }
}

// Gives the list to publish, or none when nothing is due. Above the threshold it is the newest
// times; once the count falls back, an empty list is returned a single time to withdraw what was
// published.
std::optional<std::vector<std::uint64_t>> AbuseReportState::take_publication() {
  if (!changed) return std::nullopt;
  if (sent.size() > kAbusePublishAbove) {
    changed = false;
    published = true;
    // Skips the oldest times when there are too many: with three more than kAbuseTimesMax, `from`
    // is 3 and the first three are left out.
    const std::size_t from = sent.size() > kAbuseTimesMax ? sent.size() - kAbuseTimesMax : 0;
    return std::vector<std::uint64_t>(sent.begin() + static_cast<std::ptrdiff_t>(from), sent.end());
  }
  if (published) {
    changed = false;
    published = false;
    // Empty is not the same as none: it is published, and store_device_list on a receiving device
    // then erases this device's entry.
    return std::vector<std::uint64_t>{};
  }
  // `changed` stays set, so a later call looks at the count again.
  return std::nullopt;
}

void AbuseReportState::store_device_list(const proto::DeviceId& device,
                                         std::vector<std::uint64_t> times, std::uint64_t now) {
  auto kept = in_window(std::move(times), now);
  if (kept) {
    others[device] = std::move(*kept);
  } else {
    others.erase(device);
  }
}

sync::SyncResult<proto::Bytes> encode_strangers_record(const StrangersRecord& record) {
  auto b = proto::encode_versioned(record);
  if (!b) return std::unexpected(SyncError::corrupt());
  return std::move(*b);
}
std::optional<StrangersRecord> decode_strangers_record(proto::ByteView bytes) {
  auto v = proto::decode_versioned<StrangersRecord>(bytes);
  if (!v) return std::nullopt;
  return std::move(*v);
}
sync::SyncResult<proto::Bytes> encode_abuse_record(const AbuseRecord& record) {
  auto b = proto::encode_versioned(record);
  if (!b) return std::unexpected(SyncError::corrupt());
  return std::move(*b);
}
std::optional<AbuseRecord> decode_abuse_record(proto::ByteView bytes) {
  auto v = proto::decode_versioned<AbuseRecord>(bytes);
  if (!v) return std::nullopt;
  return std::move(*v);
}

sync::SyncResult<void> record_contacts(const sync::SyncState& state, SharedContacts& contacts,
                                       SyncChangeList& out) {
  // The key book first, then the contacts state: the order every other holder of both takes.
  auto keys = contacts.keys.read_blocking();
  auto book = contacts.state.read_blocking();
  for (const auto& [address, record] : book->contacts) {
    auto r = stage_entry<change::ContactEntry, skey::ContactEntry>(
        state, address, encode_contact_row(address, record), out);
    if (!r) return r;
  }
  for (const auto& [handle, entry] : *keys) {
    auto r = stage_entry<change::ContactKeysEntry, skey::ContactKeysEntry>(
        state, handle, encode_contact_keys_row(entry), out);
    if (!r) return r;
  }
  // The loops above see only what exists locally, so entries removed from the book are found by
  // walking the stored keys. Those already stored without a value are passed over, or each run
  // would stage the removal again.
  for_each_key_of<skey::ContactEntry>(state, [&](const skey::ContactEntry& ck) {
    const auto* stored = stored_entry<change::ContactEntry>(state, ck);
    if (stored && stored->value && !book->contacts.contains(std::string(ck.text.view()))) {
      out.emplace_back(change::ContactEntry{ck.text, std::nullopt});
    }
  });
  for_each_key_of<skey::ContactKeysEntry>(state, [&](const skey::ContactKeysEntry& kk) {
    const auto* stored = stored_entry<change::ContactKeysEntry>(state, kk);
    if (stored && stored->value && !keys->contains(std::string(kk.text.view()))) {
      out.emplace_back(change::ContactKeysEntry{kk.text, std::nullopt});
    }
  });
  return {};
}

sync::SyncResult<void> stage_contact_lists(const sync::SyncState& state,
                                           const proto::ContactBookRecord& book,
                                           const proto::DeviceId& own, SyncChangeList& out) {
  if (auto r = stage_flag_list(state, book.blocked, kBlockedPrefix, out); !r) return r;
  if (auto r = stage_flag_list(state, book.disabled, kDisabledPrefix, out); !r) return r;
  for (const auto& [address, at] : book.deleted) {
    std::string key(kDeletedPrefix);
    key.append(address);
    // A deletion time is written once; a value already stored is kept even if the local time
    // differs.
    if (path_value(state, key)) continue;
    std::uint8_t be[8];
    // Stores the time as eight bytes, highest first: 0x0102 gives six zero bytes, then 01, then
    // 02.
    for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(at >> (56 - 8 * i));
    auto text = sync::SyncText::copy(key);
    if (!text) return std::unexpected(SyncError::oversize());
    out.emplace_back(change::PathValue{std::move(*text), *sync::sync_value_bytes(be)});
  }
  StrangersRecord record;
  record.day = book.strangers.day;
  std::vector<Id16> ids;
  for (const Id16& id : book.strangers.own) {
    // Stopping at the limit is what allows the bounded list below to be dereferenced without a
    // check.
    if (ids.size() == kStrangersSynced) break;
    ids.push_back(id);
  }
  const bool none = ids.empty();
  record.ids = *proto::BoundedList<Id16, kStrangersSynced>::from(std::move(ids));
  auto encoded = encode_strangers_record(record);
  if (!encoded) return std::unexpected(encoded.error());
  std::string key(kStrangersPrefix);
  key.append(proto::id16_to_hex(own));
  const auto current = path_value(state, key);
  // With nothing stored, an empty list is not worth a record. If a record exists, an empty list is
  // still staged, so that it replaces the old ids.
  if (!current && none) return {};
  if (current && bytes_equal(*current, *encoded)) return {};
  return stage_path_value(out, state, key, *encoded);
}

sync::SyncResult<void> record_abuse_counter(const sync::SyncState& state, SharedAbuseState* abuse,
                                            const proto::DeviceId& own, SyncChangeList& out,
                                            std::uint64_t now) {
  (void)state;
  if (!abuse) return {};
  std::optional<std::vector<std::uint64_t>> list;
  {
    // The lock covers only pruning and taking the list; encoding runs after it is released.
    // Pruning comes first so that expired times do not count towards the threshold.
    std::lock_guard guard(abuse->lock);
    abuse->state.prune(now);
    list = abuse->state.take_publication();
  }
  if (!list) return {};
  AbuseRecord record;
  record.times = *proto::BoundedList<std::uint64_t, kAbuseTimesMax>::from(std::move(*list));
  auto encoded = encode_abuse_record(record);
  if (!encoded) return std::unexpected(encoded.error());
  std::string key(kAbuseSentPrefix);
  key.append(proto::id16_to_hex(own));
  auto text = sync::SyncText::copy(key);
  if (!text) return std::unexpected(SyncError::oversize());
  auto value = sync::sync_value_bytes(*encoded);
  if (!value) return std::unexpected(value.error());
  // No comparison with the stored value is made here, as take_publication already returns a list
  // only after a change.
  out.emplace_back(change::PathValue{std::move(*text), std::move(*value)});
  return {};
}

}  // namespace vantrel::mail
