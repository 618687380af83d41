#pragma once
// The reconciliation pass: one run over every own-record kind that takes in what the user's
// other devices wrote to the sync log and writes into it what only this device holds. Steps in
// order: flush the pending sync changes (no sync state: the pass ends there), identity,
// signature settings, groups, drafts, invite answers, contact notes, follow-ups, filters.
//
// Whole records (identity, signatures) are replaced by a differing synced one; groups merge by
// their ids against the counters (`merge_groups`); a draft is replaced by a differing synced
// draft unless the local one was saved later (then the local one is kept and pushed); a
// too-large marker never removes a local draft this device cannot fetch again. Keyed records
// merge entry by entry, the later stamp winning and the synced entry winning a tie. A synced value
// that does not decode or breaks its bounds is logged (identity_sync_refused,
// signatures_sync_refused, groups_sync_refused, draft_sync_refused, record_sync_refused,
// filters_sync_refused) and the local copy stays.

#include <cstdint>
#include <memory>

#include "vantrel/api/account/account.hpp"
#include "vantrel/proto/account/own_state.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api {
struct Session;  // session/session.hpp
}  // namespace vantrel::api

namespace vantrel::api::own_state {

struct OwnStateSyncOutcome {
  std::uint64_t drafts = 0;  // drafts taken in (added, replaced or removed)
  bool groups = false;       // the groups list was replaced
  bool identity = false;     // the identity record was replaced
  bool signatures = false;   // the signature settings were replaced
  friend bool operator==(const OwnStateSyncOutcome&, const OwnStateSyncOutcome&) = default;
};

// The contact notes the pass keeps: a copy of `synced` (the other devices' record from the sync
// log) in which a local entry takes the place of the synced one only when the synced record has
// none or its change time is earlier; with equal times the synced entry stays, so every device
// ends with the same entry. A removed note is a cleared entry with its own stamp, so it wins over
// an older note and loses to a later one. The two removed maps join (the later stamp of an id);
// an entry not later than its id's removal goes (another device's copy of a note whose cleared
// entry left the full record), a later entry ends the removal; past 5,000 entries the merge
// evicts cleared entries as a local change does (`evict_cleared_notes`).
proto::ContactNotes merge_contact_notes(const proto::ContactNotes& synced,
                                        const proto::ContactNotes& local);

// The follow-ups the pass keeps, by the same rule as the contact notes, removed maps joined
// (`join_removals`); a cleared follow-up is the entry with the cleared flag, and each write of a
// key is stamped past the one it replaces (`follow_ups_insert`), so a clear or a set again within
// one second still wins.
proto::FollowUps merge_follow_ups(const proto::FollowUps& synced, const proto::FollowUps& local);

// The groups the pass keeps. A group id is handed out once, from the record's counter, so an id
// below a record's counter that the record lacks is a group removed there. A group of either
// side stays when the other side holds its id (the synced group's name and members win) or when
// its id is not yet below the other side's counter (made since that side last took the list);
// a group the other side removed does not come back. The counter is the larger of the two.
proto::ContactGroups merge_groups(const proto::ContactGroups& synced,
                                  const proto::ContactGroups& local);

// The first failing step's kind ends the pass; the steps before it keep their effects.
rt::awaitable<KindResult<OwnStateSyncOutcome>> sync_own_state(std::shared_ptr<Session> session);

}  // namespace vantrel::api::own_state
