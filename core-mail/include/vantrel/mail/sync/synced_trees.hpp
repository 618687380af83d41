#pragma once
// The folder and label trees rebuilt from the log's node keys: one record per node, beside it an
// optional "/parent" key and an optional "/deleted" key. Invalid values are skipped, deleted nodes
// left out, parents attached, auto-tags kept only for labels the result holds, and the nodes of
// the local meta that never reached the log kept as they are.

#include <cstdint>
#include <map>

#include "vantrel/proto/mail/mailbox_meta.hpp"
#include "vantrel/sync/sync_state.hpp"

namespace vantrel::mail {

struct SyncedTrees {
  std::map<std::uint32_t, proto::FolderEntry> folders;
  std::map<std::uint32_t, proto::LabelEntry> labels;
  friend bool operator==(const SyncedTrees&, const SyncedTrees&) = default;
};

// Never fails. A node id counts as synced (and its local node is no longer kept) once any of its
// three keys is in the log, whatever its value; a key with another suffix is not a node key.
SyncedTrees read_synced_folders_labels(const sync::SyncState& state,
                                       const proto::MailboxMeta& meta);

}  // namespace vantrel::mail
