/*
 * Brings the session's own records and the sync log into agreement in one pass, run by
 * sync_own_state. One store job reads nearly everything the steps compare, then each step decodes
 * the log's value, checks it, adopts or merges it, and writes back what the log lacks. A value
 * from the log that cannot be used is logged and skipped, whereas a storage failure ends the pass.
 * Where memory and a row hold the same record, the row is written first. Groups and drafts are
 * handled under the loaded_state lock, filters under their own lock.
 */
#include "vantrel/api/own_state/reconcile.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vantrel/api/account/account_rows.hpp"
#include "vantrel/api/contacts/contact_notes.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/own_state/own_records.hpp"
#include "vantrel/api/records/app_state_rows.hpp"
#include "vantrel/api/records/record_checks.hpp"
#include "vantrel/api/records/record_jobs.hpp"
#include "vantrel/api/records/spam_jobs.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/store/app_state.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/mail/sync/synced_records.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/sync/merge.hpp"
#include "vantrel/sync/sync_state.hpp"

namespace vantrel::api::own_state {

namespace {

using rt::log::Level;

template <class T>
using Step = rt::awaitable<KindResult<T>>;

ErrorKind kind_of(const mail::DeliveryError& e) { return session_job_error_kind(e); }

mail::DeliveryError storage_error(store::StoreError e) {
  return mail::DeliveryError::storage(std::move(e));
}

// A store job of the engine, its failure mapped to the session's kinds.
template <class F>
rt::awaitable<KindResult<mail::StoreJobValue<F>>> store_job(const Session& session, F body) {
  // Callers see a job's value or an error kind, not a delivery error. The constexpr branch is
  // needed because a job without a value has nothing to dereference.
  auto r = co_await mail::engine_job(session_engine(session), std::move(body));
  if (!r) co_return std::unexpected(kind_of(r.error()));
  if constexpr (std::is_void_v<mail::StoreJobValue<F>>) {
    co_return KindResult<void>{};
  } else {
    co_return std::move(*r);
  }
}

// Replaces the whole value under one account key; the bool is passed on from the engine.
Step<bool> write_value(const Session& session, std::string_view key, Bytes bytes) {
  std::string name(key);
  auto r = co_await mail::sync_write_account_value(session_engine(session), std::move(name),
                                                   std::move(bytes));
  if (!r) co_return std::unexpected(kind_of(r.error()));
  co_return *r;
}

// Holds a reference, so it must be declared after the optional it wipes and in the same scope. It
// covers every co_return of a step, and an optional that is empty by then is left alone.
struct WipeOnExit {
  std::optional<Bytes>& bytes;
  ~WipeOnExit() {
    if (bytes) wipe_bytes(*bytes);
  }
};

// --- 1. what the pass reads -------------------------------------------------------------------

constexpr std::string_view kSpamKeyPrefix = "spam.";

// What the pass compares besides the drafts, read in one store job after the flush: the synced
// values of the whole and keyed records, the log's spam samples (id text, value), and the local
// rows of the keyed records and the spam samples. The drafts step reads the log's draft entries
// itself, under the own-state lock; the filters step reads the filters row under the filters
// lock.
struct PassInputs {
  // False when the device has no sync state. The other members are then empty, which must not be
  // read as an empty log.
  bool syncing = false;
  // A key whose optional is empty has no value in the log. std::less<> lets take_value look up a
  // string_view without building a string.
  std::map<std::string, std::optional<Bytes>, std::less<>> values;
  std::map<std::uint8_t, std::optional<Bytes>> rows;
  std::vector<std::pair<std::string, std::optional<Bytes>>> spam_synced;
  records::SpamRecords spam_local;
  // Wipes what the steps did not take, for instance when an error ends the pass early. Values
  // already taken are empty here and are wiped by their step.
  ~PassInputs() {
    for (auto& [k, v] : values) {
      if (v) wipe_bytes(*v);
    }
    for (auto& [k, v] : spam_synced) {
      if (v) wipe_bytes(*v);
    }
    for (auto& [k, v] : rows) {
      if (v) wipe_bytes(*v);
    }
  }
};

// A key used with take_value must be listed here. One that is missing would look as if the log had
// no value, and the step would write the local record over what the log holds.
constexpr std::string_view kPassKeys[] = {kIdentityKey,     kSignaturesKey,  kGroupsKey,
                                          "invite_answers", "contact_notes", "follow_ups",
                                          "filters"};
// The same goes for rows: sync_keyed would take an unlisted row for an empty local record and
// store the log's entries over it.
constexpr std::uint8_t kPassRows[] = {records::kInviteAnswersRow, records::kContactNotesRow,
                                      records::kFollowUpsRow};

mail::StoreJobBody<std::shared_ptr<PassInputs>> read_pass_inputs_job() {
  return [](mail::MailState& state, store::Store& store, const mail::StoreJobEnv&)
             -> std::expected<std::shared_ptr<PassInputs>, mail::DeliveryError> {
    auto in = std::make_shared<PassInputs>();
    // Without sync state nothing is read; sync_own_state sees `syncing` unset and ends the pass.
    if (!state.sync) return in;
    in->syncing = true;
    for (std::string_view key : kPassKeys) {
      in->values.emplace(std::string(key), mail::account_value(state, key));
    }
    for (std::uint8_t row : kPassRows) {
      // Rows are taken as raw bytes and decoded later by the step that owns them, so this job
      // needs to know none of their formats.
      auto r = mail::read_raw_row(store, mail::app_state_row(row));
      if (!r) return std::unexpected(storage_error(std::move(r.error())));
      in->rows.emplace(row, std::move(*r));
    }
    const std::string spam_prefix = "account/" + std::string(kSpamKeyPrefix);
    // The views point into the log's own memory, so values are copied before the job ends. An
    // entry without a value is kept too: sync_spam_samples has to know its id.
    for (auto& [text, value] : sync::sync_named_values(*state.sync, spam_prefix)) {
      in->spam_synced.emplace_back(
          std::move(text),
          value ? std::optional<Bytes>(Bytes(value->view().begin(), value->view().end()))
                : std::nullopt);
    }
    auto spam = records::spam_records(store);
    if (!spam) return std::unexpected(storage_error(std::move(spam.error())));
    in->spam_local = std::move(*spam);
    return in;
  };
}

// The synced value under `key`, moved out of the inputs.
KindResult<std::optional<Bytes>> take_value(PassInputs& in, std::string_view key) {
  auto it = in.values.find(key);
  if (it == in.values.end()) return std::optional<Bytes>{};
  // Leaves an empty optional behind, so the step becomes the one owner that wipes the bytes. A
  // second take of the same key would read as absent, so a key belongs to a single step.
  return std::exchange(it->second, std::nullopt);
}

// --- 2. and 3. whole records held in memory ----------------------------------------------------

template <class Record>
struct WholeRecord {
  // Everything sync_whole_record needs to know about a record kind, as pointers, so that one
  // function serves both the identity and the signatures. `mutex` must be the one that guards
  // `field`.
  std::string_view key;
  std::string_view refused_event;
  std::mutex Session::*mutex;
  Record Session::*field;
  std::expected<Record, ErrorKind> (*decode)(proto::ByteView);
  std::expected<Bytes, ErrorKind> (*encode)(const Record&);
  mail::StoreJobBody<void> (*store)(Record);
};

// Gives the encoder the signature that WholeRecord::encode expects and turns its error into
// Internal.
std::expected<Bytes, ErrorKind> encode_identity(const proto::IdentityRecord& r) {
  auto e = proto::encode_identity_record(r);
  if (!e) return std::unexpected(ErrorKind::Internal);
  return std::move(*e);
}
std::expected<Bytes, ErrorKind> encode_signatures(const proto::SignatureSet& s) {
  return proto::encode_signature_set(s);
}

template <class Record>
Step<bool> sync_whole_record(const SessionHandle& session, const WholeRecord<Record>& kind,
                             PassInputs& in) {
  // Whole records are not merged: a usable value in the log replaces the local record, and the
  // local one is written only when the log has none. The bool answers whether the local record
  // changed.
  auto synced = take_value(in, kind.key);
  if (!synced) co_return std::unexpected(synced.error());
  WipeOnExit wipe{*synced};
  Record local;
  {
    // A plain mutex must not be held across a co_await, so the record is copied here and the lock
    // is gone before anything is awaited.
    std::lock_guard lock((*session).*kind.mutex);
    local = (*session).*kind.field;
  }
  if (!*synced) {
    // A record still at its defaults is not written, so a new device does not put an empty record
    // into the log.
    if (local == Record{}) co_return false;
    auto bytes = kind.encode(local);
    if (!bytes) co_return std::unexpected(bytes.error());
    auto written = co_await write_value(*session, kind.key, std::move(*bytes));
    if (!written) co_return std::unexpected(written.error());
    // The log changed, not this device, so the answer is false.
    co_return false;
  }
  auto decoded = kind.decode(**synced);
  // Both sides stay as they are and the pass goes on with the next record.
  if (!decoded) {
    VANTREL_EVENT(Level::Warn, kOwnStateLog, kind.refused_event);
    co_return false;
  }
  if (*decoded == local) co_return false;
  // The row is written from a copy, and the session's field changes only once that has succeeded.
  // After a failed write the field still differs from the log, so the next pass tries again.
  auto store_body = kind.store(*decoded);
  auto stored = co_await store_job(*session, std::move(store_body));
  if (!stored) co_return std::unexpected(stored.error());
  {
    std::lock_guard lock((*session).*kind.mutex);
    (*session).*kind.field = std::move(*decoded);
  }
  co_return true;
}

// --- 4. groups -------------------------------------------------------------------------------

Step<bool> sync_groups(const SessionHandle& session, PassInputs& in) {
  // Unlike whole records, groups are merged, so a group added on one device survives a change made
  // on another.
  auto synced = take_value(in, kGroupsKey);
  if (!synced) co_return std::unexpected(synced.error());
  WipeOnExit wipe{*synced};
  if (!*synced) {
    bool any = false;
    {
      // The answer is noted and the lock released, because push_groups_to_devices takes the same
      // lock.
      auto guard = co_await session->loaded_state.lock();
      any = !guard->groups.empty();
    }
    if (any) co_await push_groups_to_devices(session);
    co_return false;
  }
  auto decoded = decode_groups_value(**synced);
  if (!decoded) {
    VANTREL_EVENT(Level::Warn, kOwnStateLog, "groups_sync_refused");
    co_return false;
  }
  bool adopted = false;
  bool write_back = false;
  {
    // Held across the store job as well, so no local change to the groups can slip in between the
    // merge and replace_groups.
    auto guard = co_await session->loaded_state.lock();
    OwnState& own = *guard;
    const proto::ContactGroups local{own.groups, own.groups_version};
    proto::ContactGroups next = merge_groups(*decoded, local);
    // Noted before the bound is checked and `next` is moved from, since the push has to wait until
    // the lock is free.
    write_back = !(next == *decoded);
    // Two lists within the bound can join into one beyond it: each device keeps its own until
    // one of them removes groups.
    if (!synced_groups_accept(next)) {
      VANTREL_EVENT(Level::Warn, kOwnStateLog, "groups_sync_refused");
      co_return false;
    }
    if (!(next == local)) {
      // The job gets its own copy of `next`, as the original is moved into memory afterwards.
      // Passing no draft changes leaves the draft rows alone and writes only the groups.
      auto persisted_body = [next](mail::MailState&, store::Store& store, const mail::StoreJobEnv&)
          -> std::expected<std::vector<records::DraftResult>, mail::DeliveryError> {
        auto r = records::apply_draft_changes(store, {}, next);
        if (!r) return std::unexpected(storage_error(std::move(r.error())));
        return std::move(*r);
      };
      auto persisted = co_await store_job(*session, std::move(persisted_body));
      if (!persisted) co_return std::unexpected(persisted.error());
      // Memory follows the commit, so a failed job leaves the old groups in use.
      replace_groups(own, std::move(next.groups), next.number);
      adopted = true;
    }
  }
  // Groups made here since the other device wrote, or a removal made here, go back to the log.
  if (write_back) co_await push_groups_to_devices(session);
  co_return adopted;
}

// --- 5. drafts -------------------------------------------------------------------------------

// The log's draft entries against the local drafts: the entries whose bytes are not the local
// draft's synced encoding, copied out in the log's order, and the local drafts no entry names.
struct DraftDifferences {
  // Unset when there is no sync state; sync_drafts then leaves the drafts alone instead of
  // treating all of them as missing from the log.
  bool syncing = false;
  // An entry without bytes stands for a draft that the log records as removed.
  records::SyncIdEntries differing;
  // A draft whose removal the log records is not in here: an entry names it, so it is among
  // `differing`. Otherwise the push would bring removed drafts back.
  std::vector<proto::Id16> local_only;
  ~DraftDifferences() {
    for (auto& [id, v] : differing) {
      if (v) wipe_bytes(*v);
    }
  }
};

// Run under the own-state lock (the job reads `own`). An unchanged draft costs one encoding and
// a compare with the log's bytes in place: nothing of it is copied.
mail::StoreJobBody<std::shared_ptr<DraftDifferences>> compare_synced_drafts_job(
    const OwnState* own) {
  // `own` is a bare pointer. It stays valid because sync_drafts awaits the job while holding the
  // lock that guards it.
  return [own](mail::MailState& state, store::Store&, const mail::StoreJobEnv&)
             -> std::expected<std::shared_ptr<DraftDifferences>, mail::DeliveryError> {
    auto out = std::make_shared<DraftDifferences>();
    if (!state.sync) return out;
    out->syncing = true;
    std::vector<proto::Id16> listed;
    sync::sync_visit_id_values(*state.sync, [&](const proto::Id16& id, const sync::SyncValue* v) {
      // Noted for removals too and before any comparison, so that local_only holds just the drafts
      // the log has no entry for.
      listed.push_back(id);
      const LoadedDraft* local = find_draft(*own, id);
      if (v != nullptr && local != nullptr) {
        auto mine = encode_loaded_draft(*local);
        const proto::ByteView theirs = v->view();
        // A local draft that fails to encode counts as different and is left for sync_drafts to
        // decide on.
        const bool same =
            mine && std::equal(mine->begin(), mine->end(), theirs.begin(), theirs.end());
        if (mine) wipe_bytes(*mine);
        if (same) return;
      }
      out->differing.emplace_back(
          id, v != nullptr ? std::optional<Bytes>(Bytes(v->view().begin(), v->view().end()))
                           : std::nullopt);
    });
    // binary_search below needs the sorted order; the log is visited in its own.
    std::sort(listed.begin(), listed.end());
    for (const auto& [id, d] : own->drafts) {
      if (!std::binary_search(listed.begin(), listed.end(), id)) out->local_only.push_back(id);
    }
    return out;
  };
}

// Whether two drafts travel as the same bytes; a draft that cannot be encoded differs.
bool same_synced_bytes(const LoadedDraft& a, const LoadedDraft& b) {
  // compare_synced_drafts_job sets the local draft against the log's raw bytes, while this sets it
  // against the draft after decoding. Bytes that differ but decode to the same draft are caught
  // here and cause no write.
  auto ea = encode_loaded_draft(a);
  auto eb = encode_loaded_draft(b);
  const bool same = ea && eb && *ea == *eb;
  if (ea) wipe_bytes(*ea);
  if (eb) wipe_bytes(*eb);
  return same;
}

struct DraftPersisted {
  // One result for each draft written, with the attachment index that the in-memory draft must
  // take over.
  std::vector<records::DraftResult> results;
  std::vector<proto::Id16> removed;  // mail items the commit removed
};

// One synced draft into the store as the compose frame writes a draft: its mail item first (a
// new or re-dated draft item, or its removal), then the draft row with its attachment blobs.
mail::StoreJobBody<DraftPersisted> persist_synced_draft(records::DraftChange change) {
  return [change = std::move(change)](mail::MailState& state, store::Store& store,
                                      const mail::StoreJobEnv& env) mutable
         -> std::expected<DraftPersisted, mail::DeliveryError> {
    DraftPersisted out;
    // Changes are made on a copy of the mailbox, so a commit that fails leaves the engine's state
    // as it was.
    mail::Mailbox work = state.mailbox;
    // A change without a draft to save is a removal, and the mail item goes the same way.
    if (change.save) {
      const proto::AppDraft& d = change.save->draft;
      mail::record_draft(work, change.draft_id, d.thread, d.saved_at, d.in_reply_to);
    } else {
      const proto::Id16 one[1] = {change.draft_id};
      mail::remove_items(work, one);
    }
    // Commits only when the copy's pending changes differ from those already waiting. `before`
    // refers into state.mailbox, so it is read before that mailbox is replaced.
    const auto& before = state.mailbox.pending;
    if (work.pending.changed != before.changed ||
        work.pending.removed.size() != before.removed.size() ||
        work.pending.meta_dirty != before.meta_dirty) {
      auto committed = mail::mailbox_commit(work, store, env.now);
      if (!committed)
        return std::unexpected(mail::DeliveryError::mail(std::move(committed.error())));
      // Adopted only after the commit, so memory does not run ahead of the store.
      state.mailbox = std::move(work);
      out.removed = std::move(committed->removed);
    }
    // `change` is moved out here, which is why the lambda is mutable and good for one run only.
    auto r = records::apply_draft_changes(store, {std::move(change)}, std::nullopt);
    if (!r) return std::unexpected(storage_error(std::move(r.error())));
    out.results = std::move(*r);
    return out;
  };
}

// Settles each differing draft as a whole: the log's copy is adopted, the local one is pushed, or
// the entry is skipped. The result counts the drafts adopted and removed on this device, not those
// pushed.
Step<std::uint64_t> sync_drafts(const SessionHandle& session) {
  std::uint64_t taken = 0;
  std::vector<proto::Id16> to_push;
  {
    // Held until every difference is settled, store jobs included, so a draft cannot be edited
    // between the comparison and its replacement.
    auto guard = co_await session->loaded_state.lock();
    OwnState& own = *guard;
    auto compared_body = compare_synced_drafts_job(&own);
    auto compared = co_await store_job(*session, std::move(compared_body));
    if (!compared) co_return std::unexpected(compared.error());
    if (!(*compared)->syncing) co_return std::uint64_t{0};
    to_push = std::move((*compared)->local_only);
    for (const auto& [id, bytes] : (*compared)->differing) {
      // Stays empty when the log records a removal, and also when the marker meets a draft this
      // device does not have.
      std::optional<LoadedDraft> incoming;
      const LoadedDraft* local = find_draft(own, id);
      if (bytes) {
        // The length is checked ahead of the decoder, and an oversized value takes the same path
        // as one that does not decode. Skipping the entry leaves the local draft unchanged.
        auto decoded = bytes->size() <= proto::kSyncedDraftMaxLen
                           ? proto::decode_synced_draft(*bytes)
                           : std::unexpected(proto::ProtoError{});
        if (!decoded) {
          VANTREL_EVENT(Level::Warn, kOwnStateLog, "draft_sync_refused");
          continue;
        }
        // The marker says that the draft exists but was too large to travel, so it carries no
        // content to adopt.
        if (std::holds_alternative<proto::DraftTooLarge>(*decoded)) {
          if (local != nullptr) {
            // This device cannot fetch the content again: its own copy stays, and stays local.
            if (!synced_draft_too_large(*local)) {
              VANTREL_EVENT(Level::Warn, kOwnStateLog, "draft_sync_refused");
            }
            continue;
          }
        } else {
          const auto& body = std::get<proto::SyncedDraftBody>(*decoded);
          if (!synced_draft_accept(body)) {
            VANTREL_EVENT(Level::Warn, kOwnStateLog, "draft_sync_refused");
            continue;
          }
          incoming = draft_from_synced(body);
        }
      }
      // The log has nothing to offer and there is no local draft: nothing to store or remove.
      if (local == nullptr && !incoming) continue;
      if (local != nullptr && incoming) {
        if (same_synced_bytes(*local, *incoming)) continue;
        // A local edit whose push has not reached the log yet is newer than the log's copy.
        if (local->draft.saved_at > incoming->draft.saved_at) {
          to_push.push_back(id);
          continue;
        }
      }
      // The change carries the attachment index known so far, or an empty one for a draft that is
      // new here.
      const auto previous_it = own.attachment_indexes.find(id);
      records::DraftChange change{id,
                                  previous_it != own.attachment_indexes.end()
                                      ? previous_it->second
                                      : records::AttachmentIndex{},
                                  incoming};
      auto persisted_body = persist_synced_draft(std::move(change));
      auto persisted = co_await store_job(*session, std::move(persisted_body));
      if (!persisted) co_return std::unexpected(persisted.error());
      // Mail items that the commit removed are reported to the engine, so that its view matches
      // the store.
      if (!persisted->removed.empty()) {
        auto applied = co_await mail::engine_apply(
            session_engine(*session), std::move(persisted->removed), mail::kRemovedByChange);
        if (!applied) co_return std::unexpected(kind_of(applied.error()));
      }
      std::vector<std::pair<DraftId, records::AttachmentIndex>> updates;
      // A result without blobs resets the draft's index to empty.
      for (auto& r : persisted->results) {
        updates.emplace_back(r.draft_id,
                             r.blobs ? std::move(*r.blobs) : records::AttachmentIndex{});
      }
      if (incoming) {
        // The loaded draft takes the index the store has just produced; the one from decoding does
        // not know where the blobs were written.
        for (const auto& [rid, index] : updates) {
          if (rid == id) incoming->attachment_index = index;
        }
        // Reached only after the store job succeeded, so memory and rows agree on this draft.
        own.drafts.insert_or_assign(id, std::move(*incoming));
      } else {
        remove_draft(own, id);
      }
      // Comes last because it moves `updates`, which the loop above still reads.
      own_state_merge(own, std::move(updates));
      if (taken < std::numeric_limits<std::uint64_t>::max()) ++taken;
    }
  }
  // Outside the lock, which the push takes itself. It carries the drafts the log lacks and those
  // with a later local edit. After an earlier error return nothing is pushed, and the next pass
  // finds the same drafts again.
  co_await push_draft_to_devices(session, std::move(to_push));
  co_return taken;
}

// --- 6. to 8. keyed records ------------------------------------------------------------------

std::uint64_t stamp_of(const proto::InviteAnswerEntry& e) { return e.answered_at; }
// The overloads give merge_keyed one name for a stamp that each kind keeps in a different field.
std::uint64_t stamp_of(const proto::ContactNote& e) { return e.updated; }
std::uint64_t stamp_of(const proto::FollowUp& e) { return e.set_at; }

// The removals a kind keeps beside its entries, applied to a merge: the removed maps of both
// sides joined and the removed entries dropped (`join_removals`); the contact notes then evict
// as a local change does, so that every device keeps the same entries. Invitation answers are
// never removed.
void apply_removals(proto::InviteAnswers&, const proto::InviteAnswers&) {}
// The removed map is bounded by the limit passed in. The stamp goes along as a function, since
// join_removals has to weigh an entry against its removal.
void apply_removals(proto::FollowUps& merged, const proto::FollowUps& local) {
  proto::join_removals(merged, local, proto::kFollowUpsMaxRemoved,
                       [](const proto::FollowUp& e) { return stamp_of(e); });
}
void apply_removals(proto::ContactNotes& merged, const proto::ContactNotes& local) {
  proto::join_removals(merged, local, proto::kContactNotesMaxRemoved,
                       [](const proto::ContactNote& e) { return stamp_of(e); });
  // Has to follow the join, so that it works on the entries that are left.
  evict_cleared_notes(merged);
}

// A copy of the synced record in which a local entry wins only with a strictly later stamp,
// then the kind's removals.
template <class Record>
Record merge_keyed(const Record& synced, const Record& local) {
  // With synced {a: 5, b: 7} and local {a: 6, b: 7, c: 1}, `a` comes from local since 5 < 6, `b`
  // stays as synced on the tie, and `c` is added. Giving ties to the log lets devices settle on
  // the same entry.
  Record merged = synced;
  for (const auto& [key, entry] : local.entries) {
    auto it = merged.entries.find(key);
    if (it == merged.entries.end()) {
      merged.entries.emplace(key, entry);
    } else if (stamp_of(it->second) < stamp_of(entry)) {
      it->second = entry;
    }
  }
  apply_removals(merged, local);
  return merged;
}

template <class Record>
struct KeyedKind {
  // Describes one keyed record for sync_keyed. `key` has to be among kPassKeys and `row` among
  // kPassRows, or the step would see that side as empty.
  std::string_view key;
  std::uint8_t row = 0;
  std::expected<Record, ErrorKind> (*decode)(proto::ByteView);
  std::expected<Bytes, ErrorKind> (*encode)(const Record&);
  std::expected<void, ErrorKind> (*validate)(const Record&) noexcept;
};

Step<void> store_row(const Session& session, std::uint8_t row, Bytes bytes) {
  // The buffer is shared with the job body and wiped as soon as the row is written or refused, so
  // the body can run only once.
  auto owned = std::make_shared<Bytes>(std::move(bytes));
  auto r_body = [row, owned](mail::MailState&, store::Store& store,
                             const mail::StoreJobEnv&) -> std::expected<void, mail::DeliveryError> {
    auto put = mail::put_app_state(store, mail::app_state_row(row), *owned);
    wipe_bytes(*owned);
    if (!put) return std::unexpected(storage_error(std::move(put.error())));
    return {};
  };
  auto r = co_await store_job(session, std::move(r_body));
  if (!r) co_return std::unexpected(r.error());
  co_return KindResult<void>{};
}

template <class Record>
Step<void> sync_keyed(const SessionHandle& session, const KeyedKind<Record>& kind, PassInputs& in) {
  auto synced_bytes = take_value(in, kind.key);
  if (!synced_bytes) co_return std::unexpected(synced_bytes.error());
  WipeOnExit wipe_synced{*synced_bytes};
  // An empty optional means that the row does not exist yet, and the local record keeps its
  // defaults.
  const std::optional<Bytes>& loaded = in.rows[kind.row];
  Record local;
  if (loaded) {
    auto d = kind.decode(*loaded);
    // An unreadable local row ends the pass, unlike an unreadable log value. Taken for an empty
    // record, it would be overwritten by the merge.
    if (!d) co_return std::unexpected(ErrorKind::StorageFailed);
    local = std::move(*d);
  }
  if (!*synced_bytes) {
    if (local == Record{}) co_return KindResult<void>{};
    // Checked before it is written, since the receiving side runs the same check and would refuse
    // the value.
    if (auto ok = kind.validate(local); !ok) co_return std::unexpected(ok.error());
    auto bytes = kind.encode(local);
    if (!bytes) co_return std::unexpected(bytes.error());
    auto written = co_await write_value(*session, kind.key, std::move(*bytes));
    // A failed write is only logged: the log still has no value, so the next pass comes here
    // again.
    if (!written) {
      VANTREL_EVENT(Level::Warn, kOwnStateLog, "record_sync_failed",
                    rt::log::code(written.error()));
    }
    co_return KindResult<void>{};
  }
  auto decoded = kind.decode(**synced_bytes);
  // Folds a value that decodes but breaks the record's rules into the same refusal as one that
  // does not decode.
  if (decoded && !kind.validate(*decoded)) decoded = std::unexpected(ErrorKind::InvalidSettings);
  if (!decoded) {
    VANTREL_EVENT(Level::Warn, kOwnStateLog, "record_sync_refused");
    co_return KindResult<void>{};
  }
  Record merged = merge_keyed(*decoded, local);
  // The row changes when the merge differs from it, the log when the merge differs from the
  // log's record: a local entry that wins must still reach the other devices.
  const bool store_back = !(merged == local);
  const bool write_back = !(merged == *decoded);
  if (!store_back && !write_back) co_return KindResult<void>{};
  // Two records within their bound can join into one beyond it (entries made apart on two
  // devices). Stored, it would no longer read back, here or on the other devices: each device
  // keeps its own record instead.
  if (!kind.validate(merged)) {
    VANTREL_EVENT(Level::Warn, kOwnStateLog, "record_sync_refused");
    co_return KindResult<void>{};
  }
  // Encoded once, as the row and the log take the same bytes.
  auto bytes = kind.encode(merged);
  if (!bytes) co_return std::unexpected(bytes.error());
  if (store_back) {
    // store_row consumes the buffer, so a copy is made beforehand when the log needs the bytes
    // too.
    Bytes again;
    if (write_back) again = *bytes;
    // The row goes first: if it cannot be stored, the log is left untouched and the error ends the
    // pass.
    if (auto stored = co_await store_row(*session, kind.row, std::move(*bytes)); !stored) {
      wipe_bytes(again);
      co_return std::unexpected(stored.error());
    }
    *bytes = std::move(again);
  }
  // The result is dropped on purpose. The merge will differ from the log's record again in the
  // next pass, which then repeats the write.
  if (write_back) [[maybe_unused]]
    auto dropped = co_await write_value(*session, kind.key, std::move(*bytes));
  co_return KindResult<void>{};
}

// --- 9. filters ------------------------------------------------------------------------------

Step<void> sync_filters(const SessionHandle& session, PassInputs& in) {
  auto synced_bytes = take_value(in, "filters");
  if (!synced_bytes) co_return std::unexpected(synced_bytes.error());
  WipeOnExit wipe_synced{*synced_bytes};
  // The local record is read, merged and written under the filters lock, so a save or an
  // automatic reply between the pass's first read and this step is merged, never undone.
  auto filters_guard = co_await session->filters_lock.lock();
  auto read_body =
      [](mail::MailState&, store::Store& store,
         const mail::StoreJobEnv&) -> std::expected<proto::MailFilters, mail::DeliveryError> {
    auto f = records::load_filters_row(store);
    if (!f) return std::unexpected(storage_error(std::move(f.error())));
    return std::move(*f);
  };
  auto read = co_await store_job(*session, std::move(read_body));
  if (!read) co_return std::unexpected(read.error());
  const proto::MailFilters local = std::move(*read);
  // Captures by reference and takes `f` by reference, which holds because the returned awaitable
  // is awaited at once, while both are still alive.
  auto write_synced = [&](const proto::MailFilters& f) -> Step<bool> {
    auto bytes = proto::encode_filters(f);
    if (!bytes) co_return std::unexpected(ErrorKind::Internal);
    auto r = co_await mail::write_filters_record(session_engine(*session), std::move(*bytes));
    if (!r) co_return std::unexpected(kind_of(r.error()));
    co_return *r;
  };
  // The first write of the filters. In contrast to sync_keyed, a failure here is returned and ends
  // the pass.
  if (!*synced_bytes) {
    if (local == proto::MailFilters{}) co_return KindResult<void>{};
    auto w = co_await write_synced(local);
    if (!w) co_return std::unexpected(w.error());
    co_return KindResult<void>{};
  }
  auto decoded = proto::decode_filters(**synced_bytes);
  // The record must pass the same check as a record with a valid form: decoding alone is not
  // enough for it to be adopted.
  if (!decoded || !records::check_filters(*decoded)) {
    VANTREL_EVENT(Level::Warn, kOwnStateLog, "filters_sync_refused");
    co_return KindResult<void>{};
  }
  // Starts from the log's record, so its rules win as a whole. Only the reply times and the rule
  // counter are merged with the local side.
  proto::MailFilters merged = *decoded;
  for (const auto& [key, at] : local.replied) {
    auto it = merged.replied.find(key);
    // The later time is kept for each key: 10 in the log and 20 here gives 20. On a tie nothing
    // changes.
    if (it != merged.replied.end() && it->second >= at) continue;
    merged.replied.insert_or_assign(key, at);
  }
  // Each side may be within the bound while the joined map is not, so the bound is applied after
  // the loop.
  records::bound_replied(merged.replied);
  // Taking the larger counter keeps new rules from reusing an id either side has given out: 4 and
  // 7 give 7.
  merged.next_rule_id = std::max(merged.next_rule_id, local.next_rule_id);
  if (merged == local) co_return KindResult<void>{};
  auto stored_body = [merged](
                         mail::MailState&, store::Store& store,
                         const mail::StoreJobEnv&) -> std::expected<void, mail::DeliveryError> {
    auto r = records::save_filters_row(store, merged);
    if (!r) return std::unexpected(storage_error(std::move(r.error())));
    return {};
  };
  auto stored = co_await store_job(*session, std::move(stored_body));
  // The next arrival reads what was adopted (or the row again, when the write failed).
  session->filters_cached = stored ? std::make_shared<const proto::MailFilters>(merged) : nullptr;
  if (!stored) co_return std::unexpected(stored.error());
  // Only after the row is stored, and with the result dropped, so a failed write to the log does
  // not undo the merge made here.
  if (!(merged == *decoded)) {
    auto bytes = proto::encode_filters(merged);
    if (!bytes) co_return std::unexpected(ErrorKind::Internal);
    [[maybe_unused]] auto dropped =
        co_await mail::write_filters_record(session_engine(*session), std::move(*bytes));
  }
  co_return KindResult<void>{};
}

// --- 10. spam samples --------------------------------------------------------------------------

// The log's "account/spam.<id>" samples against the local training rows: a sample the rows lack
// or a different one not older than the local one is taken in; the local samples the log lacks
// are written to it in one batch (a failed write is dropped: the next pass writes them again).
Step<void> sync_spam_samples(const SessionHandle& session, PassInputs& in) {
  // Pointers into in.spam_local, which this step does not change, so no sample is copied for the
  // lookup.
  std::map<proto::Id16, const mail::SpamSample*> mine;
  for (const auto& [id, sample] : in.spam_local) mine.emplace(id, &sample);

  std::set<proto::Id16> noted;
  auto taken = std::make_shared<std::vector<SpamRowEntry>>();
  for (const auto& [key, value] : in.spam_synced) {
    auto id = parse_id_text(key);
    if (!id) continue;
    // Noted before the value is looked at, so an id whose sample was removed or cannot be read
    // still counts as known to the log and is not written again from here.
    noted.insert(*id);
    if (!value) continue;
    auto sample = mail::decode_spam_sample(*value);
    if (!sample) {
      VANTREL_EVENT(Level::Warn, kOwnStateLog, "spam_sample_refused");
      continue;
    }
    auto it = mine.find(*id);
    // With a local sample at 50, a different one at 49 is skipped and one at 50 is taken, so ties
    // go to the log. Equal samples cost no write.
    if (it != mine.end() && (*it->second == *sample || sample->at < it->second->at)) continue;
    taken->emplace_back(*id, *value);
  }

  std::vector<mail::PrefixEntry> queued;
  for (const auto& [id, sample] : in.spam_local) {
    if (noted.contains(id)) continue;
    auto bytes = mail::encode_spam_sample(sample);
    // A sample that cannot be encoded is passed over, and the others still go out.
    if (!bytes) continue;
    // The key is relative to the "account/" prefix given to the batch below, which together yields
    // the names that read_pass_inputs_job looks for.
    queued.emplace_back(std::string(kSpamKeyPrefix) + id_text(id), std::move(*bytes));
  }
  if (!queued.empty()) {
    [[maybe_unused]] auto dropped = co_await mail::sync_write_prefix_batch(
        session_engine(*session), std::string("account/"), std::move(queued));
  }
  if (taken->empty()) co_return KindResult<void>{};
  auto stored_body = [taken](mail::MailState&, store::Store& store,
                             const mail::StoreJobEnv&) -> std::expected<void, mail::DeliveryError> {
    auto r = spam_rows_put(store, *taken);
    // Wiped before the result is examined, so that a failed write clears the bytes too. `taken` is
    // shared with the body, so no second copy remains.
    for (auto& [id, bytes] : *taken) wipe_bytes(bytes);
    if (!r) return std::unexpected(storage_error(std::move(r.error())));
    return {};
  };
  auto stored = co_await store_job(*session, std::move(stored_body));
  if (!stored) co_return std::unexpected(stored.error());
  co_return KindResult<void>{};
}

}  // namespace

// Makes the keyed merge callable from outside this file's unnamed namespace, with the removals of
// the notes included.
proto::ContactNotes merge_contact_notes(const proto::ContactNotes& synced,
                                        const proto::ContactNotes& local) {
  return merge_keyed(synced, local);
}

proto::FollowUps merge_follow_ups(const proto::FollowUps& synced, const proto::FollowUps& local) {
  return merge_keyed(synced, local);
}

// `number` lies above every id a side has given out, so it tells a new group from a removed one.
// Take synced number 5 with ids 1 and 4, and local number 4 with ids 1 and 2. Group 1 is kept in
// the synced form, 4 is kept as new because 4 >= 4, and 2 is dropped because 2 < 5 means the other
// side knew and removed it. The merged number is 5.
proto::ContactGroups merge_groups(const proto::ContactGroups& synced,
                                  const proto::ContactGroups& local) {
  const auto holds = [](const proto::ContactGroups& r, std::uint32_t id) {
    return std::any_of(r.groups.begin(), r.groups.end(),
                       [id](const proto::ContactGroup& g) { return g.id == id; });
  };
  proto::ContactGroups merged;
  merged.number = std::max(synced.number, local.number);
  for (const auto& g : synced.groups) {
    if (holds(local, g.id) || g.id >= local.number) merged.groups.push_back(g);
  }
  for (const auto& g : local.groups) {
    if (!holds(synced, g.id) && g.id >= synced.number) merged.groups.push_back(g);
  }
  return merged;
}

// Runs the steps in a fixed order and stops at the first error. What earlier steps stored stays in
// place, and a later pass finds those records equal and moves on. The outcome says which of the
// identity, signatures, groups and drafts changed here; the remaining steps report only errors.
rt::awaitable<KindResult<OwnStateSyncOutcome>> sync_own_state(SessionHandle session) {
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  OwnStateSyncOutcome out;
  // 1. The job's frame records the pending sync changes; the body reads what the steps compare.
  auto read_body = read_pass_inputs_job();
  auto read = co_await store_job(*session, std::move(read_body));
  if (!read) co_return std::unexpected(read.error());
  // `read` owns the inputs and lives to the end of the coroutine, which keeps this reference
  // valid. What is left in them is wiped when it goes.
  PassInputs& in = **read;
  // No sync state is not an error: the caller gets an outcome in which nothing changed.
  if (!in.syncing) co_return out;

  // The initialisers follow the field order of WholeRecord; the row decoder is reused, so a synced
  // value must have the form of the stored row.
  static const WholeRecord<proto::IdentityRecord> kIdentity{kIdentityKey,
                                                            "identity_sync_refused",
                                                            &Session::identity_mutex,
                                                            &Session::identity_record,
                                                            &records::decode_identity_row,
                                                            &encode_identity,
                                                            &identity_store_job};
  static const WholeRecord<proto::SignatureSet> kSignatures{kSignaturesKey,
                                                            "signatures_sync_refused",
                                                            &Session::signatures_mutex,
                                                            &Session::signature_settings,
                                                            &records::decode_signature_row,
                                                            &encode_signatures,
                                                            &signature_settings_store_job};
  auto identity = co_await sync_whole_record(session, kIdentity, in);
  if (!identity) co_return std::unexpected(identity.error());
  out.identity = *identity;
  auto signatures = co_await sync_whole_record(session, kSignatures, in);
  if (!signatures) co_return std::unexpected(signatures.error());
  out.signatures = *signatures;

  auto groups = co_await sync_groups(session, in);
  if (!groups) co_return std::unexpected(groups.error());
  out.groups = *groups;
  // Takes no inputs, since the drafts are compared with the log afresh once their lock is held.
  auto drafts = co_await sync_drafts(session);
  if (!drafts) co_return std::unexpected(drafts.error());
  out.drafts = *drafts;

  static const KeyedKind<proto::InviteAnswers> kAnswers{
      "invite_answers", records::kInviteAnswersRow, &proto::decode_invite_answers,
      &proto::encode_invite_answers, &proto::validate_invite_answers};
  static const KeyedKind<proto::ContactNotes> kNotes{
      "contact_notes", records::kContactNotesRow, &proto::decode_contact_notes,
      &proto::encode_contact_notes, &proto::validate_contact_notes};
  static const KeyedKind<proto::FollowUps> kFollowUps{
      "follow_ups", records::kFollowUpsRow, &proto::decode_follow_ups, &proto::encode_follow_ups,
      &proto::validate_follow_ups};
  if (auto r = co_await sync_keyed(session, kAnswers, in); !r) co_return std::unexpected(r.error());
  if (auto r = co_await sync_keyed(session, kNotes, in); !r) co_return std::unexpected(r.error());
  if (auto r = co_await sync_keyed(session, kFollowUps, in); !r)
    co_return std::unexpected(r.error());
  if (auto r = co_await sync_filters(session, in); !r) co_return std::unexpected(r.error());
  if (auto r = co_await sync_spam_samples(session, in); !r) co_return std::unexpected(r.error());
  co_return out;
}

}  // namespace vantrel::api::own_state
