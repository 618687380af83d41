/*
 * Reads, writes and parses the text keys under which settings, folders and labels are synced as
 * path values. Writers go through the staging functions, which drop a change that would store what
 * is already there. Readers split a key into prefix, number and suffix, then decode the value.
 * Folder and label names are checked on decoding and not on encoding, so a bad name is refused
 * wherever it was written.
 */
#include "vantrel/mail/sync/key_space.hpp"

#include <algorithm>
#include <cstring>
#include <variant>

#include "vantrel/proto/text/hex_digit.hpp"

namespace vantrel::mail {

namespace {

bool same_bytes(proto::ByteView a, proto::ByteView b) noexcept {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

bool space_byte(unsigned char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Trimmed non-blank, at most 128 bytes, no C0 or C1 control and no DEL.
bool synced_name_ok(std::string_view name) noexcept {
  if (name.size() > kSyncedNameMax) return false;
  // all_of is true for an empty range, so this refuses an empty name as well as one made only of
  // blanks.
  if (std::all_of(name.begin(), name.end(), [](char c) { return space_byte(c); })) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < name.size()) {
      const auto n = static_cast<unsigned char>(name[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return false;
    }
  }
  return true;
}

// No colour is fine; otherwise it must be # and six hex digits. #12ab34 passes, while #fff fails
// on its length.
bool colour_text_ok(const std::optional<std::string>& colour) noexcept {
  if (!colour) return true;
  return colour->size() == 7 && (*colour)[0] == '#' &&
         std::all_of(colour->begin() + 1, colour->end(), proto::is_hex_digit);
}

template <class T>
sync::SyncResult<proto::Bytes> encode_synced(const T& v) {
  auto bytes = proto::encode_versioned(v);
  if (!bytes) return std::unexpected(sync::SyncError::corrupt());
  return std::move(*bytes);
}

}  // namespace

// None means the prefix does not match; a key equal to the prefix gives an empty rest, which still
// counts as a match.
std::optional<std::string_view> key_rest(std::string_view key, std::string_view prefix) noexcept {
  if (key.size() < prefix.size() || key.substr(0, prefix.size()) != prefix) return std::nullopt;
  return key.substr(prefix.size());
}

// None covers a key too long to store, a key never written and one whose value was removed. The
// view points into the stored op, so copy the bytes if they must outlive a change to the state.
std::optional<proto::ByteView> path_value(const sync::SyncState& state, std::string_view key) {
  auto text = sync::SyncText::copy(key);
  if (!text) return std::nullopt;
  const sync::SyncOpRef op = sync::sync_state_get(state, sync::key::PathValue{std::move(*text)});
  if (!op) return std::nullopt;
  const auto* pv = std::get_if<sync::change::PathValue>(&op->change());
  if (!pv || !pv->value) return std::nullopt;
  return pv->value->view();
}

sync::SyncResult<void> stage_path_value(SyncChangeList& changes, const sync::SyncState& state,
                                        std::string_view key, proto::ByteView value,
                                        std::optional<proto::ByteView> default_value) {
  // Checked before the lookup because path_value reports an overlong key as absent, and a value
  // equal to the default would then return success instead of the error.
  if (key.size() > sync::kTextMax) return std::unexpected(sync::SyncError::oversize());
  const std::optional<proto::ByteView> current = path_value(state, key);
  if (current && same_bytes(*current, value)) return {};
  // The default matters only while nothing is stored. Once a value exists, going back to the
  // default is staged like any other change, or the old value would remain.
  if (!current && default_value && same_bytes(*default_value, value)) return {};
  auto text = sync::SyncText::copy(key);
  if (!text) return std::unexpected(sync::SyncError::oversize());
  auto bytes = sync::sync_value_bytes(value);
  if (!bytes) return std::unexpected(bytes.error());
  changes.emplace_back(sync::change::PathValue{std::move(*text), std::move(*bytes)});
  return {};
}

sync::SyncResult<void> stage_numbered_path_value(SyncChangeList& changes,
                                                 const sync::SyncState& state,
                                                 std::string_view prefix, std::uint32_t n,
                                                 std::string_view suffix, proto::ByteView value) {
  std::string key(prefix);
  key.append(std::to_string(n));
  key.append(suffix);
  return stage_path_value(changes, state, key, value, std::nullopt);
}

// Splits what follows the prefix into an optional plus sign, decimal digits and a known suffix.
// Both 7 and +007 give 7, so different keys can name the same number; writers use the plain form
// from std::to_string.
std::optional<NumberedKey> parse_numbered_key(std::string_view key,
                                              std::string_view prefix) noexcept {
  auto rest = key_rest(key, prefix);
  if (!rest) return std::nullopt;
  std::string_view text = *rest;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::size_t digits = 0;
  std::uint64_t n = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    n = n * 10 + static_cast<std::uint64_t>(text[digits] - '0');
    // Testing after each digit keeps the 64-bit sum from overflowing, since it is at most
    // 0xFFFFFFFF before the next step. 4294967295 is accepted and 4294967296 is refused.
    if (n > 0xFFFF'FFFFull) return std::nullopt;
    ++digits;
  }
  // Catches an empty rest and a lone plus sign.
  if (digits == 0) return std::nullopt;
  const std::string_view suffix = text.substr(digits);
  NumberedKey out{static_cast<std::uint32_t>(n), NodeKeySuffix::None};
  if (suffix.empty()) return out;
  if (suffix == kNodeDeletedSuffix) {
    out.suffix = NodeKeySuffix::Deleted;
    return out;
  }
  if (suffix == kNodeParentSuffix) {
    out.suffix = NodeKeySuffix::Parent;
    return out;
  }
  // Unknown text after the number refuses the whole key, so 12x is not read as 12.
  return std::nullopt;
}

// The support/ prefix, which write_prefix_batch accepts, is not counted here.
bool is_app_namespace(std::string_view key) noexcept {
  return key_rest(key, "app/") || key_rest(key, "theme/") || key_rest(key, "account/");
}

sync::SyncResult<proto::Bytes> encode_synced_folder(const SyncedFolder& folder) {
  return encode_synced(folder);
}
sync::SyncResult<proto::Bytes> encode_synced_label(const SyncedLabel& label) {
  return encode_synced(label);
}
sync::SyncResult<proto::Bytes> encode_synced_parent(const SyncedParent& parent) {
  return encode_synced(parent);
}

std::optional<SyncedFolder> decode_synced_folder(proto::ByteView bytes) {
  auto v = proto::decode_versioned<SyncedFolder>(bytes);
  if (!v || !synced_name_ok(v->name)) return std::nullopt;
  return std::move(*v);
}

std::optional<SyncedLabel> decode_synced_label(proto::ByteView bytes) {
  auto v = proto::decode_versioned<SyncedLabel>(bytes);
  // One bad field refuses the whole label; the colour is not dropped to save the name.
  if (!v || !synced_name_ok(v->name) || !colour_text_ok(v->color)) return std::nullopt;
  return std::move(*v);
}

std::optional<SyncedParent> decode_synced_parent(proto::ByteView bytes) {
  auto v = proto::decode_versioned<SyncedParent>(bytes);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace vantrel::mail
