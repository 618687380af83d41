#pragma once
// The contact book, the contact keys, the four contact lists and the abuse-report counter as the
// recorder stages them. A synced contact value is the stored row's payload ("contact" and
// "contact_keys"), so it carries key material: every buffer holding one is wiped when dropped.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/mail/sync/key_space.hpp"
#include "vantrel/proto/device/device.hpp"

namespace vantrel::mail {

inline constexpr std::string_view kBlockedPrefix = "contacts/blocked/";
inline constexpr std::string_view kDisabledPrefix = "contacts/disabled/";
inline constexpr std::string_view kDeletedPrefix = "contacts/deleted/";
inline constexpr std::string_view kStrangersPrefix = "contacts/strangers/";
inline constexpr std::string_view kAbuseSentPrefix = "abuse/sent/";
inline constexpr std::size_t kStrangersSynced = 64;
inline constexpr std::size_t kAbuseTimesMax = 256;
inline constexpr std::uint64_t kAbuseWindowSecs = 60;
inline constexpr std::size_t kAbusePublishAbove = 9;

// The value of "contacts/strangers/" + device hex: the u64 kept beside the strangers, then the
// 64 lowest ids.
struct StrangersRecord {
  std::uint64_t day = 0;
  proto::BoundedList<Id16, kStrangersSynced> ids;
  VANTREL_FIELDS(day, ids)
  friend bool operator==(const StrangersRecord&, const StrangersRecord&) = default;
};

// The value of "abuse/sent/" + device hex: the times of the reports sent in the last minute,
// oldest first.
struct AbuseRecord {
  proto::BoundedList<std::uint64_t, kAbuseTimesMax> times;
  VANTREL_FIELDS(times)
  friend bool operator==(const AbuseRecord&, const AbuseRecord&) = default;
};

// One session's abuse-report counter: this device's report times (oldest first), whether they
// changed since the last publication, whether a non-empty list is published, and the other
// devices' latest lists. Reached only under its own lock (`SharedAbuseState`).
struct AbuseReportState {
  std::deque<std::uint64_t> sent;
  bool changed = false;
  bool published = false;
  std::map<proto::DeviceId, std::vector<std::uint64_t>> others;

  // A report sent at `at`.
  void note_report(std::uint64_t at);
  // Drops every time t with t + 60 <= now (this device's set `changed`; the others' do not).
  void prune(std::uint64_t now);
  // The list to publish, if any: more than 9 changed times publish the newest 256; 9 or fewer
  // after a publication publish one empty list; otherwise nothing.
  std::optional<std::vector<std::uint64_t>> take_publication();
  // Another device's list as of `now`: the times still in the window replace its list; none
  // left removes it.
  void store_device_list(const proto::DeviceId& device, std::vector<std::uint64_t> times,
                         std::uint64_t now);
};

struct SharedAbuseState {
  std::mutex lock;
  AbuseReportState state;
};

sync::SyncResult<proto::Bytes> encode_strangers_record(const StrangersRecord& record);
std::optional<StrangersRecord> decode_strangers_record(proto::ByteView bytes);
sync::SyncResult<proto::Bytes> encode_abuse_record(const AbuseRecord& record);
std::optional<AbuseRecord> decode_abuse_record(proto::ByteView bytes);

// Stages one ContactEntry per changed contact and one ContactKeysEntry per changed key entry
// (keyed by address text and by handle), then an absent value for each synced key no longer held.
// The key book is read first, then the contacts state.
sync::SyncResult<void> record_contacts(const sync::SyncState& state, SharedContacts& contacts,
                                       SyncChangeList& changes);

// The blocked, unblocked, disabled, re-enabled, deleted and strangers passes over the book.
// Stops at the first error, leaving what it appended.
sync::SyncResult<void> stage_contact_lists(const sync::SyncState& state,
                                           const proto::ContactBookRecord& book,
                                           const proto::DeviceId& own, SyncChangeList& changes);

// Prunes, takes the publication and stages it under "abuse/sent/" + own hex, unconditionally.
sync::SyncResult<void> record_abuse_counter(const sync::SyncState& state, SharedAbuseState* abuse,
                                            const proto::DeviceId& own, SyncChangeList& changes,
                                            std::uint64_t now);

}  // namespace vantrel::mail
