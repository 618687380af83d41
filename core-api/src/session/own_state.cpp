/*
 * Holds the operations on a session's in-memory drafts, contact groups and attachment indexes. The
 * state is built from loaded rows, can be moved out and put back, and is changed by functions that
 * return a snapshot of just the part they touched. An attachment index belongs to a draft with the
 * same id, so removing, merging and putting back drop indexes whose draft is gone. Nothing here
 * locks, so callers sharing an OwnState must serialise access themselves.
 */
#include "vantrel/api/session/own_state.hpp"

#include <algorithm>

#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::api {

namespace {

// An id with no draft still gets an item, carrying the id with the draft unset. That is how a
// snapshot shows a removed draft.
SnapshotItem snapshot_item(const OwnState& state, const DraftId& id) {
  SnapshotItem item;
  item.id = id;
  if (auto it = state.drafts.find(id); it != state.drafts.end()) item.draft = it->second;
  if (auto it = state.attachment_indexes.find(id); it != state.attachment_indexes.end()) {
    item.attachment_index = it->second;
  }
  return item;
}

OwnSnapshot one_item(const OwnState& state, const DraftId& id) {
  OwnSnapshot snap;
  snap.items.push_back(snapshot_item(state, id));
  return snap;
}

}  // namespace

// Leaves the groups and drafts empty and the version at 0. The attachment indexes stay behind, and
// own_state_put later sorts out which of them still have a draft.
OwnStateParts own_state_take(OwnState& state) {
  OwnStateParts parts;
  parts.groups = std::exchange(state.groups, {});
  parts.drafts = std::exchange(state.drafts, {});
  parts.groups_version = std::exchange(state.groups_version, 0);
  return parts;
}

void own_state_put(OwnState& state, OwnStateParts parts) {
  state.groups = std::move(parts.groups);
  state.drafts = std::move(parts.drafts);
  // The higher number wins. After a take the state holds 0, so putting back parts with version 4
  // gives 4; if the state has reached 6 meanwhile, it stays 6.
  state.groups_version = std::max(state.groups_version, parts.groups_version);
  // Must follow the assignment of drafts, because it tests the indexes against the drafts just put
  // back.
  std::erase_if(state.attachment_indexes,
                [&](const auto& entry) { return !state.drafts.contains(entry.first); });
}

void own_state_merge(OwnState& state, std::vector<std::pair<DraftId, AttachmentIndex>> updates) {
  for (auto& [id, index] : updates) {
    // The draft may be gone by the time its index arrives. Such an update is discarded, and any
    // index still held for that id is erased with it.
    if (state.drafts.contains(id)) {
      state.attachment_indexes.insert_or_assign(id, std::move(index));
    } else {
      state.attachment_indexes.erase(id);
    }
  }
}

OwnSnapshot own_state_snapshot(const OwnState& state, const std::set<DraftId>& ids,
                               bool with_groups) {
  OwnSnapshot snap;
  snap.items.reserve(ids.size());
  for (const auto& id : ids) snap.items.push_back(snapshot_item(state, id));
  if (with_groups) snap.groups = groups_snapshot(state);
  return snap;
}

// An unknown id changes nothing and returns an item without a draft.
OwnSnapshot unschedule_draft(OwnState& state, const DraftId& id) {
  if (auto* draft = find_draft(state, id)) draft->draft.due.reset();
  return one_item(state, id);
}

OwnSnapshot apply_synced_draft(OwnState& state, const DraftId& id,
                               std::optional<LoadedDraft> draft) {
  if (draft) {
    // Only the draft is replaced; an index already held for the id remains until own_state_merge
    // brings a new one.
    state.drafts.insert_or_assign(id, std::move(*draft));
  } else {
    remove_draft(state, id);
  }
  return one_item(state, id);
}

OwnSnapshot replace_groups(OwnState& state, std::vector<proto::ContactGroup> groups,
                           std::uint32_t version) {
  state.groups = std::move(groups);
  // This call cannot lower the number: with 7 held and 5 given, the groups are replaced and the
  // version stays 7.
  state.groups_version = std::max(state.groups_version, version);
  OwnSnapshot snap;
  snap.groups = groups_snapshot(state);
  return snap;
}

GroupsCopy groups_snapshot(const OwnState& state) {
  return GroupsCopy{state.groups, state.groups_version};
}

std::map<DraftId, std::uint64_t> scheduled_drafts(const OwnState& state) {
  // The drafts map is already in id order, so the result is built in one ordered pass.
  std::map<DraftId, std::uint64_t> out;
  for (const auto& [id, d] : state.drafts) {
    if (d.draft.due) out.emplace_hint(out.end(), id, *d.draft.due);
  }
  return out;
}

std::map<DraftId, DraftSummary> draft_summaries(const OwnState& state, const DraftSender& sender) {
  std::map<DraftId, DraftSummary> out;
  for (const auto& [id, d] : state.drafts) {
    out.emplace_hint(
        out.end(), id,
        DraftSummary{sender, d.draft.subject, d.draft.to, d.draft.saved_at, d.draft.due});
  }
  return out;
}

std::vector<std::pair<DraftId, LoadedDraft>> due_drafts(const OwnState& state, std::uint64_t now) {
  std::vector<std::pair<DraftId, LoadedDraft>> out;
  for (const auto& [id, d] : state.drafts) {
    // The bound is inclusive: at now = 100 a draft due at 100 is returned and one due at 101 is
    // not. Drafts with no due time never match. The result holds copies, so the state can change
    // while they are handled.
    if (d.draft.due && *d.draft.due <= now) out.emplace_back(id, d);
  }
  return out;
}

// Must use the same test as due_drafts for the two to agree; it counts without copying any draft.
std::size_t due_draft_count(const OwnState& state, std::uint64_t now) {
  return static_cast<std::size_t>(std::ranges::count_if(state.drafts, [&](const auto& entry) {
    return entry.second.draft.due && *entry.second.draft.due <= now;
  }));
}

const LoadedDraft* find_draft(const OwnState& state, const DraftId& id) {
  auto it = state.drafts.find(id);
  return it == state.drafts.end() ? nullptr : &it->second;
}

LoadedDraft* find_draft(OwnState& state, const DraftId& id) {
  auto it = state.drafts.find(id);
  return it == state.drafts.end() ? nullptr : &it->second;
}

void remove_draft(OwnState& state, const DraftId& id) {
  state.drafts.erase(id);
  // Erased together, so no index outlives its draft.
  state.attachment_indexes.erase(id);
}

OwnState own_state_from_load(records::LoadedDrafts drafts, const std::optional<proto::Bytes>& row) {
  OwnState state;
  for (auto& [id, d] : drafts) {
    // Copied out before the next line moves the draft away. An empty index gets no entry, so its
    // absence from the map means there is nothing indexed.
    if (!d.attachment_index.empty()) state.attachment_indexes.emplace(id, d.attachment_index);
    state.drafts.emplace(id, std::move(d));
  }
  if (row && !row->empty()) {
    // A row that is absent, empty or does not decode leaves the groups as a new OwnState has them;
    // the drafts load regardless.
    if (auto groups = proto::decode_versioned<proto::ContactGroups>(*row)) {
      state.groups = std::move(groups->groups);
      state.groups_version = groups->number;
    }
  }
  return state;
}

}  // namespace vantrel::api
