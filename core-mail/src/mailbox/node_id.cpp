/*
 * Derives 32-bit ids for mailbox nodes by hashing a kind word, a counter, the parent id and the
 * lower-cased name. derive_node_id supplies that hash as a candidate function, and
 * derive_node_id_with steps the mailbox's counter until the candidate is neither 0 nor taken. Ids
 * named in the sync state, when one is given, count as taken too.
 */
#include "vantrel/mail/mailbox/node_id.hpp"

#include <array>

#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/scan/links/confusables.hpp"
#include "vantrel/sync/merge.hpp"

namespace vantrel::mail {

namespace {

crypto::ByteView text_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::array<std::uint8_t, 4> be32(std::uint32_t v) noexcept {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// The id a synced key text names: its leading decimal digits, ended by the text's end or "/".
std::optional<std::uint32_t> id_of_key_text(std::string_view text) noexcept {
  std::uint64_t v = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // Checked after each digit, so v stays far below 64-bit overflow: "4294967295" passes, while
    // "4294967296" gives no id.
    if (v > UINT32_MAX) return std::nullopt;
  }
  // "42" and "42/x" both name 42; "42x", "/x" and an empty text name none.
  if (i == 0 || (i < text.size() && text[i] != '/')) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::string unicode_lower(std::string_view utf8) { return scan::links::unicode_lower(utf8); }

std::uint32_t node_id_candidate(std::string_view kind_word, std::uint32_t counter,
                                std::optional<std::uint32_t> parent, std::string_view lower_name) {
  const auto c = be32(counter);
  // A node without a parent hashes as parent 0, an id the derive loop below refuses to hand out.
  const auto p = be32(parent.value_or(0));
  const crypto::Digest32 h = crypto::blake3_hash_parts(
      {text_bytes(kNodeIdDomain), text_bytes(kind_word), c, p, text_bytes(lower_name)});
  return (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) |
         std::uint32_t{h[3]};
}

std::set<std::uint32_t> synced_node_ids(const sync::SyncState& synced) {
  std::set<std::uint32_t> ids;
  for (std::string_view prefix : {kFolderSyncPrefix, kLabelSyncPrefix}) {
    for (const auto& [text, value] : sync::sync_named_values(synced, prefix)) {
      if (auto id = id_of_key_text(text)) ids.insert(*id);
    }
  }
  return ids;
}

// `candidate` must vary with the counter, since the loop ends only on a free id. A null `synced`
// leaves just the mailbox's own folders and labels to check.
std::uint32_t derive_node_id_with(Mailbox& mailbox, const NodeIdCandidate& candidate,
                                  const sync::SyncState* synced) {
  const std::set<std::uint32_t> known =
      synced ? synced_node_ids(*synced) : std::set<std::uint32_t>{};
  for (;;) {
    proto::MailboxMeta& meta = meta_for_write(mailbox);
    // Counter steps spent on refused candidates stay in the metadata, so the next call starts
    // after them.
    meta.node_counter += 1;  // wraps
    const std::uint32_t id = candidate(meta.node_counter);
    if (id == 0 || meta.folders.contains(id) || meta.labels.contains(id) || known.contains(id)) {
      continue;
    }
    return id;
  }
}

std::uint32_t derive_node_id(Mailbox& mailbox, std::string_view kind_word,
                             std::optional<std::uint32_t> parent, std::string_view name,
                             const sync::SyncState* synced) {
  const std::string lower = unicode_lower(name);
  return derive_node_id_with(
      mailbox,
      [&](std::uint32_t counter) { return node_id_candidate(kind_word, counter, parent, lower); },
      synced);
}

}  // namespace vantrel::mail
