#pragma once
// The user's folder and label trees in the mailbox meta: node names and colours, every change to
// the trees (create, rename, move, delete, auto-tag, the wholesale replacement by sync) with the
// repair of the messages that name a removed node, and the parent maps and paths the folder lists
// show. Every check of an operation comes before its first change, so a refused operation leaves
// the trees and the messages as they were. The command layer's nested paths are built from these
// single-node operations.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/sync/sync_state.hpp"

namespace vantrel::mail {

template <class T>
using TreeResult = std::expected<T, proto::ErrorKind>;

inline constexpr std::size_t kNodeNameMaxBytes = 128;

// Folder and label names refuse "/"; template and signature names allow it.
enum class NameUse : std::uint8_t { Node = 0, Snippet = 1 };

// Trimmed of every Unicode White_Space character at both ends; then 1 to 128 bytes of
// well-formed UTF-8 without U+0000..U+001F or U+007F..U+009F (and, for nodes, no "/"). Answers
// the trimmed text, or invalid_name.
TreeResult<std::string> normalise_node_name(std::string_view name, NameUse use = NameUse::Node);

// An absent colour, or exactly "#" and six hexadecimal digits of either case.
bool colour_valid(const std::optional<std::string>& colour) noexcept;

enum class TreeKind : std::uint8_t { Folders = 0, Labels = 1 };

// Whether no child of `parent` (none: the top level) in that tree, other than `except`, has a
// name equal to `name` after full Unicode lower-casing.
bool sibling_name_free(const proto::MailboxMeta& meta, TreeKind tree,
                       std::optional<std::uint32_t> parent, std::string_view name,
                       std::optional<std::uint32_t> except = std::nullopt);

// `synced`, when given, is the account's sync state: the ids it knows count as taken.
TreeResult<proto::FolderRef> create_folder(Mailbox& mailbox, std::string_view name,
                                           std::optional<proto::FolderRef> parent,
                                           const sync::SyncState* synced = nullptr);
TreeResult<proto::FolderRef> create_top_folder(Mailbox& mailbox, std::string_view name,
                                               const sync::SyncState* synced = nullptr);
TreeResult<void> rename_folder(Mailbox& mailbox, proto::FolderRef folder, std::string_view name);
TreeResult<void> move_folder(Mailbox& mailbox, proto::FolderRef folder,
                             std::optional<proto::FolderRef> parent);
TreeResult<void> set_folder_auto_tag(Mailbox& mailbox, proto::FolderRef folder,
                                     std::optional<std::uint32_t> label);

// "move_up": the folder alone goes, its children move to its parent (renamed where their names
// collide) and its messages to the parent, or to archive for a top-level folder. "archive_all":
// the folder and its whole subtree go and their messages to archive.
enum class FolderDeleteMode : std::uint8_t { MoveUp = 0, ArchiveAll = 1 };
TreeResult<void> delete_folder(Mailbox& mailbox, proto::FolderRef folder, FolderDeleteMode mode);

TreeResult<std::uint32_t> create_label(Mailbox& mailbox, std::string_view name,
                                       std::optional<std::string> colour,
                                       std::optional<std::uint32_t> parent,
                                       const sync::SyncState* synced = nullptr);
// The colour given replaces the stored one; none removes it.
TreeResult<void> rename_label(Mailbox& mailbox, std::uint32_t label, std::string_view name,
                              std::optional<std::string> colour);
TreeResult<void> move_label(Mailbox& mailbox, std::uint32_t label,
                            std::optional<std::uint32_t> parent);
// The label goes from the tree, from every message and from every folder's auto-tag; its
// children move to its parent (renamed where their names collide).
TreeResult<void> delete_label(Mailbox& mailbox, std::uint32_t label);

// Installs both trees as sync gives them (when either differs) and repairs every message: a
// missing user folder becomes archive (folder and previous folder), missing labels are dropped.
void replace_trees(Mailbox& mailbox, std::map<std::uint32_t, proto::FolderEntry> folders,
                   std::map<std::uint32_t, proto::LabelEntry> labels);

using NodeParents = std::map<std::uint32_t, std::optional<std::uint32_t>>;
NodeParents folder_parents(const proto::MailboxMeta& meta);
NodeParents label_parents(const proto::MailboxMeta& meta);

// The names from the top-level ancestor down to the node; a missing parent or a parent chain
// that loops ends the walk, so the path is at most as long as the tree.
std::vector<std::string> folder_path(const proto::MailboxMeta& meta, std::uint32_t folder);
std::vector<std::string> label_path(const proto::MailboxMeta& meta, std::uint32_t label);

}  // namespace vantrel::mail
