#include "vantrel/api/contacts/contact_notes.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "compose/compose_text.hpp"
#include "vantrel/mail/export/vcard.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/wire.hpp"

namespace vantrel::api {

namespace {

std::string_view trim_end_only(std::string_view text) {
  const std::string_view both = proto::trim_white_space(text);
  if (both.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(both.data() - text.data()) + both.size());
}

// The first `max_chars` code points of `text` that are no control characters.
std::string first_plain_chars(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars < max_chars;) {
    const auto step = compose::text::utf8_step(text, i);
    if (!compose::text::is_control(step.cp)) {
      out.append(text.substr(i, step.len));
      ++chars;
    }
    i += step.len;
  }
  return out;
}

std::uint32_t saturating_next(std::uint32_t n) noexcept {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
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
  const auto after = [&stamp](std::uint64_t s) {
    const std::uint64_t next = s == std::numeric_limits<std::uint64_t>::max() ? s : s + 1;
    stamp = std::max(stamp, next);
  };
  if (const auto it = notes.entries.find(key); it != notes.entries.end()) after(it->second.updated);
  // A note set again after its removal left the record: later than that removal.
  if (const auto it = notes.removed.find(key); it != notes.removed.end()) {
    after(it->second);
    notes.removed.erase(it);
  }
  notes.entries.insert_or_assign(key,
                                 proto::ContactNote{std::string(nick), std::string(body), stamp});
  if (!evict_cleared_notes(notes)) return std::unexpected(proto::ErrorKind::InvalidSettings);
  return {};
}

bool evict_cleared_notes(proto::ContactNotes& notes) {
  bool within = true;
  if (notes.entries.size() > proto::kContactNotesMaxEntries) {
    // The cleared entries by (stamp, user id): the ones to evict are the first of them.
    std::vector<std::pair<std::uint64_t, const std::string*>> cleared;
    for (const auto& [id, note] : notes.entries) {
      if (note_is_empty(note)) cleared.emplace_back(note.updated, &id);
    }
    const std::size_t excess = notes.entries.size() - proto::kContactNotesMaxEntries;
    const std::size_t evicted = std::min(excess, cleared.size());
    std::partial_sort(cleared.begin(), cleared.begin() + static_cast<std::ptrdiff_t>(evicted),
                      cleared.end(), [](const auto& a, const auto& b) {
                        return a.first != b.first ? a.first < b.first : *a.second < *b.second;
                      });
    for (std::size_t i = 0; i < evicted; ++i) {
      std::string id = *cleared[i].second;
      const std::uint64_t stamp = cleared[i].first;
      notes.entries.erase(id);
      auto [it, fresh] = notes.removed.try_emplace(std::move(id), stamp);
      if (!fresh) it->second = std::max(it->second, stamp);
    }
    within = evicted == excess;
  }
  proto::forget_oldest_removals(notes.removed, proto::kContactNotesMaxRemoved);
  return within;
}

KindResult<VcardImportResult> import_vcard_notes(std::string_view text,
                                                 const std::set<std::string, std::less<>>& contacts,
                                                 proto::ContactNotes& notes, std::uint64_t now) {
  auto cards = mail::parse_vcards(text);
  if (!cards) return std::unexpected(proto::ErrorKind::InvalidImport);
  VcardImportResult result;
  for (const auto& card : *cards) {
    result.cards = saturating_next(result.cards);
    if (!card.id || !contacts.contains(*card.id)) {
      result.not_contacts = saturating_next(result.not_contacts);
      continue;
    }
    proto::ContactNote current;
    if (auto it = notes.entries.find(*card.id); it != notes.entries.end()) current = it->second;
    const std::string nickname = card.nickname.empty()
                                     ? current.nickname
                                     : first_plain_chars(card.nickname, proto::kNicknameMaxChars);
    // The reader has cut the note to 4,000 characters already.
    const std::string& body = card.note.empty() ? current.notes : card.note;
    if (nickname == current.nickname && body == current.notes) continue;
    auto set = set_contact_note(notes, *card.id, nickname, body, now);
    if (!set) return std::unexpected(set.error());
    result.updated = saturating_next(result.updated);
  }
  return result;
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
