/*
 * Breaks a search string into label filters, folder filters, flag settings and remaining free
 * text, and turns folder views into text names and back. parse_query makes two passes:
 * parse_search_query takes out the tag:, label: and in: words, then query_flag_word takes the is:
 * words out of the text that is left. A word that a pass does not accept goes back into the text,
 * so it is searched for like an ordinary word. The splitters and party_word return views into the
 * caller's string, which must outlive them.
 */
#include "vantrel/search/query.hpp"

#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <utility>

#include "vantrel/ipc/mail/place.hpp"
#include "vantrel/scan/links/confusables.hpp"

namespace vantrel::search {

namespace {

using proto::FolderRef;

// The code point at `i` (advancing `i`); a malformed byte reads as U+FFFD, one byte long, so that
// the callers copy it unchanged and never take it for white space (a lone 0x85 or 0xA0 byte is
// not U+0085 or U+00A0).
char32_t next_code_point(std::string_view text, std::size_t& i) noexcept {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto at = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(s, at, length, c);
  // U8_NEXT reports an ill-formed sequence as a negative value and may have moved past several
  // bytes of it, so the position is set again from `i`, to one byte further on.
  if (c < 0) {
    c = 0xFFFD;
    at = static_cast<std::int32_t>(i) + 1;
  }
  i = static_cast<std::size_t>(at);
  return static_cast<char32_t>(c);
}

// Trims by whole characters, since white space such as U+3000 takes three bytes in UTF-8. The
// result is a view into `text`, empty when there is nothing but white space.
std::string_view trim_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_query_space(next_code_point(text, next))) break;
    begin = next;
  }
  text.remove_prefix(begin);
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    // Back to the first byte of the last character.
    while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    // The character must also end exactly at `end`. With a space followed by a stray 0x80, the
    // step back lands on the space, but decoding it stops one byte short of `end`, so nothing is
    // trimmed.
    if (!is_query_space(next_code_point(text, probe)) || probe != end) break;
    end = start;
  }
  return text.substr(0, end);
}

// Strips every quote at either end without pairing them, so an unclosed `"work` also gives `work`.
// Quotes inside the text stay.
std::string_view trim_quotes(std::string_view text) noexcept {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

// Whether the characters from the start end exactly at `at` (a malformed byte is one character).
bool on_boundary(std::string_view text, std::size_t at) noexcept {
  // For a two-byte character at the start and `at` = 1, the first step takes `i` to 2, past `at`,
  // and the answer is false.
  std::size_t i = 0;
  while (i < at) next_code_point(text, i);
  return i == at;
}

// Puts one space between words, whatever white space stood there in the query.
template <class Words>
std::string join_words(const Words& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  }
  return out;
}

// Folds only `text`, so `lower_prefix` must already be lower-case ASCII.
bool ascii_prefix_is(std::string_view text, std::string_view lower_prefix) noexcept {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

bool is_ascii(std::string_view text) noexcept {
  for (const char c : text) {
    if (static_cast<std::uint8_t>(c) >= 0x80) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Read in both directions, by parse_view_name and view_name, so names and numbers must each stay
// unique for a view to survive the round trip.
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 8> kViewNames = {{
    {"inbox", FolderRef::kInbox},
    {"sent", FolderRef::kSent},
    {"drafts", FolderRef::kDrafts},
    {"outbox", FolderRef::kOutbox},
    {"archive", FolderRef::kArchive},
    {"trash", FolderRef::kTrash},
    {"support", FolderRef::kSupport},
    {"spam", FolderRef::kSpam},
}};

constexpr std::string_view kFolderPrefix = "folder:";

}  // namespace

// U+FFFD is not in the set, which is what keeps malformed bytes inside words.
bool is_query_space(char32_t cp) noexcept {
  if (cp >= 0x09 && cp <= 0x0D) return true;
  if (cp >= 0x2000 && cp <= 0x200A) return true;
  switch (cp) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

// Runs of white space give no empty words: in "a  b" the second space is found with `at` equal to
// `start`, so nothing is pushed. The last word has no space after it and is added after the loop.
std::vector<std::string_view> split_query_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    if (is_query_space(next_code_point(text, i))) {
      if (at > start) words.push_back(text.substr(start, at - start));
      start = i;
    }
  }
  if (text.size() > start) words.push_back(text.substr(start));
  return words;
}

// A quote only switches whether white space splits; it does not itself end a word, so `in:"my box"
// x` gives `in:"my box"` and `x`. An unclosed quote makes the rest of the text one word.
std::vector<std::string_view> split_quoted_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = next_code_point(text, i);
    if (c == U'"') {
      quoted = !quoted;
    } else if (!quoted && is_query_space(c)) {
      if (at > start) words.push_back(text.substr(start, at - start));
      start = i;
    }
  }
  if (text.size() > start) words.push_back(text.substr(start));
  return words;
}

std::optional<PartyWord> party_word(std::string_view word) noexcept {
  for (const auto& [prefix, part] :
       {std::pair{std::string_view("from:"), PartyWord::Part::Sender},
        std::pair{std::string_view("to:"), PartyWord::Part::Recipients}}) {
    // A bare "from:" is no party word and stays ordinary text, while `from:""` is one with an
    // empty value.
    if (word.size() <= prefix.size() || !ascii_prefix_is(word, prefix)) continue;
    PartyWord out;
    out.part = part;
    out.value = trim_quotes(word.substr(prefix.size()));
    // Checked after the quotes are gone, so `from:"ann*"` gives the value `ann` with `beginning`
    // set.
    out.beginning = out.value.ends_with('*');
    if (out.beginning) out.value.remove_suffix(1);
    return out;
  }
  return std::nullopt;
}

QueryFilters parse_search_query(std::string_view query) {
  // Words, with white space inside double quotes kept and the quotes themselves kept.
  const std::vector<std::string_view> words = split_quoted_words(query);

  static constexpr std::array<std::pair<std::string_view, bool>, 3> kPrefixes = {{
      {"tag:", true},
      {"label:", true},
      {"in:", false},
  }};
  QueryFilters out;
  std::vector<std::string_view> kept;
  std::size_t taken = 0;
  for (const std::string_view word : words) {
    bool filter = false;
    // An ASCII word lower-cases the same in ASCII and in full; only the others go to ICU.
    const std::string lower = is_ascii(word) ? ascii_lower(word) : scan::links::unicode_lower(word);
    for (const auto& [prefix, is_label] : kPrefixes) {
      if (!lower.starts_with(prefix)) continue;
      // The prefix was found in the lower-cased copy, whose bytes need not line up with those of
      // `word`. The cut must therefore lie within `word` and between two of its characters.
      if (word.size() < prefix.size() || !on_boundary(word, prefix.size())) break;
      const std::string_view value =
          trim_space(trim_quotes(std::string_view(word).substr(prefix.size())));
      // Leaving the loop here keeps `filter` false, so an empty value, or a filter beyond the
      // limit that labels and folders share, remains in the text as typed.
      if (value.empty() || taken >= kQueryFiltersMax) break;
      (is_label ? out.labels : out.folders).emplace_back(value);
      ++taken;
      filter = true;
      break;
    }
    if (!filter) kept.push_back(word);
  }
  out.text = join_words(kept);
  return out;
}

FlagWords query_flag_word(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, FlagFilter QueryFlags::*>, 6> kWords = {{
      {"read", &QueryFlags::unread},
      {"unread", &QueryFlags::unread},
      {"starred", &QueryFlags::starred},
      {"pinned", &QueryFlags::pinned},
      {"snoozed", &QueryFlags::snoozed},
      {"scheduled", &QueryFlags::scheduled},
  }};
  FlagWords out;
  std::vector<std::string_view> kept;
  std::size_t taken = 0;
  for (const std::string_view word : split_query_words(text)) {
    const bool negated = word.starts_with('-');
    const std::string_view rest = negated ? word.substr(1) : word;
    bool flag = false;
    // Needs something after "is:". A bare "is:", an unknown name or a flag word past the limit is
    // kept whole, with its leading '-'.
    if (rest.size() > 3 && ascii_prefix_is(rest, "is:") && taken < kQueryFlagWordsMax) {
      const std::string value = ascii_lower(rest.substr(3));
      for (const auto& [name, field] : kWords) {
        if (value != name) continue;
        // "read" sets unread to false; every other word sets its own flag to true.
        const bool set = name != "read";
        // For "-is:read", `set` is false and the minus turns it to true, so unread becomes true
        // just as for "is:unread". When a flag is given twice, the later word wins.
        out.flags.*field = negated ? !set : set;
        ++taken;
        flag = true;
        break;
      }
    }
    if (!flag) kept.push_back(word);
  }
  out.text = join_words(kept);
  return out;
}

// Filters must come out first, because they respect quotes and the flag pass splits at any white
// space. For `tag:work is:unread hello` the first pass takes the label "work" and leaves
// "is:unread hello"; the second sets unread and leaves "hello".
ParsedQuery parse_query(std::string_view query) {
  QueryFilters filters = parse_search_query(query);
  FlagWords flags = query_flag_word(filters.text);
  return ParsedQuery{std::move(flags.text), std::move(filters.labels), std::move(filters.folders),
                     flags.flags};
}

// Fixed names are compared exactly, so a caller that accepts any letter case must lower-case the
// text first.
std::optional<FolderRef> parse_view_name(std::string_view text) noexcept {
  for (const auto& [name, number] : kViewNames) {
    if (text == name) return FolderRef::of(number);
  }
  // "folder:" and its number are the place keys' own form; every other place key is no view.
  const auto place = ipc::parse_place_key(text);
  if (!place || place->kind != ipc::PlaceKind::UserFolder) return std::nullopt;
  return FolderRef::user(place->number);
}

// The reverse of parse_view_name: user folder 12 becomes "folder:12". A number that is neither a
// user folder nor in the table gives an empty string.
std::string view_name(const FolderRef& view) {
  if (view.number == FolderRef::kUser)
    return std::string(kFolderPrefix) + std::to_string(view.node);
  for (const auto& [name, number] : kViewNames) {
    if (view.number == number) return std::string(name);
  }
  return {};
}

}  // namespace vantrel::search
