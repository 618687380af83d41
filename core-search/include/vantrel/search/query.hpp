#pragma once
// The query language of the search box: free words, the filter words "tag:", "label:" and "in:",
// the flag words after "is:", and the view names ("inbox" ... "spam", "folder:" + a number) that
// the "in:" filter, a request's folder and the search hits share. Pure text work: what the parts
// mean against a mailbox is scan_search.hpp's.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/proto/mail/mail_item.hpp"

namespace vantrel::search {

// Unset (no condition), true or false.
using FlagFilter = std::optional<bool>;

// At most this many filter words, and this many flag words, are taken from one query; later ones
// stay in the text.
inline constexpr std::size_t kQueryFiltersMax = 16;
inline constexpr std::size_t kQueryFlagWordsMax = 16;

struct QueryFlags {
  FlagFilter unread;
  FlagFilter starred;
  FlagFilter pinned;
  FlagFilter snoozed;
  FlagFilter scheduled;
  friend bool operator==(const QueryFlags&, const QueryFlags&) = default;
};

// The first step's outcome: the words left for the full-text match (joined by single spaces) and
// the filter values, in query order.
struct QueryFilters {
  std::string text;
  std::vector<std::string> labels;   // one per "tag:" or "label:" word
  std::vector<std::string> folders;  // one per "in:" word
  friend bool operator==(const QueryFilters&, const QueryFilters&) = default;
};

// The second step's outcome: the text left after the flag words, and the flags they set.
struct FlagWords {
  std::string text;
  QueryFlags flags;
  friend bool operator==(const FlagWords&, const FlagWords&) = default;
};

struct ParsedQuery {
  std::string text;
  std::vector<std::string> labels;
  std::vector<std::string> folders;
  QueryFlags flags;
  friend bool operator==(const ParsedQuery&, const ParsedQuery&) = default;
};

// Splits the query at white space outside double quotes (the quotes stay in the words), takes
// the filter words (prefix in any letter case, value as typed, quotes and white space trimmed
// from its ends, an empty value or a 17th filter left as an ordinary word) and joins the rest.
QueryFilters parse_search_query(std::string_view query);

// Takes the "is:" words (an optional "-" negates; prefix and word in any ASCII case) from a text
// split at white space, quotes meaning nothing; a later word for the same flag wins, an unknown
// word or a 17th flag word stays.
FlagWords query_flag_word(std::string_view text);

// The two steps in their order: the query as every search reads it.
ParsedQuery parse_query(std::string_view query);

// Unicode White_Space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
bool is_query_space(char32_t cp) noexcept;

// The text split at runs of white space, without empty words.
std::vector<std::string_view> split_query_words(std::string_view text);

// The text split as `parse_search_query` splits a query: at white space outside double quotes,
// the quotes kept in the words.
std::vector<std::string_view> split_quoted_words(std::string_view text);

// A word that picks mail by its sender ("from:") or its recipients ("to:"), the prefix in any
// ASCII letter case and something after it: the value, double quotes trimmed from its ends and
// then one "*" from its end, which makes its last word a beginning.
struct PartyWord {
  enum class Part : std::uint8_t { Sender, Recipients };
  Part part = Part::Sender;
  std::string_view value;
  bool beginning = false;
};
std::optional<PartyWord> party_word(std::string_view word) noexcept;

// Beside a party word as the query's text holds it (a word of `split_quoted_words` of
// `ParsedQuery::text`), the addresses of the people the user's contact book names by it. A
// search finds their mail (the sender's, or a recipient's, address one of them) as well as what
// the word matches on the message itself.
using PartyNames = std::map<std::string, std::vector<std::string>, std::less<>>;

// A view name, compared byte for byte: "inbox", "sent", "drafts", "outbox", "archive", "trash",
// "support", "spam", or "folder:" with an unsigned 32-bit decimal number (an optional "+", then
// digits only). Anything else gives none.
std::optional<proto::FolderRef> parse_view_name(std::string_view text) noexcept;

// The view's name: the word of a standard view, "folder:" and the number for a user folder.
std::string view_name(const proto::FolderRef& view);

}  // namespace vantrel::search
