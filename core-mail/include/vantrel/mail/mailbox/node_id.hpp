#pragma once
// Ids of the mailbox's user folders and labels: a u32, never 0, unique across both trees, derived
// by hash from the node's kind, a per-mailbox counter, its parent and its lower-cased name, so
// that devices which create nodes on their own do not hand out the same ids in sequence. Also the
// full Unicode lower-casing that names are compared by.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/sync/sync_state.hpp"

namespace vantrel::mail {

inline constexpr std::string_view kNodeIdDomain = "vantrel/v1/mailbox-node-id";
inline constexpr std::string_view kFolderKindWord = "folder";
inline constexpr std::string_view kLabelKindWord = "label";
// The sync key prefixes of the nodes ("mail/folder/<id>", "mail/label/<id>", and keys below).
inline constexpr std::string_view kFolderSyncPrefix = "mail/folder/";
inline constexpr std::string_view kLabelSyncPrefix = "mail/label/";

// The full Unicode lower-case form (ICU, root locale) of UTF-8 text; ill-formed bytes are
// replaced by U+FFFD.
std::string unicode_lower(std::string_view utf8);

// The first four bytes, big-endian, of BLAKE3 over the domain, the kind word, the counter and
// the parent (4 bytes big-endian each, 0 for none) and the lower-cased name.
std::uint32_t node_id_candidate(std::string_view kind_word, std::uint32_t counter,
                                std::optional<std::uint32_t> parent, std::string_view lower_name);

// The ids the sync state knows nodes by (any key under either prefix, a deleted node's too).
std::set<std::uint32_t> synced_node_ids(const sync::SyncState& synced);

// A fresh id for a node of that kind, parent and (normalised) name: the counter advances (with
// wrap) per attempt and the meta is marked dirty; 0, an id of either tree and an id the sync
// state knows are passed over.
std::uint32_t derive_node_id(Mailbox& mailbox, std::string_view kind_word,
                             std::optional<std::uint32_t> parent, std::string_view name,
                             const sync::SyncState* synced = nullptr);

// The loop of `derive_node_id` over another candidate function of the counter.
using NodeIdCandidate = std::function<std::uint32_t(std::uint32_t counter)>;
std::uint32_t derive_node_id_with(Mailbox& mailbox, const NodeIdCandidate& candidate,
                                  const sync::SyncState* synced = nullptr);

}  // namespace vantrel::mail
