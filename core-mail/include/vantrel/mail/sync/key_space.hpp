#pragma once
// The text keys of the sync log as the mail layer writes and reads them: staging a path value
// against what the log holds, the numbered node keys of the folder and label trees, and the small
// records stored under them. Limits are the log's: a key of at most 128 bytes, a value of at most
// 524,288 bytes (Oversize past either); a record that does not encode is Corrupt.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantrel/mail/store/fanout_claims.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/sync/merge.hpp"

namespace vantrel::mail {

// The changes one recording or one operation collects, in the order they were found.
using SyncChangeList = std::vector<sync::SyncChange>;

inline constexpr std::string_view kFolderKeyPrefix = "mail/folder/";
inline constexpr std::string_view kLabelKeyPrefix = "mail/label/";
inline constexpr std::string_view kNodeDeletedSuffix = "/deleted";
inline constexpr std::string_view kNodeParentSuffix = "/parent";
inline constexpr std::size_t kSyncedNameMax = 128;

// The current value of a path key: none when the key is unknown, its latest op carries no value,
// or its latest op is of another kind. The view is good until the state next changes.
std::optional<proto::ByteView> path_value(const sync::SyncState& state, std::string_view key);

// Appends PathValue{key, value} unless the value equals the key's current one; for a key without
// a current value it is compared with `default_value` when given (a key never written counts as
// holding its default). Oversize (nothing appended) for a key or value past its bound.
sync::SyncResult<void> stage_path_value(SyncChangeList& changes, const sync::SyncState& state,
                                        std::string_view key, proto::ByteView value,
                                        std::optional<proto::ByteView> default_value = {});
// prefix + decimal n + suffix, staged without a default.
sync::SyncResult<void> stage_numbered_path_value(SyncChangeList& changes,
                                                 const sync::SyncState& state,
                                                 std::string_view prefix, std::uint32_t n,
                                                 std::string_view suffix, proto::ByteView value);

enum class NodeKeySuffix : std::uint8_t { None = 0, Deleted = 1, Parent = 2 };
struct NumberedKey {
  std::uint32_t number = 0;
  NodeKeySuffix suffix = NodeKeySuffix::None;
  friend bool operator==(const NumberedKey&, const NumberedKey&) = default;
};
// prefix, then a decimal u32 (digits after an optional '+', at least one, no overflow), then
// nothing, "/deleted" or "/parent"; none for anything else.
std::optional<NumberedKey> parse_numbered_key(std::string_view key,
                                              std::string_view prefix) noexcept;

// True for the keys the account and application layers own: "app/", "theme/", "account/".
bool is_app_namespace(std::string_view key) noexcept;

// The value of "mail/folder/" + n: version 0, the name, the folder's auto-tag label.
struct SyncedFolder {
  std::string name;
  std::optional<std::uint32_t> auto_tag;
  VANTREL_FIELDS(name, auto_tag)
  friend bool operator==(const SyncedFolder&, const SyncedFolder&) = default;
};
// The value of "mail/label/" + n: version 0, the name, the colour ("#" and six hex digits).
struct SyncedLabel {
  std::string name;
  std::optional<std::string> color;
  VANTREL_FIELDS(name, color)
  friend bool operator==(const SyncedLabel&, const SyncedLabel&) = default;
};
// The value of a node key + "/parent": version 0, the parent node.
struct SyncedParent {
  std::optional<std::uint32_t> parent;
  VANTREL_FIELDS(parent)
  friend bool operator==(const SyncedParent&, const SyncedParent&) = default;
};

sync::SyncResult<proto::Bytes> encode_synced_folder(const SyncedFolder& folder);
sync::SyncResult<proto::Bytes> encode_synced_label(const SyncedLabel& label);
sync::SyncResult<proto::Bytes> encode_synced_parent(const SyncedParent& parent);
// Canonical version-0 reads. A name that is blank once trimmed of white space, longer than 128
// bytes or holding a control character (below 32, 127 to 159), and a colour other than "#" and
// six hexadecimal digits, read as absent, as does anything that does not decode.
std::optional<SyncedFolder> decode_synced_folder(proto::ByteView bytes);
std::optional<SyncedLabel> decode_synced_label(proto::ByteView bytes);
std::optional<SyncedParent> decode_synced_parent(proto::ByteView bytes);

// Calls `f(text)` for every path key of the log that begins with `prefix`, in key order: one
// range of the key map, not a walk of all of it.
template <class F>
void for_each_path_key(const sync::SyncState& state, std::string_view prefix, F&& f) {
  auto start = sync::SyncText::copy(prefix);
  if (!start) return;
  for (auto it = state.entries.lower_bound(sync::SyncKey{sync::key::PathValue{std::move(*start)}});
       it != state.entries.end(); ++it) {
    const auto* pk = std::get_if<sync::key::PathValue>(&it->first);
    if (!pk || !pk->text.view().starts_with(prefix)) return;
    f(pk->text.view());
  }
}

// Calls `f(key)` for every key of the log of the variant K, in key order (one range).
template <class K, class F>
void for_each_key_of(const sync::SyncState& state, F&& f) {
  for (auto it = state.entries.lower_bound(sync::SyncKey{K{}}); it != state.entries.end(); ++it) {
    const auto* k = std::get_if<K>(&it->first);
    if (!k) return;
    f(*k);
  }
}

// The text after `prefix` when `key` begins with it.
std::optional<std::string_view> key_rest(std::string_view key, std::string_view prefix) noexcept;

}  // namespace vantrel::mail
