/*
 * Keeps three kinds of record in the engine's store and pushes two of them to the account under a
 * fixed name. A save validates and encodes the record, writes its row first and pushes second, so
 * a failed push loses nothing locally: the kind joins the owed set of `SyncedRecords`.
 * `push_owed_records` later reads the owed rows back and pushes them again, spaced out by
 * `retry_due`. The owed set, the push function and the last retry time share one mutex, which is
 * not held while a push runs. The `Session` forms at the end forward to the engine forms.
 */
#include "vantrel/api/session/synced_records.hpp"

#include <utility>

#include "vantrel/api/records/app_state_rows.hpp"
#include "vantrel/api/records/record_jobs.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/crypto/base/secret.hpp"

namespace vantrel::api {

namespace {

using proto::Bytes;

// Wipes the whole allocation of `bytes` when released.
struct WipedBuffer {
  Bytes bytes;
  WipedBuffer() = default;
  explicit WipedBuffer(Bytes b) : bytes(std::move(b)) {}
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() { wipe(); }
  void wipe() noexcept {
    // Growing to the full capacity needs no new allocation and brings the bytes beyond the size
    // under the wipe: with size 10 and capacity 16, the last 6 are overwritten too.
    bytes.resize(bytes.capacity());
    crypto::wipe(bytes);
    bytes.clear();
  }
};

// A copy into a buffer of exactly the bytes' size.
Bytes exact_copy(const Bytes& bytes) {
  Bytes out;
  // Reserving first means one allocation, so no smaller buffer with part of the bytes is released
  // on the way.
  out.reserve(bytes.size());
  out.assign(bytes.begin(), bytes.end());
  return out;
}

// Reads the kind's row and decodes it. A row that was never written gives a default `R`, not an
// error; a failed read or decode gives its error kind.
template <class R, class Decode>
rt::awaitable<RecordAnswer<R>> load_kind(mail::EngineHandle engine, SyncedRecordKind kind,
                                         Decode decode) {
  auto ctx = mail::engine_job_context(engine);
  ctx.on_change = {};
  auto r = co_await records::synced_record_load_job(std::move(ctx), synced_record_row(kind));
  auto row = records::detail::answer_of(*engine, std::move(r), false);
  if (!row) co_return std::unexpected(row.error());
  if (!*row) co_return R{};
  // Holds the encoded row so that it is wiped on every way out, also when the coroutine is
  // destroyed before it finishes.
  WipedBuffer bytes(std::move(**row));
  auto decoded = decode(proto::ByteView(bytes.bytes));
  bytes.wipe();
  if (!decoded) co_return std::unexpected(decoded.error());
  co_return std::move(*decoded);
}

// Takes the engine by value because `answer_of` still needs it after the job has been awaited.
// Unlike the loads, it passes true to `answer_of`.
rt::awaitable<RecordAnswer<void>> store_row(mail::EngineHandle engine, SyncedRecordKind kind,
                                            Bytes encoded) {
  auto ctx = mail::engine_job_context(engine);
  ctx.on_change = {};
  auto r = co_await records::synced_record_save_job(std::move(ctx), synced_record_row(kind),
                                                    std::move(encoded));
  co_return records::detail::answer_of(*engine, std::move(r), true);
}

// One push of `encoded` under the kind's name; settles or owes the kind; logs a failure.
rt::awaitable<bool> push_kind(mail::EngineHandle engine, SyncedRecords& records,
                              SyncedRecordKind kind, Bytes encoded) {
  const auto name = synced_record_name(kind);
  // A kind without an account name stays local: it counts as done and the owed set is not touched.
  if (!name) co_return true;
  // A copy of the push function, so that the mutex is free during the await and `set_push` can
  // replace the function meanwhile.
  const auto push = records.push();
  auto r = co_await push(std::move(engine), std::string(*name), std::move(encoded));
  if (!r) {
    // The failure is remembered here rather than returned to the user: `push_owed_records` tries
    // the kind again from its stored row.
    records.owe(kind);
    VANTREL_EVENT(rt::log::Level::Warn, kRecordsLogTarget, "record_sync_failed",
                  rt::log::code(mail::delivery_error_kind(r.error())));
    co_return false;
  }
  records.settle(kind);
  co_return true;
}

// The stored row of an owed kind, or the empty record's encoding when there is none.
rt::awaitable<RecordAnswer<Bytes>> stored_bytes(mail::EngineHandle engine, SyncedRecordKind kind) {
  auto ctx = mail::engine_job_context(engine);
  ctx.on_change = {};
  auto r = co_await records::synced_record_load_job(std::move(ctx), synced_record_row(kind));
  auto row = records::detail::answer_of(*engine, std::move(r), false);
  if (!row) co_return std::unexpected(row.error());
  if (*row) co_return std::move(**row);
  // The owed kinds set by `push_kind` are those with an account name, so the choice here is
  // between follow-ups and contact notes.
  if (kind == SyncedRecordKind::FollowUps) co_return proto::encode_follow_ups({});
  co_return proto::encode_contact_notes({});
}

// The shared save: check, encode, store, push. The answer tells whether the record was stored; the
// result of the push is dropped because `push_kind` has already settled or owed the kind.
// `records` is used after the awaits and must outlive the call.
template <class R, class Check, class Encode>
rt::awaitable<RecordAnswer<void>> save_kind(mail::EngineHandle engine, SyncedRecords& records,
                                            SyncedRecordKind kind, const R& record, Check check,
                                            Encode encode) {
  // Whatever the check reports, the caller sees `InvalidSettings`, and nothing has been written
  // yet.
  if (auto ok = check(record); !ok) co_return std::unexpected(proto::ErrorKind::InvalidSettings);
  auto encoded = encode(record);
  if (!encoded) co_return std::unexpected(encoded.error());
  WipedBuffer bytes(std::move(*encoded));
  // The row gets its own copy because the same encoding is still needed for the push.
  auto stored = co_await store_row(engine, kind, exact_copy(bytes.bytes));
  if (!stored) co_return stored;
  co_await push_kind(std::move(engine), records, kind, std::move(bytes.bytes));
  co_return RecordAnswer<void>{};
}

}  // namespace

std::uint8_t synced_record_row(SyncedRecordKind kind) noexcept {
  switch (kind) {
    case SyncedRecordKind::FollowUps:
      return records::kFollowUpsRow;
    case SyncedRecordKind::InviteAnswers:
      return records::kInviteAnswersRow;
    case SyncedRecordKind::ContactNotes:
      // Leaves the switch for the return below it, which gives the function a value on every path.
      break;
  }
  return records::kContactNotesRow;
}

// The name the record is pushed under. None for invite answers, which is what makes `push_kind`
// skip them.
std::optional<std::string_view> synced_record_name(SyncedRecordKind kind) noexcept {
  switch (kind) {
    case SyncedRecordKind::FollowUps:
      return "follow_ups";
    case SyncedRecordKind::ContactNotes:
      return "contact_notes";
    case SyncedRecordKind::InviteAnswers:
      break;
  }
  return std::nullopt;
}

SyncedRecordPush account_value_push() {
  return [](mail::EngineHandle engine, std::string name, Bytes value) {
    return mail::sync_write_account_value(std::move(engine), std::move(name), std::move(value));
  };
}

SyncedRecords::SyncedRecords(SyncedRecordPush push) : push_(std::move(push)) {}

void SyncedRecords::set_push(SyncedRecordPush push) {
  std::lock_guard lock(mutex_);
  push_ = std::move(push);
}

// Returns a copy, so the caller can run the function without holding the mutex.
SyncedRecordPush SyncedRecords::push() const {
  std::lock_guard lock(mutex_);
  return push_;
}

// Returns a snapshot, so a caller can loop over it while pushes add and remove kinds.
std::set<SyncedRecordKind> SyncedRecords::owed() const {
  std::lock_guard lock(mutex_);
  return owed_;
}

void SyncedRecords::owe(SyncedRecordKind kind) {
  std::lock_guard lock(mutex_);
  owed_.insert(kind);
}

void SyncedRecords::settle(SyncedRecordKind kind) {
  std::lock_guard lock(mutex_);
  owed_.erase(kind);
}

// Asks and claims in one step: a true answer also records `now` as the last retry, so two callers
// at the same moment do not both get it. With nothing owed the time is left alone. A call exactly
// `kOwedRetrySpacing` after the last retry is due again.
bool SyncedRecords::retry_due(std::chrono::milliseconds now) {
  std::lock_guard lock(mutex_);
  if (owed_.empty()) return false;
  if (last_retry_ && now - *last_retry_ < kOwedRetrySpacing) return false;
  last_retry_ = now;
  return true;
}

rt::awaitable<RecordAnswer<proto::FollowUps>> load_follow_ups(mail::EngineHandle engine) {
  return load_kind<proto::FollowUps>(std::move(engine), SyncedRecordKind::FollowUps,
                                     [](proto::ByteView b) { return proto::decode_follow_ups(b); });
}

rt::awaitable<RecordAnswer<proto::InviteAnswers>> load_invite_answers(mail::EngineHandle engine) {
  return load_kind<proto::InviteAnswers>(
      std::move(engine), SyncedRecordKind::InviteAnswers,
      [](proto::ByteView b) { return proto::decode_invite_answers(b); });
}

rt::awaitable<RecordAnswer<proto::ContactNotes>> load_contact_notes(mail::EngineHandle engine) {
  return load_kind<proto::ContactNotes>(
      std::move(engine), SyncedRecordKind::ContactNotes,
      [](proto::ByteView b) { return proto::decode_contact_notes(b); });
}

// Stores an already encoded record. It is pushed as well only when the kind is owed, since the
// account then still lacks an earlier change and the new row replaces what was owed.
rt::awaitable<RecordAnswer<void>> store_synced_record(mail::EngineHandle engine,
                                                      SyncedRecords& records, SyncedRecordKind kind,
                                                      Bytes encoded) {
  WipedBuffer bytes(std::move(encoded));
  // Read before the store because it decides whether the bytes must be copied: the store consumes
  // its argument, and an owed kind needs them once more for the push.
  const bool owed = records.owed().contains(kind);
  Bytes to_store;
  if (owed) {
    to_store = exact_copy(bytes.bytes);
  } else {
    to_store = std::move(bytes.bytes);
  }
  auto stored = co_await store_row(engine, kind, std::move(to_store));
  if (!stored) co_return stored;
  if (owed) co_await push_kind(std::move(engine), records, kind, std::move(bytes.bytes));
  co_return RecordAnswer<void>{};
}

// Returns the coroutine of `save_kind` with references inside it, so `records` and `follow_ups`
// must stay alive until the result has been awaited.
rt::awaitable<RecordAnswer<void>> save_and_sync_record(mail::EngineHandle engine,
                                                       SyncedRecords& records,
                                                       const proto::FollowUps& follow_ups) {
  return save_kind(
      std::move(engine), records, SyncedRecordKind::FollowUps, follow_ups,
      [](const proto::FollowUps& r) { return proto::validate_follow_ups(r); },
      [](const proto::FollowUps& r) { return proto::encode_follow_ups(r); });
}

rt::awaitable<RecordAnswer<void>> save_and_sync_record(mail::EngineHandle engine,
                                                       SyncedRecords& records,
                                                       const proto::ContactNotes& notes) {
  return save_kind(
      std::move(engine), records, SyncedRecordKind::ContactNotes, notes,
      [](const proto::ContactNotes& r) { return proto::validate_contact_notes(r); },
      [](const proto::ContactNotes& r) { return proto::encode_contact_notes(r); });
}

rt::awaitable<void> push_owed_records(mail::EngineHandle engine, SyncedRecords& records,
                                      std::chrono::milliseconds now, bool force) {
  // A forced call does not reach `retry_due`, so it neither waits for the spacing nor moves the
  // time of the last retry.
  if (!force && !records.retry_due(now)) co_return;
  for (const auto kind : records.owed()) {
    auto bytes = co_await stored_bytes(engine, kind);
    if (!bytes) {
      VANTREL_EVENT(rt::log::Level::Warn, kRecordsLogTarget, "record_sync_failed",
                    rt::log::code(bytes.error()));
      // The kind stays in the owed set, and the remaining kinds still get their turn.
      continue;
    }
    WipedBuffer owned(std::move(*bytes));
    co_await push_kind(engine, records, kind, std::move(owned.bytes));
  }
}

// ---- the session's forms

rt::awaitable<RecordAnswer<proto::FollowUps>> load_follow_ups(Session& session) {
  return load_follow_ups(session_engine(session));
}
rt::awaitable<RecordAnswer<proto::InviteAnswers>> load_invite_answers(Session& session) {
  return load_invite_answers(session_engine(session));
}
rt::awaitable<RecordAnswer<proto::ContactNotes>> load_contact_notes(Session& session) {
  return load_contact_notes(session_engine(session));
}
rt::awaitable<RecordAnswer<void>> store_synced_record(Session& session, SyncedRecordKind kind,
                                                      Bytes encoded) {
  return store_synced_record(session_engine(session), *session.synced_records, kind,
                             std::move(encoded));
}
rt::awaitable<RecordAnswer<void>> save_and_sync_record(Session& session,
                                                       const proto::FollowUps& follow_ups) {
  return save_and_sync_record(session_engine(session), *session.synced_records, follow_ups);
}
rt::awaitable<RecordAnswer<void>> save_and_sync_record(Session& session,
                                                       const proto::ContactNotes& notes) {
  return save_and_sync_record(session_engine(session), *session.synced_records, notes);
}

rt::awaitable<void> push_owed_records(Session& session) {
  // Without an engine or records there is nothing to push, yet the caller still needs something to
  // await, so it gets a coroutine that ends at once.
  if (!session.engine || !session.synced_records)
    return []() -> rt::awaitable<void> { co_return; }();
  const auto elapsed = session.clock ? session.clock->elapsed() : proto::ClockDuration{};
  // Whole milliseconds of the elapsed time: 2 s and 500,000,000 ns give 2000 + 500 = 2500.
  const std::chrono::milliseconds now{elapsed.secs * 1000 + elapsed.nanos / 1'000'000};
  return push_owed_records(session_engine(session), *session.synced_records, now);
}

// Writes one value through a prefix batch of a single entry. A delivery error is returned to the
// caller; no kind is owed for it.
rt::awaitable<RecordAnswer<void>> write_synced_record(Session& session, std::string key,
                                                      Bytes value) {
  WipedBuffer owned(std::move(value));
  // Splits at the first slash, which stays with the prefix: "a/b/c" becomes "a/" and "b/c". A key
  // without a slash is the prefix itself, with an empty entry name.
  const auto slash = key.find('/');
  std::string prefix = slash == std::string::npos ? key : key.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? std::string() : key.substr(slash + 1);
  std::vector<mail::PrefixEntry> entries;
  entries.emplace_back(std::move(name), std::optional<Bytes>(exact_copy(owned.bytes)));
  owned.wipe();
  auto r = co_await mail::sync_write_prefix_batch(session_engine(session), std::move(prefix),
                                                  std::move(entries));
  if (!r) co_return std::unexpected(mail::delivery_error_kind(r.error()));
  // The session is flagged only when the batch reports a count above zero.
  if (*r > 0) session_flag(session);
  co_return RecordAnswer<void>{};
}

}  // namespace vantrel::api
