/*
 * Builds the folder and label trees by laying synced entries over those in the mailbox meta. One
 * scan per key prefix sorts the node keys into records, parents and deletions, and the merge then
 * takes live synced nodes first and fills in meta entries for ids that sync does not mention.
 * Labels are finished before folders, because a folder's tag is checked against the final label
 * set.
 */
#include "vantrel/mail/sync/synced_trees.hpp"

#include <set>
#include <string_view>
#include <utility>

#include "vantrel/mail/sync/key_space.hpp"
#include "vantrel/sync/merge.hpp"

namespace vantrel::mail {

namespace {

// What the node keys of one kind say, by node id.
struct NodeKeys {
  std::set<std::uint32_t> present;
  std::set<std::uint32_t> deleted;
  std::map<std::uint32_t, std::optional<std::uint32_t>> parents;
  // These are views into the sync state, not copies, so the state must stay unchanged while they
  // are in use.
  std::map<std::uint32_t, proto::ByteView> records;
};

NodeKeys read_node_keys(const sync::SyncState& state, std::string_view prefix) {
  NodeKeys out;
  // The keys are ordered, so the scan starts at the first key not below the prefix and can stop at
  // the first one that no longer matches.
  for (auto it = state.entries.lower_bound(
           sync::SyncKey{sync::key::PathValue{*sync::SyncText::copy(prefix)}});
       it != state.entries.end(); ++it) {
    const auto* pk = std::get_if<sync::key::PathValue>(&it->first);
    if (pk == nullptr || !pk->text.view().starts_with(prefix)) break;
    const sync::SyncOpRef op = sync::sync_state_get(state, it->first);
    const auto* body = op ? std::get_if<sync::change::PathValue>(&op->change()) : nullptr;
    if (body == nullptr) continue;
    const auto parsed = parse_numbered_key(pk->text.view(), prefix);
    if (!parsed) continue;
    // The id counts as present before its value is looked at, so a key whose value was cleared
    // still keeps the meta entry of that id out.
    out.present.insert(parsed->number);
    if (!body->value) continue;
    const proto::ByteView value = body->value->view();
    switch (parsed->suffix) {
      case NodeKeySuffix::Parent: {
        const auto parent = decode_synced_parent(value);
        // A parent value that does not decode is kept as no parent, so the node itself is not
        // lost.
        out.parents[parsed->number] = parent ? parent->parent : std::nullopt;
        break;
      }
      case NodeKeySuffix::Deleted:
        out.deleted.insert(parsed->number);
        break;
      case NodeKeySuffix::None:
        out.records[parsed->number] = value;
        break;
    }
  }
  return out;
}

std::optional<std::uint32_t> parent_of(const NodeKeys& keys, std::uint32_t id) {
  const auto it = keys.parents.find(id);
  return it == keys.parents.end() ? std::nullopt : it->second;
}

}  // namespace

SyncedTrees read_synced_folders_labels(const sync::SyncState& state,
                                       const proto::MailboxMeta& meta) {
  const NodeKeys folders = read_node_keys(state, kFolderKeyPrefix);
  const NodeKeys labels = read_node_keys(state, kLabelKeyPrefix);
  SyncedTrees out;
  for (const auto& [id, bytes] : labels.records) {
    if (labels.deleted.contains(id)) continue;
    auto label = decode_synced_label(bytes);
    if (!label) continue;
    out.labels.emplace(id, proto::LabelEntry{std::move(label->name), std::move(label->color),
                                             parent_of(labels, id)});
  }
  // A label deleted in sync, or one whose record fails to decode, is still present, so its meta
  // entry does not bring it back.
  for (const auto& [id, entry] : meta.labels) {
    if (!labels.present.contains(id)) out.labels.emplace(id, entry);
  }
  for (const auto& [id, bytes] : folders.records) {
    if (folders.deleted.contains(id)) continue;
    auto folder = decode_synced_folder(bytes);
    if (!folder) continue;
    std::optional<std::uint32_t> tag = folder->auto_tag;
    // A tag naming a label that is not in the result is dropped, and the folder is kept without
    // it.
    if (tag && !out.labels.contains(*tag)) tag.reset();
    out.folders.emplace(id,
                        proto::FolderEntry{std::move(folder->name), parent_of(folders, id), tag});
  }
  for (const auto& [id, entry] : meta.folders) {
    if (!folders.present.contains(id)) out.folders.emplace(id, entry);
  }
  return out;
}

}  // namespace vantrel::mail
