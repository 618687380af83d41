#include "vantrel/api/contacts/contact_notes.hpp"

#include <limits>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/wire.hpp"

namespace vantrel::api {

namespace {

std::string_view trim_end_only(std::string_view text) {
  const std::string_view both = proto::trim_white_space(text);
  if (both.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(both.data() - text.data()) + both.size());
}

bool note_is_empty(const proto::ContactNote& n) { return n.nickname.empty() && n.notes.empty(); }

std::expected<void, InvalidField> check_field_text(std::string_view text, std::size_t max,
                                                   std::string_view field, bool hyphen) {
  bool ok = !text.empty() && text.size() <= max;
  for (const char c : text) {
    if (!ok) break;
    ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || (hyphen && c == '-');
  }
  if (!ok) return std::unexpected(InvalidField{std::string(field)});
  return {};
}

}  // namespace

KindResult<void> set_contact_note(proto::ContactNotes& notes, std::string_view user_id,
                                  std::string_view nickname, std::string_view text,
                                  std::uint64_t now) {
  const std::string_view nick = proto::trim_white_space(nickname);
  const std::string_view body = trim_end_only(text);
  if (!proto::plain_text_within(nick, proto::kNicknameMaxChars, false) ||
      !proto::plain_text_within(body, proto::kNotesMaxChars, true)) {
    return std::unexpected(proto::ErrorKind::InvalidSettings);
  }
  const std::string key(user_id);
  std::uint64_t stamp = now;
  if (const auto it = notes.entries.find(key); it != notes.entries.end()) {
    const std::uint64_t s = it->second.updated;
    const std::uint64_t next = s == std::numeric_limits<std::uint64_t>::max() ? s : s + 1;
    stamp = std::max(now, next);
  }
  notes.entries.insert_or_assign(key,
                                 proto::ContactNote{std::string(nick), std::string(body), stamp});
  while (notes.entries.size() > proto::kContactNotesMaxEntries) {
    auto oldest = notes.entries.end();
    for (auto it = notes.entries.begin(); it != notes.entries.end(); ++it) {
      if (!note_is_empty(it->second)) continue;
      if (oldest == notes.entries.end() || it->second.updated < oldest->second.updated) oldest = it;
    }
    if (oldest == notes.entries.end()) return std::unexpected(proto::ErrorKind::InvalidSettings);
    notes.entries.erase(oldest);
  }
  return {};
}

std::expected<void, InvalidField> check_token_text(std::string_view text, std::size_t max,
                                                   std::string_view field) {
  return check_field_text(text, max, field, true);
}

std::expected<void, InvalidField> check_ident_text(std::string_view text, std::size_t max,
                                                   std::string_view field) {
  return check_field_text(text, max, field, false);
}

}  // namespace vantrel::api
