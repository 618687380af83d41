/*
 * Holds the rules that mail filters, identity records and signatures must meet, both for new
 * values and for rows read back from storage. The text checks decode UTF-8 one code point at a
 * time, and the record checks build on them. Replacing the filters or setting the profile name
 * checks first and writes after, so a refused value leaves the record as it was. A bad stored row
 * is reported as StorageFailed whichever rule it breaks.
 */
#include "vantrel/api/records/record_checks.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "vantrel/api/records/filters_part.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/scan/images/reencode.hpp"

namespace vantrel::api::records {

namespace {

// The next code point of UTF-8 text at `i`, or none for a byte that starts no valid sequence.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) noexcept {
  // On failure `i` stays where it was, so a loop must stop at none or it would not end.
  const proto::Utf8Char c = proto::utf8_char_at(s.substr(i));
  if (c.len == 0) return std::nullopt;
  i += c.len;
  return c.code;
}

bool is_space_code_point(char32_t c) noexcept {
  return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Absent and empty both pass here; check_filter_pattern refuses a text that is present but blank.
bool text_ok(const std::optional<std::string>& t) noexcept {
  return !t || (t->size() <= kMaxFilterText && !has_control_character(*t));
}

}  // namespace

// Bytes that are not valid UTF-8 also give true, so callers need no separate encoding check. The
// test is on code points: "À" is the bytes C3 80, and 80 alone lies in the refused 7F to 9F, but
// U+00C0 passes.
bool has_control_character(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto cp = next_code_point(text, i);
    if (!cp || *cp <= 0x1F || (*cp >= 0x7F && *cp <= 0x9F)) return true;
  }
  return false;
}

// The invisible marks that change the order text is shown in (the embeddings, overrides and
// isolates, and the marks of direction): in a name they can show it as another.
static bool has_direction_control(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto cp = next_code_point(text, i);
    if (!cp) return true;
    const char32_t c = *cp;
    if (c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
        (c >= 0x2066 && c <= 0x2069))
      return true;
  }
  return false;
}

// Returns a view into `text`, valid only as long as that text. For "  a b " start stops at 2, end
// moves to 3 and then 5, and the result is "a b". Only spaces give an empty view.
std::string_view trim_white_space(std::string_view text) noexcept {
  // Leading.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t j = start;
    const auto cp = next_code_point(text, j);
    if (!cp || !is_space_code_point(*cp)) break;
    start = j;
  }
  // Trailing: walk forward and remember the end of the last code point that is not a space.
  std::size_t end = start;
  std::size_t i = start;
  while (i < text.size()) {
    const auto cp = next_code_point(text, i);
    if (!cp) {
      // Keeps everything from the bad byte on, so a later has_control_character still meets it and
      // refuses the text.
      end = text.size();
      break;
    }
    if (!is_space_code_point(*cp)) end = i;
  }
  return text.substr(start, end - start);
}

// --- mail filters ---------------------------------------------------------------------------

bool check_filter_pattern(const std::optional<std::string>& pattern) noexcept {
  if (!pattern) return true;
  return pattern->size() <= kMaxFilterText && !trim_white_space(*pattern).empty() &&
         !has_control_character(*pattern);
}

// Names the first part that breaks a rule, or none if all hold. The limits of the automatic reply
// apply even while it is disabled.
std::optional<std::string_view> refused_filters_part(const proto::MailFilters& filters) {
  if (filters.rules.size() > kMaxFilterRules) return kFiltersRulesPart;
  for (const auto& rule : filters.rules) {
    if (rule.name.size() > kMaxFilterText || has_control_character(rule.name))
      return kFiltersRulesPart;
    for (const auto* p : {&rule.from, &rule.to, &rule.subject, &rule.body}) {
      if (!check_filter_pattern(*p)) return kFiltersRulesPart;
    }
    if (!text_ok(rule.add_label) || !text_ok(rule.move_to)) return kFiltersRulesPart;
  }
  const auto& reply = filters.auto_reply;
  if (reply.subject.size() > kMaxAutoReplySubject) return "subject";
  if (reply.html.size() > kMaxAutoReplyHtml) return "html";
  if (reply.resend_after_days < 1 || reply.resend_after_days > 30) return "resendAfterDays";
  // A start or an end alone passes; with both, equal times are refused.
  if (reply.start && reply.end && !(*reply.start < *reply.end)) return "end";
  return std::nullopt;
}

std::expected<void, ErrorKind> check_filters(const proto::MailFilters& filters) {
  if (refused_filters_part(filters)) return std::unexpected(ErrorKind::InvalidSettings);
  return {};
}

std::expected<void, ErrorKind> replace_filters(proto::MailFilters& current,
                                               proto::MailFilters next) {
  if (auto c = check_filters(next); !c) return c;
  // Id 0 marks a rule that has no id yet. The counter in `current` holds the last id given, so 7
  // makes the next new rule 8. On wrapping to 0 it moves on to 1, since 0 would read as no id.
  for (auto& rule : next.rules) {
    if (rule.id != 0) continue;
    ++current.next_rule_id;
    if (current.next_rule_id == 0) current.next_rule_id = 1;
    rule.id = current.next_rule_id;
  }
  // Must come before auto_reply is overwritten, as it compares old with new. Switching the reply
  // on forgets who was answered; saving it while already on keeps that list.
  if (next.auto_reply.enabled && !current.auto_reply.enabled) current.replied.clear();
  current.rules = std::move(next.rules);
  current.auto_reply = std::move(next.auto_reply);
  return {};
}

// Drops the oldest entries until kRepliedMax remain, sparing the one of `keep`. With 3 too many,
// nth_element moves the 3 oldest to the front without sorting the rest, and those are erased.
// Equal times are settled by key, so the choice is repeatable.
void bound_replied(std::map<std::string, std::uint64_t>& replied, std::string_view keep) {
  if (replied.size() <= kRepliedMax) return;
  using It = std::map<std::string, std::uint64_t>::iterator;
  const auto older = [](It a, It b) {
    return a->second != b->second ? a->second < b->second : a->first < b->first;
  };
  std::vector<It> candidates;
  candidates.reserve(replied.size());
  for (It it = replied.begin(); it != replied.end(); ++it) {
    if (it->first != keep) candidates.push_back(it);
  }
  const std::size_t excess = std::min(replied.size() - kRepliedMax, candidates.size());
  std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(excess),
                   candidates.end(), older);
  // Erasing from a std::map leaves its other iterators valid, so the collected ones can be used in
  // turn.
  for (std::size_t i = 0; i < excess; ++i) replied.erase(candidates[i]);
}

// The sender just written is the one to keep, so it stays even if `at` is older than the other
// times.
void bounded_map_insert(proto::MailFilters& filters, const std::string& sender, std::uint64_t at) {
  filters.replied.insert_or_assign(sender, at);
  bound_replied(filters.replied, sender);
}

// --- identity and signatures ----------------------------------------------------------------

std::expected<std::string, ErrorKind> display_name_check(std::string_view name) {
  // Trimming comes first, so "Ann\n" is accepted as "Ann", while a line break inside the name is
  // refused.
  const std::string_view trimmed = trim_white_space(name);
  if (trimmed.size() > kMaxProfileName || has_control_character(trimmed)) {
    return std::unexpected(ErrorKind::InvalidSettings);
  }
  return std::string(trimmed);
}

std::expected<void, ErrorKind> set_profile_name(proto::IdentityRecord& record,
                                                std::string_view name) {
  auto checked = display_name_check(name);
  if (!checked) return std::unexpected(checked.error());
  // Refused when a name is given; a name stored before this rule still reads.
  if (has_direction_control(*checked)) return std::unexpected(ErrorKind::InvalidSettings);
  record.display_name = std::move(*checked);
  return {};
}

std::string text_or_fallback(const proto::IdentityRecord& record, std::string_view fallback) {
  return record.display_name.empty() ? std::string(fallback) : record.display_name;
}

std::expected<void, ErrorKind> validate_identity_record(const proto::IdentityRecord& record) {
  const auto invalid = std::unexpected(ErrorKind::InvalidSettings);
  auto name = display_name_check(record.display_name);
  // Nothing is corrected here: a name that trimming would change makes the record invalid.
  if (!name || *name != record.display_name) return invalid;
  if (record.avatar && record.avatar->size() > kMaxAvatar) return invalid;
  if (record.identities.size() > kMaxIdentities) return invalid;
  for (const auto& [text, defaults] : record.identities) {
    if (text.empty() || text.size() > 320 || has_control_character(text)) return invalid;
    for (const auto* d : {&defaults.new_message, &defaults.reply}) {
      if (!*d) continue;
      if ((*d)->size() > 128 || trim_white_space(**d).empty() || has_control_character(**d)) {
        return invalid;
      }
    }
  }
  return {};
}

std::expected<proto::IdentityRecord, ErrorKind> decode_identity_row(proto::ByteView bytes) {
  const auto failed = std::unexpected(ErrorKind::StorageFailed);
  // The size is tested before decoding, so an oversized row is not parsed at all.
  if (bytes.size() > kMaxIdentityRow) return failed;
  auto record = proto::decode_identity_record(bytes);
  if (!record) return failed;
  if (!validate_identity_record(*record)) return failed;
  // Only whether the image can be re-encoded counts; the result is dropped.
  if (record->avatar && !scan::images::reencode_image(*record->avatar)) return failed;
  return std::move(*record);
}

std::expected<void, ErrorKind> validate_signature_settings(const proto::SignatureSet& set) {
  // The set's own check holds the counts, sizes and types (and the text rules of its fields).
  return proto::validate_signature_set(set);
}

std::expected<proto::SignatureSet, ErrorKind> decode_signature_row(proto::ByteView bytes) {
  const auto failed = std::unexpected(ErrorKind::StorageFailed);
  if (bytes.size() > kMaxSignatureRowBytes) return failed;
  auto set = proto::decode_signatures(bytes);
  if (!set) return failed;
  if (!validate_signature_settings(*set)) return failed;
  // One image that fails to re-encode refuses the whole set.
  for (const auto& [id, image] : set->images) {
    if (!scan::images::reencode_image(image.data)) return failed;
  }
  return std::move(*set);
}

// The whole key is parsed although only its first 32 bytes are returned: the copy has no length
// check of its own and relies on that parse.
std::optional<std::array<std::uint8_t, 32>> hybrid_key_ed25519_part(proto::ByteView bytes) {
  auto key = crypto::hybrid_public_key_from_bytes(bytes);
  if (!key) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy_n(bytes.begin(), out.size(), out.begin());
  return out;
}

}  // namespace vantrel::api::records
