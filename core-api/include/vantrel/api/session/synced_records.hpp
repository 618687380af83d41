#pragma once
// The account's synced records: follow-ups (row 0xD3, "account/follow_ups"), invitation answers
// (row 0xD1, stored here, synced by the own-state sync) and contact notes (row 0xD2,
// "account/contact_notes"). A save checks, encodes, stores, then pushes the record to the own
// devices; a failed push answers success (the record is stored) and leaves the kind owed: the
// next store of that kind and the dispatch tick (at most once a minute) push the stored row
// again until a push succeeds. Every buffer that held an encoded record is wiped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/mail/sync/synced_records.hpp"
#include "vantrel/proto/account/own_state.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api {

struct Session;

inline constexpr std::string_view kRecordsLogTarget = "vantrel::api::session::records";

enum class SyncedRecordKind : std::uint8_t { FollowUps, InviteAnswers, ContactNotes };
std::uint8_t synced_record_row(SyncedRecordKind kind) noexcept;
// The name under "account/" the kind is pushed as; none for the invitation answers.
std::optional<std::string_view> synced_record_name(SyncedRecordKind kind) noexcept;

// The push of one value under "account/" + name: true when an operation was recorded.
using SyncedRecordPush = std::function<rt::awaitable<mail::SyncedRecordResult<bool>>(
    mail::EngineHandle engine, std::string name, proto::Bytes value)>;
// `mail::sync_write_account_value`.
SyncedRecordPush account_value_push();

// The per-session memory of pushes owed to the own devices.
class SyncedRecords {
 public:
  explicit SyncedRecords(SyncedRecordPush push = account_value_push());
  void set_push(SyncedRecordPush push);
  SyncedRecordPush push() const;
  std::set<SyncedRecordKind> owed() const;
  void owe(SyncedRecordKind kind);
  void settle(SyncedRecordKind kind);
  // True (and the time taken) when no retry ran in the last minute of `now`.
  bool retry_due(std::chrono::milliseconds now);

 private:
  mutable std::mutex mutex_;
  SyncedRecordPush push_;
  std::set<SyncedRecordKind> owed_;
  std::optional<std::chrono::milliseconds> last_retry_;
};
inline constexpr std::chrono::minutes kOwedRetrySpacing{1};

template <class T>
using RecordAnswer = records::Answer<T>;

// No row: the empty record; nothing is written. A row that does not decode: the decoder's kind.
rt::awaitable<RecordAnswer<proto::FollowUps>> load_follow_ups(mail::EngineHandle engine);
rt::awaitable<RecordAnswer<proto::InviteAnswers>> load_invite_answers(mail::EngineHandle engine);
rt::awaitable<RecordAnswer<proto::ContactNotes>> load_contact_notes(mail::EngineHandle engine);

// Writes the encoded bytes at the kind's row (wiped afterwards); when the kind is owed, pushes
// the stored bytes again.
rt::awaitable<RecordAnswer<void>> store_synced_record(mail::EngineHandle engine,
                                                      SyncedRecords& records, SyncedRecordKind kind,
                                                      proto::Bytes encoded);

// Check (invalid_settings), encode, store, push; a failed push logs WARN "record_sync_failed"
// and answers success with the kind owed.
rt::awaitable<RecordAnswer<void>> save_and_sync_record(mail::EngineHandle engine,
                                                       SyncedRecords& records,
                                                       const proto::FollowUps& follow_ups);
rt::awaitable<RecordAnswer<void>> save_and_sync_record(mail::EngineHandle engine,
                                                       SyncedRecords& records,
                                                       const proto::ContactNotes& notes);

// Pushes the stored row of every owed kind (an absent row as the empty record); a kind whose
// push succeeds is settled. At most once a minute of `now` unless `force`.
rt::awaitable<void> push_owed_records(mail::EngineHandle engine, SyncedRecords& records,
                                      std::chrono::milliseconds now, bool force = false);

// The session's forms.
rt::awaitable<RecordAnswer<proto::FollowUps>> load_follow_ups(Session& session);
rt::awaitable<RecordAnswer<proto::InviteAnswers>> load_invite_answers(Session& session);
rt::awaitable<RecordAnswer<proto::ContactNotes>> load_contact_notes(Session& session);
rt::awaitable<RecordAnswer<void>> store_synced_record(Session& session, SyncedRecordKind kind,
                                                      proto::Bytes encoded);
rt::awaitable<RecordAnswer<void>> save_and_sync_record(Session& session,
                                                       const proto::FollowUps& follow_ups);
rt::awaitable<RecordAnswer<void>> save_and_sync_record(Session& session,
                                                       const proto::ContactNotes& notes);
// The dispatch tick's retry (at most once a minute on the session clock's monotonic time).
rt::awaitable<void> push_owed_records(Session& session);

// Writes `value` under the sync key `key` ("account/…", "theme/…", "app/…" or "support/…") with its
// sync operation; the value is wiped whatever the outcome; `session_flag` when the record changed.
rt::awaitable<RecordAnswer<void>> write_synced_record(Session& session, std::string key,
                                                      proto::Bytes value);

}  // namespace vantrel::api
