#pragma once
// The session's in-memory own state: every draft of the account, the contact groups and the
// attachment index of each saved draft. It sits behind the session's `loaded_state` lock; the
// caller holds that lock and calls these operations on the guarded record. None of them awaits,
// and none hands out a reference into the record but `find_draft`.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/api/records/draft_rows.hpp"
#include "vantrel/proto/account/own_state.hpp"

namespace vantrel::api {

using DraftId = proto::Id16;
using records::AttachmentIndex;
using records::LoadedDraft;

// The part that `own_state_take` moves out and the compose commands put back.
struct OwnStateParts {
  std::vector<proto::ContactGroup> groups;
  std::map<DraftId, LoadedDraft> drafts;
  std::uint32_t groups_version = 0;
};

struct OwnState {
  std::vector<proto::ContactGroup> groups;  // in stored order
  std::map<DraftId, LoadedDraft> drafts;    // ids compared as unsigned bytes
  std::uint32_t groups_version = 0;         // never decreases
  // The index the drafts save job answered for each saved draft; every key is a draft.
  std::map<DraftId, AttachmentIndex> attachment_indexes;
};

// One id of a snapshot: a copy of the draft (none: no such draft) and of its attachment index
// (empty when there is none).
struct SnapshotItem {
  DraftId id{};
  std::optional<LoadedDraft> draft;
  AttachmentIndex attachment_index;
};
struct GroupsCopy {
  std::vector<proto::ContactGroup> groups;
  std::uint32_t version = 0;
  friend bool operator==(const GroupsCopy&, const GroupsCopy&) = default;
};
// One item per requested id in ascending id order, and the groups when they were asked for.
struct OwnSnapshot {
  std::vector<SnapshotItem> items;
  std::optional<GroupsCopy> groups;
};

// The list entry of a draft with the sender it goes out with.
struct DraftSender {
  std::string address;  // the own user address text
  std::string name;     // the own display name
  friend bool operator==(const DraftSender&, const DraftSender&) = default;
};
struct DraftSummary {
  DraftSender sender;
  std::string subject;
  std::vector<std::string> to;
  std::uint64_t saved_at = 0;
  std::optional<std::uint64_t> due;
  friend bool operator==(const DraftSummary&, const DraftSummary&) = default;
};

// Moves the groups, the drafts and the groups version out, leaving them empty (version 0).
OwnStateParts own_state_take(OwnState& state);
// Puts a part taken before back in place; the groups version keeps the larger one.
void own_state_put(OwnState& state, OwnStateParts parts);
// For each update in order: a draft id stores (or replaces) its index; any other id loses its
// index.
void own_state_merge(OwnState& state, std::vector<std::pair<DraftId, AttachmentIndex>> updates);
OwnSnapshot own_state_snapshot(const OwnState& state, const std::set<DraftId>& ids,
                               bool with_groups);
// Clears the due time of the draft, when it is one; the snapshot of that id.
OwnSnapshot unschedule_draft(OwnState& state, const DraftId& id);
// With a draft: inserted or replaced; without: removed (with its attachment index).
OwnSnapshot apply_synced_draft(OwnState& state, const DraftId& id,
                               std::optional<LoadedDraft> draft);
// Replaces the groups list; the version becomes the larger of the stored and the given one.
OwnSnapshot replace_groups(OwnState& state, std::vector<proto::ContactGroup> groups,
                           std::uint32_t version);
GroupsCopy groups_snapshot(const OwnState& state);
std::map<DraftId, std::uint64_t> scheduled_drafts(const OwnState& state);
std::map<DraftId, DraftSummary> draft_summaries(const OwnState& state, const DraftSender& sender);
// Copies of the drafts due at or before `now`, in id order.
std::vector<std::pair<DraftId, LoadedDraft>> due_drafts(const OwnState& state, std::uint64_t now);
// The number of drafts due at or before `now`.
std::size_t due_draft_count(const OwnState& state, std::uint64_t now);
const LoadedDraft* find_draft(const OwnState& state, const DraftId& id);
LoadedDraft* find_draft(OwnState& state, const DraftId& id);
void remove_draft(OwnState& state, const DraftId& id);

// The state as the session start loads it: the drafts and the stored groups row (a row that does
// not read leaves the groups empty).
OwnState own_state_from_load(records::LoadedDrafts drafts, const std::optional<proto::Bytes>& row);

}  // namespace vantrel::api
