/*
 * Edits the folder tree and the label tree in the mailbox metadata, each a flat map from node id
 * to an entry that may name a parent id. Templates over the map type do the sibling, loop, path
 * and child-lifting work for both trees. A create, rename or move checks its arguments against
 * `meta_of` and calls `meta_for_write` only when nothing is left to refuse, so a refusal leaves
 * the tree as it was. Deleting a node or replacing the trees changes the metadata first and then
 * runs `repair_items`, so that mail items stop naming nodes that are gone.
 */
#include "vantrel/mail/mailbox/trees.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <deque>
#include <set>
#include <utility>

#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/mailbox/node_id.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/proto/text/hex_digit.hpp"

namespace vantrel::mail {

namespace {

using proto::ErrorKind;
using proto::FolderRef;

std::unexpected<ErrorKind> tree_fail(ErrorKind kind) { return std::unexpected(kind); }

// The steps below serve both trees: a folder and a label entry both have `name` and `parent`.
template <class Map>
NodeParents parents_of(const Map& nodes) {
  // Ids arrive in ascending order, so the end hint fits each insert and the copy takes linear
  // time.
  NodeParents out;
  for (const auto& [id, e] : nodes) out.emplace_hint(out.end(), id, e.parent);
  return out;
}

template <class Map>
std::vector<std::string> path_of(const Map& nodes, std::uint32_t node) {
  // Climbs from `node` to the top, then reads the chain backwards so that the root's name comes
  // first. With 7 "Invoices" under 3 "Work", the chain is {7, 3} and the result is "Work",
  // "Invoices". An unknown node stays in the chain but has no name to add, so its path is empty.
  const NodeParents parents = parents_of(nodes);
  std::vector<std::uint32_t> chain{node};
  while (chain.size() <= parents.size()) {
    auto it = parents.find(chain.back());
    if (it == parents.end() || !it->second) break;
    const std::uint32_t up = *it->second;
    // A parent id with no entry ends the climb, and the path starts at the node that named it, as
    // if that were a top-level node.
    if (!parents.contains(up)) break;
    // Ends the climb in a tree with a loop: if 3 and 5 name each other, starting at 3 gives {3, 5}
    // and stops when 3 comes up again.
    if (std::find(chain.begin(), chain.end(), up) != chain.end()) break;
    chain.push_back(up);
  }
  std::vector<std::string> names;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (auto n = nodes.find(*it); n != nodes.end()) names.push_back(n->second.name);
  }
  return names;
}

template <class Map>
bool siblings_free(const Map& nodes, std::optional<std::uint32_t> parent, std::string_view name,
                   std::optional<std::uint32_t> except) {
  // Names are compared in lower case, so "Work" and "work" can't be siblings. Two empty parents
  // compare equal, which makes the top-level nodes siblings of each other.
  const std::string lower = unicode_lower(name);
  for (const auto& [id, e] : nodes) {
    // `except` is the node being renamed or moved. Without it, changing only the case of a name
    // would collide with the node's own entry.
    if (e.parent != parent || (except && *except == id)) continue;
    if (unicode_lower(e.name) == lower) return false;
  }
  return true;
}

// The walk up from a new parent: reaching `moved`, or more steps than nodes, is a loop.
template <class Map>
bool would_cycle(const Map& nodes, std::uint32_t moved, std::uint32_t new_parent) {
  // Moving 3 under 7, when 7 already lies under 3, visits 7, then 3, and answers true. Moving a
  // node under itself is caught on the first step. The step limit is for a loop that doesn't
  // contain `moved`, which the first test would never meet.
  std::optional<std::uint32_t> at = new_parent;
  std::size_t steps = 0;
  while (at) {
    if (*at == moved) return true;
    if (++steps > nodes.size()) return true;
    auto it = nodes.find(*at);
    if (it == nodes.end()) return false;
    at = it->second.parent;
  }
  return false;
}

// The new names of the children of a removed node, next to the removed node's siblings: a name
// taken gets " (2)", " (3)"... until it is free.
template <class Map>
std::vector<std::pair<std::uint32_t, std::string>> renamed_children(const Map& nodes,
                                                                    std::uint32_t removed) {
  // Must run while the removed node is still in the map, because its parent decides who the new
  // siblings are; `at` throws once it is erased.
  const std::optional<std::uint32_t> up = nodes.at(removed).parent;
  std::set<std::string> taken;
  for (const auto& [id, e] : nodes) {
    // The removed node's own name is left out, so a child called the same as its parent can keep
    // that name when it moves up.
    if (id != removed && e.parent == up) taken.insert(unicode_lower(e.name));
  }
  std::vector<std::pair<std::uint32_t, std::string>> out;
  for (const auto& [id, e] : nodes) {
    if (e.parent != removed) continue;
    std::string candidate = e.name;
    std::uint64_t n = 2;
    // Numbers are added to the original name, not to the last candidate: "A", "A (2)", "A (3)".
    while (taken.contains(unicode_lower(candidate))) {
      candidate = e.name + " (" + std::to_string(n) + ")";
      if (n < UINT64_MAX) ++n;
    }
    // A chosen name is taken for the children that follow. If "A" exists above and the children
    // are "A" and then "A (2)", the first becomes "A (2)" and the second "A (2) (2)".
    taken.insert(unicode_lower(candidate));
    out.emplace_back(id, std::move(candidate));
  }
  return out;
}

template <class Map>
void lift_children(Map& nodes, std::uint32_t removed,
                   std::vector<std::pair<std::uint32_t, std::string>> children) {
  // Copied out before the erase, which destroys the entry it is read from.
  const std::optional<std::uint32_t> up = nodes.at(removed).parent;
  nodes.erase(removed);
  for (auto& [id, name] : children) {
    auto& e = nodes.at(id);
    e.parent = up;
    e.name = std::move(name);
  }
}

// Applies `repair` to a copy of every item; the changed ones are stored, recorded and their
// list entries refreshed.
template <class F>
void repair_items(Mailbox& mailbox, F repair) {
  // Changed items are gathered first and written after the walk, because writing to the mailbox
  // inside the loops could invalidate the shard iterators.
  std::vector<proto::MailItem> changed;
  for (const auto& shard : mailbox.shards) {
    if (!shard) continue;
    for (const auto& [id, item] : *shard) {
      proto::MailItem copy = item;
      repair(copy);
      // Untouched items are dropped here, so a repair may run on every item without causing
      // needless writes.
      if (!(copy == item)) changed.push_back(std::move(copy));
    }
  }
  std::vector<Id16> ids;
  ids.reserve(changed.size());
  for (auto& item : changed) {
    // The id is noted before the item is moved away; one refresh then covers the whole batch.
    ids.push_back(item.id);
    write_item(mailbox, std::move(item));
  }
  if (!ids.empty()) refresh_views(mailbox, ids);
}

// A user folder that exists (not_found), or a system folder (invalid_setting).
TreeResult<std::uint32_t> user_folder(const Mailbox& mailbox, const FolderRef& f) {
  if (f.number != FolderRef::kUser) return tree_fail(ErrorKind::InvalidSetting);
  if (!meta_of(mailbox).folders.contains(f.node)) return tree_fail(ErrorKind::NotFound);
  return f.node;
}

// A new parent: none (top level), or a user folder that exists; the refusal, if any.
std::optional<ErrorKind> folder_parent_arg(const Mailbox& mailbox,
                                           const std::optional<FolderRef>& p,
                                           std::optional<std::uint32_t>& parent) {
  // An empty return means the argument was accepted. `parent` is cleared first, so it is empty
  // both for the top level and after a refusal.
  parent.reset();
  if (!p) return std::nullopt;
  if (p->number != FolderRef::kUser) return ErrorKind::InvalidSetting;
  if (!meta_of(mailbox).folders.contains(p->node)) return ErrorKind::NotFound;
  parent = p->node;
  return std::nullopt;
}

}  // namespace

// Gives the name without white space at either end, or InvalidName. The first pass decodes all the
// bytes and finds the trimmed range; the second looks for forbidden characters inside that range
// only. A trailing tab or newline is therefore trimmed, while one in the middle is refused.
TreeResult<std::string> normalise_node_name(std::string_view name, NameUse use) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
  // The ICU macros index with 32-bit signed integers, so the length is clamped and a name that
  // didn't fit is refused on the next line.
  const auto len = static_cast<std::int32_t>(std::min<std::size_t>(name.size(), INT32_MAX));
  if (name.size() > static_cast<std::size_t>(len)) return tree_fail(ErrorKind::InvalidName);
  // Every code point is checked first, so ill-formed bytes anywhere are refused.
  std::int32_t begin = 0;
  bool leading = true;
  std::int32_t last_non_space = 0;
  for (std::int32_t i = 0; i < len;) {
    UChar32 c = 0;
    U8_NEXT(s, i, len, c);
    if (c < 0) return tree_fail(ErrorKind::InvalidName);
    const bool space = u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0;
    if (leading) {
      if (space) {
        // U8_NEXT has already stepped past the character, so `i` is the start of the next one.
        begin = i;
        continue;
      }
      leading = false;
    }
    // Holds the offset just after the last visible character, an exclusive end. For "  Inbox "
    // `begin` is 2 and this ends at 7, which leaves the five bytes of "Inbox".
    if (!space) last_non_space = i;
  }
  // With nothing but white space `leading` is still true and the range is empty, so such a name is
  // refused, as is an empty one.
  const std::int32_t end = leading ? begin : last_non_space;
  if (end <= begin) return tree_fail(ErrorKind::InvalidName);
  const std::string_view trimmed =
      name.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
  // The limit counts UTF-8 bytes, not characters, and applies after trimming.
  if (trimmed.size() > kNodeNameMaxBytes) return tree_fail(ErrorKind::InvalidName);
  for (std::int32_t i = begin; i < end;) {
    UChar32 c = 0;
    U8_NEXT(s, i, end, c);
    // Refuses the C0 controls, DEL and the C1 controls. A slash is refused only for
    // `NameUse::Node`.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return tree_fail(ErrorKind::InvalidName);
    if (use == NameUse::Node && c == '/') return tree_fail(ErrorKind::InvalidName);
  }
  return std::string(trimmed);
}

bool colour_valid(const std::optional<std::string>& colour) noexcept {
  // No colour is valid. Otherwise it must be a hash sign and six hex digits: "#102030" passes,
  // "#123" fails on its size. The size test comes first so that `c[0]` exists when it is read.
  if (!colour) return true;
  const std::string& c = *colour;
  return c.size() == 7 && c[0] == '#' && std::all_of(c.begin() + 1, c.end(), proto::is_hex_digit);
}

bool sibling_name_free(const proto::MailboxMeta& meta, TreeKind tree,
                       std::optional<std::uint32_t> parent, std::string_view name,
                       std::optional<std::uint32_t> except) {
  return tree == TreeKind::Folders ? siblings_free(meta.folders, parent, name, except)
                                   : siblings_free(meta.labels, parent, name, except);
}

TreeResult<FolderRef> create_folder(Mailbox& mailbox, std::string_view name,
                                    std::optional<FolderRef> parent,
                                    const sync::SyncState* synced) {
  auto n = normalise_node_name(name);
  if (!n) return tree_fail(n.error());
  std::optional<std::uint32_t> p;
  if (auto refused = folder_parent_arg(mailbox, parent, p)) return tree_fail(*refused);
  const proto::MailboxMeta& meta = meta_of(mailbox);
  if (meta.folders.size() >= proto::kMetaTreeMax) return tree_fail(ErrorKind::InvalidName);
  if (!siblings_free(meta.folders, p, *n, std::nullopt)) return tree_fail(ErrorKind::InvalidName);
  // The id is derived from the name, so this must come before the name is moved into the new
  // entry.
  const std::uint32_t id = derive_node_id(mailbox, kFolderKindWord, p, *n, synced);
  meta_for_write(mailbox).folders.emplace(id, proto::FolderEntry{std::move(*n), p, std::nullopt});
  return FolderRef::user(id);
}

TreeResult<FolderRef> create_top_folder(Mailbox& mailbox, std::string_view name,
                                        const sync::SyncState* synced) {
  return create_folder(mailbox, name, std::nullopt, synced);
}

TreeResult<void> rename_folder(Mailbox& mailbox, FolderRef folder, std::string_view name) {
  auto id = user_folder(mailbox, folder);
  if (!id) return tree_fail(id.error());
  auto n = normalise_node_name(name);
  if (!n) return tree_fail(n.error());
  const auto& nodes = meta_of(mailbox).folders;
  if (!siblings_free(nodes, nodes.at(*id).parent, *n, *id)) {
    return tree_fail(ErrorKind::InvalidName);
  }
  meta_for_write(mailbox).folders.at(*id).name = std::move(*n);
  return {};
}

TreeResult<void> move_folder(Mailbox& mailbox, FolderRef folder, std::optional<FolderRef> parent) {
  auto id = user_folder(mailbox, folder);
  if (!id) return tree_fail(id.error());
  std::optional<std::uint32_t> p;
  if (auto refused = folder_parent_arg(mailbox, parent, p)) return tree_fail(*refused);
  const auto& nodes = meta_of(mailbox).folders;
  // Only a move under another folder can close a loop, so a move to the top level skips the walk.
  if (p && would_cycle(nodes, *id, *p)) return tree_fail(ErrorKind::InvalidSetting);
  const proto::FolderEntry& e = nodes.at(*id);
  // Moving a folder to where it already is succeeds without touching the metadata.
  if (e.parent == p) return {};
  if (!siblings_free(nodes, p, e.name, *id)) return tree_fail(ErrorKind::InvalidName);
  meta_for_write(mailbox).folders.at(*id).parent = p;
  return {};
}

TreeResult<void> set_folder_auto_tag(Mailbox& mailbox, FolderRef folder,
                                     std::optional<std::uint32_t> label) {
  auto id = user_folder(mailbox, folder);
  if (!id) return tree_fail(id.error());
  // A folder may only name a label that exists; `delete_label` keeps this true by clearing the
  // tag. Passing no label removes the folder's tag.
  if (label && !meta_of(mailbox).labels.contains(*label)) return tree_fail(ErrorKind::NotFound);
  meta_for_write(mailbox).folders.at(*id).auto_tag = label;
  return {};
}

TreeResult<void> delete_folder(Mailbox& mailbox, FolderRef folder, FolderDeleteMode mode) {
  auto id = user_folder(mailbox, folder);
  if (!id) return tree_fail(id.error());
  auto& nodes = meta_for_write(mailbox).folders;
  std::set<std::uint32_t> gone;
  // ArchiveAll removes the whole subtree and sends its items to the archive. The other mode
  // removes one folder: its children and its items go up to its parent, or, at the top level, its
  // items go to the archive. With 5 under 3 under 1, deleting 3 puts 5 under 1 and moves the items
  // of 3 to 1, while the items of 5 stay in 5.
  FolderRef destination = FolderRef::of(FolderRef::kArchive);
  if (mode == FolderDeleteMode::ArchiveAll) {
    // Breadth first from the folder, children in id order, each node once.
    std::deque<std::uint32_t> queue{*id};
    gone.insert(*id);
    while (!queue.empty()) {
      const std::uint32_t at = queue.front();
      queue.pop_front();
      for (const auto& [child, e] : nodes) {
        // A folder is queued only when it is new to `gone`, so the walk ends even if the parents
        // form a loop.
        if (e.parent == at && gone.insert(child).second) queue.push_back(child);
      }
    }
    // Erasing waits until the walk is over, because the walk iterates this same map.
    for (std::uint32_t g : gone) nodes.erase(g);
  } else {
    // The parent must be read before `lift_children` erases the folder.
    if (const auto up = nodes.at(*id).parent) destination = FolderRef::user(*up);
    auto children = renamed_children(nodes, *id);
    lift_children(nodes, *id, std::move(children));
    gone.insert(*id);
  }
  const auto removed = [&](const FolderRef& f) {
    // `node` counts only for user folders, so a system folder never matches, whatever its `node`
    // holds.
    return f.number == FolderRef::kUser && gone.contains(f.node);
  };
  repair_items(mailbox, [&](proto::MailItem& item) {
    if (removed(item.folder)) item.folder = destination;
    // The previous folder is redirected too, otherwise it would go on naming a folder that no
    // longer exists.
    if (item.previous_folder && removed(*item.previous_folder)) item.previous_folder = destination;
  });
  return {};
}

TreeResult<std::uint32_t> create_label(Mailbox& mailbox, std::string_view name,
                                       std::optional<std::string> colour,
                                       std::optional<std::uint32_t> parent,
                                       const sync::SyncState* synced) {
  auto n = normalise_node_name(name);
  if (!n) return tree_fail(n.error());
  const proto::MailboxMeta& meta = meta_of(mailbox);
  if (parent && !meta.labels.contains(*parent)) return tree_fail(ErrorKind::NotFound);
  if (meta.labels.size() >= proto::kMetaTreeMax ||
      !siblings_free(meta.labels, parent, *n, std::nullopt)) {
    return tree_fail(ErrorKind::InvalidName);
  }
  // A bad colour is reported with the same error as a bad name.
  if (!colour_valid(colour)) return tree_fail(ErrorKind::InvalidName);
  const std::uint32_t id = derive_node_id(mailbox, kLabelKindWord, parent, *n, synced);
  meta_for_write(mailbox).labels.emplace(
      id, proto::LabelEntry{std::move(*n), std::move(colour), parent});
  return id;
}

TreeResult<void> rename_label(Mailbox& mailbox, std::uint32_t label, std::string_view name,
                              std::optional<std::string> colour) {
  const auto& nodes = meta_of(mailbox).labels;
  auto it = nodes.find(label);
  if (it == nodes.end()) return tree_fail(ErrorKind::NotFound);
  auto n = normalise_node_name(name);
  if (!n) return tree_fail(n.error());
  if (!siblings_free(nodes, it->second.parent, *n, label)) return tree_fail(ErrorKind::InvalidName);
  if (!colour_valid(colour)) return tree_fail(ErrorKind::InvalidName);
  auto& e = meta_for_write(mailbox).labels.at(label);
  e.name = std::move(*n);
  // The colour is replaced along with the name, so a caller that wants to keep it must pass it
  // again; passing none clears it.
  e.color = std::move(colour);
  return {};
}

TreeResult<void> move_label(Mailbox& mailbox, std::uint32_t label,
                            std::optional<std::uint32_t> parent) {
  const auto& nodes = meta_of(mailbox).labels;
  auto it = nodes.find(label);
  if (it == nodes.end()) return tree_fail(ErrorKind::NotFound);
  if (parent && !nodes.contains(*parent)) return tree_fail(ErrorKind::NotFound);
  if (parent && would_cycle(nodes, label, *parent)) return tree_fail(ErrorKind::InvalidSetting);
  if (it->second.parent == parent) return {};
  if (!siblings_free(nodes, parent, it->second.name, label)) {
    return tree_fail(ErrorKind::InvalidName);
  }
  meta_for_write(mailbox).labels.at(label).parent = parent;
  return {};
}

TreeResult<void> delete_label(Mailbox& mailbox, std::uint32_t label) {
  if (!meta_of(mailbox).labels.contains(label)) return tree_fail(ErrorKind::NotFound);
  proto::MailboxMeta& meta = meta_for_write(mailbox);
  auto children = renamed_children(meta.labels, label);
  lift_children(meta.labels, label, std::move(children));
  // Folders that tagged with this label lose their tag, so no `auto_tag` names a missing label.
  for (auto& [id, f] : meta.folders) {
    if (f.auto_tag == label) f.auto_tag.reset();
  }
  // Erasing a label that an item lacks changes nothing, so such items compare equal and aren't
  // written.
  repair_items(mailbox, [&](proto::MailItem& item) { item.labels.erase(label); });
  return {};
}

void replace_trees(Mailbox& mailbox, std::map<std::uint32_t, proto::FolderEntry> folders,
                   std::map<std::uint32_t, proto::LabelEntry> labels) {
  const proto::MailboxMeta& now = meta_of(mailbox);
  // Equal trees return early, which saves both the metadata write and the walk over all items.
  if (now.folders == folders && now.labels == labels) return;
  proto::MailboxMeta& meta = meta_for_write(mailbox);
  // The trees are stored as given, with no check of names, siblings or loops, so `path_of` and
  // `would_cycle` must go on ending on any tree.
  meta.folders = std::move(folders);
  meta.labels = std::move(labels);
  const auto missing = [&](const FolderRef& f) {
    return f.number == FolderRef::kUser && !meta.folders.contains(f.node);
  };
  const auto archive = FolderRef::of(FolderRef::kArchive);
  repair_items(mailbox, [&](proto::MailItem& item) {
    // Tested against the new tree. Items of a vanished folder go to the archive, not to its former
    // parent.
    if (missing(item.folder)) item.folder = archive;
    if (item.previous_folder && missing(*item.previous_folder)) item.previous_folder = archive;
    std::erase_if(item.labels, [&](std::uint32_t l) { return !meta.labels.contains(l); });
  });
}

NodeParents folder_parents(const proto::MailboxMeta& meta) { return parents_of(meta.folders); }
NodeParents label_parents(const proto::MailboxMeta& meta) { return parents_of(meta.labels); }

std::vector<std::string> folder_path(const proto::MailboxMeta& meta, std::uint32_t folder) {
  return path_of(meta.folders, folder);
}
std::vector<std::string> label_path(const proto::MailboxMeta& meta, std::uint32_t label) {
  return path_of(meta.labels, label);
}

}  // namespace vantrel::mail
