/*
 * Runs tables of query strings through the two parsing steps and compares what is taken out with
 * what stays as text. parse_search_query lifts out label and folder filters first, then
 * query_flag_word takes the flag words from the remaining text, and parse_query chains the two in
 * that order. The later tests cover the single-word helpers for senders and recipients, and the
 * names of folder views, which are parsed and written back. The tests share no state beyond a few
 * constants and the flags helper.
 */
#include "vantrel/search/query.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::search {
namespace {

using Strings = std::vector<std::string>;

// Three states per flag: N means the text says nothing about it, F that it asks for the opposite,
// so "is:read" gives unread = F and not N.
constexpr FlagFilter N = std::nullopt, T = true, F = false;
// The five flags in their order: unread, starred, pinned, snoozed, scheduled.
QueryFlags flags(FlagFilter unread, FlagFilter starred, FlagFilter pinned, FlagFilter snoozed,
                 FlagFilter scheduled) {
  // Filled by position. All five members take the same type, so a changed member order would still
  // compile and quietly test the wrong flag.
  return QueryFlags{unread, starred, pinned, snoozed, scheduled};
}

// One query and its expected split: text is what is left once the labels and folders are taken
// out, and both lists keep the order in which they were typed.
struct FilterCase {
  std::string what;
  std::string query;
  std::string text;
  Strings labels;
  Strings folders;
};

TEST(SearchQueryFilters, Table) {
  // In the last row the literal is broken before "b" because b is a hex digit and would otherwise
  // be read as part of the escape \x85.
  const std::vector<FilterCase> cases = {
      {"empty", "", "", {}, {}},
      {"only white space", " \t\n ", "", {}, {}},
      {"plain words, runs of space", "  alpha   beta\tgamma ", "alpha beta gamma", {}, {}},
      {"phrase and quoted tag name",
       R"(plain "two words" tag:"my label")",
       R"(plain "two words")",
       {"my label"},
       {}},
      {"empty values stay", R"(tag: tag:"" in:)", R"(tag: tag:"" in:)", {}, {}},
      {"prefix in any case, value as typed",
       "TAG:Work Label:Home IN:Inbox",
       "",
       {"Work", "Home"},
       {"Inbox"}},
      {"minus before tag is a word", "-tag:work", "-tag:work", {}, {}},
      {"quote before tag is a word", R"("tag:work")", R"("tag:work")", {}, {}},
      {"quotes then white space trimmed", R"(label:" spaced ")", "", {"spaced"}, {}},
      {"unicode white space splits", "a\u00a0b\u3000tag:x\u2028c", "a b c", {"x"}, {}},
      {"white space inside quotes kept", "\"a\u00a0 b\"", "\"a\u00a0 b\"", {}, {}},
      {"unclosed quote runs to the end", R"(x "open tag:y z)", R"(x "open tag:y z)", {}, {}},
      {"order of filters kept", "in:sent tag:b in:spam label:a", "", {"b", "a"}, {"sent", "spam"}},
      {"non-ascii word without prefix", "Grüße in:Ärger", "Grüße", {}, {"Ärger"}},
      // A lone byte 0x85 or 0xA0 is malformed, not U+0085 or U+00A0: it splits nothing.
      {"malformed bytes are no white space",
       "a\x85"
       "b tag:\xa0x\xa0",
       "a\x85"
       "b",
       {"\xa0x\xa0"},
       {}},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rows after it; the streamed
  // name tells which row it was.
  for (const auto& c : cases) {
    const auto r = parse_search_query(c.query);
    EXPECT_EQ(r.text, c.text) << c.what;
    EXPECT_EQ(r.labels, c.labels) << c.what;
    EXPECT_EQ(r.folders, c.folders) << c.what;
  }
}

TEST(SearchQueryFilters, SeventeenthFilterStaysInTheText) {
  std::string query;
  Strings labels;
  for (int i = 0; i < 16; ++i) {
    // Even i gives a label and odd i a folder: "tag:l0 in:f1 tag:l2 ..." up to "in:f15", eight of
    // each. The limit is thus shown to count both kinds together.
    query += (i % 2 == 0 ? "tag:l" : "in:f") + std::to_string(i) + " ";
    if (i % 2 == 0) labels.push_back("l" + std::to_string(i));
  }
  // The filter over the limit, followed by a plain word. It must stay whole, prefix included, not
  // be dropped or cut down to its value.
  query += "label:last word";
  const auto r = parse_search_query(query);
  EXPECT_EQ(r.labels, labels);
  // Ties the loop's 16 to the constant. With a higher kQueryFiltersMax "label:last" would be taken
  // as well, so the loop count has to change along with it.
  EXPECT_EQ(r.labels.size() + r.folders.size(), kQueryFiltersMax);
  EXPECT_EQ(r.text, "label:last word");
}

// left is the text after the flag words are removed and the spaces collapsed; flags left as {}
// means that no flag word was recognised.
struct FlagCase {
  std::string what;
  std::string text;
  std::string left;
  QueryFlags flags;
};

TEST(SearchQueryFlags, Table) {
  const std::vector<FlagCase> cases = {
      {"none", "hello world", "hello world", {}},
      {"empty", "", "", {}},
      {"any ascii case", "IS:unread", "", flags(T, N, N, N, N)},
      {"word in any case", "is:UNREAD", "", flags(T, N, N, N, N)},
      {"read", "is:read", "", flags(F, N, N, N, N)},
      {"minus read", "-is:read", "", flags(T, N, N, N, N)},
      {"minus unread", "-is:unread", "", flags(F, N, N, N, N)},
      {"later word wins", "is:read is:unread", "", flags(T, N, N, N, N)},
      {"each flag", "is:starred is:pinned is:snoozed is:scheduled", "", flags(N, T, T, T, T)},
      {"negated flags", "-is:starred x -is:snoozed", "x", flags(N, F, N, F, N)},
      {"unknown word stays", "is:important is:", "is:important is:", {}},
      {"no ascii folding beyond A-Z", "is:\u0130nbox is:read", "is:\u0130nbox",
       flags(F, N, N, N, N)},
      {"quoted phrase: flag still taken", R"("one is:starred two")", R"("one two")",
       flags(N, T, N, N, N)},
      {"spaces collapse", "a    b", "a b", {}},
      {"double minus stays", "--is:read", "--is:read", {}},
  };
  for (const auto& c : cases) {
    const auto r = query_flag_word(c.text);
    EXPECT_EQ(r.text, c.left) << c.what;
    EXPECT_EQ(r.flags, c.flags) << c.what;
  }
}

TEST(SearchQueryFlags, SeventeenthFlagWordStays) {
  std::string text;
  // All sixteen words set the same flag, so the limit counts words and not distinct flags. The
  // last one, i = 15, is "is:unread", and as the later word wins, unread ends up true.
  for (int i = 0; i < 16; ++i) text += i % 2 == 0 ? "is:read " : "is:unread ";
  text += "is:starred";
  const auto r = query_flag_word(text);
  EXPECT_EQ(r.text, "is:starred");
  // starred is still N here, which proves that the seventeenth word was left alone and not applied
  // as well as kept.
  EXPECT_EQ(r.flags, flags(T, N, N, N, N));
}

TEST(SearchQueryParse, BothStepsInOrder) {
  // Several spaces inside a phrase come out as one: the second step splits the phrase again.
  const auto r = parse_query(R"(tag:"a b" "x   y" is:unread in:inbox rest)");
  EXPECT_EQ(r.text, R"("x y" rest)");
  EXPECT_EQ(r.labels, Strings{"a b"});
  EXPECT_EQ(r.folders, Strings{"inbox"});
  EXPECT_EQ(r.flags, flags(T, N, N, N, N));
  // An empty query must equal a default-constructed result, with no flag set and both lists empty.
  EXPECT_EQ(parse_query(""), ParsedQuery{});
  // A filter word is never read as a flag word, nor a flag word as a filter.
  const auto mixed = parse_query("tag:is:read is:tag:x");
  // Only the first prefix counts: "tag:" takes all that follows, so the value is "is:read". In
  // "is:tag:x" the word after "is:" is no known flag, and the whole stays as text.
  EXPECT_EQ(mixed.labels, Strings{"is:read"});
  EXPECT_EQ(mixed.text, "is:tag:x");
  EXPECT_EQ(mixed.flags, QueryFlags{});
}

TEST(SearchQueryParties, WordsThatPickASenderOrRecipients) {
  // Spaces inside quotes do not split, and the quotes remain in the word. A closing quote does not
  // end a word either: "a b"c is one piece.
  EXPECT_EQ(split_quoted_words(R"( from:"Ada  King" to:ben  "a b"c d )"),
            (std::vector<std::string_view>{R"(from:"Ada  King")", "to:ben", R"("a b"c)", "d"}));
  struct Case {
    std::string_view word;
    std::optional<PartyWord::Part> part;
    std::string_view value = {};
    bool beginning = false;
  };
  using P = PartyWord::Part;
  // A trailing star sets beginning and is cut from the value, even inside quotes. Quotes around
  // nothing give an empty value, whereas a bare "from:" is no party word at all.
  const std::vector<Case> cases = {
      {"from:ben", P::Sender, "ben"},
      {"TO:Ben", P::Recipients, "Ben"},
      {R"(From:"Ada King")", P::Sender, "Ada King"},
      {"from:Aunt*", P::Sender, "Aunt", true},
      {R"(to:"Aunt*")", P::Recipients, "Aunt", true},
      {R"(from:"")", P::Sender, ""},
      {"from:", std::nullopt},
      {"-from:ben", std::nullopt},
      {"xfrom:ben", std::nullopt},
      {"ben", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto party = party_word(c.word);
    // ASSERT, since the lines below dereference both optionals; once they agree, a party that is
    // present guarantees a part to compare with.
    ASSERT_EQ(party.has_value(), c.part.has_value()) << c.word;
    if (!party) continue;
    EXPECT_EQ(party->part, *c.part) << c.word;
    EXPECT_EQ(party->value, c.value) << c.word;
    EXPECT_EQ(party->beginning, c.beginning) << c.word;
  }
}

TEST(SearchViewNames, ParseAndWrite) {
  using proto::FolderRef;
  struct Case {
    std::string text;
    std::optional<FolderRef> view;
  };
  // Names match exactly, letter case and spaces included. The number must fit 32 bits, so
  // 4294967295 passes and 4294967296 does not. Leading zeros and a plus sign are accepted, so
  // several texts can give the same view.
  const std::vector<Case> cases = {
      {"inbox", FolderRef::of(FolderRef::kInbox)},
      {"sent", FolderRef::of(FolderRef::kSent)},
      {"drafts", FolderRef::of(FolderRef::kDrafts)},
      {"outbox", FolderRef::of(FolderRef::kOutbox)},
      {"archive", FolderRef::of(FolderRef::kArchive)},
      {"trash", FolderRef::of(FolderRef::kTrash)},
      {"support", FolderRef::of(FolderRef::kSupport)},
      {"spam", FolderRef::of(FolderRef::kSpam)},
      {"folder:007", FolderRef::user(7)},
      {"folder:+7", FolderRef::user(7)},
      {"folder:0", FolderRef::user(0)},
      {"folder:4294967295", FolderRef::user(4294967295u)},
      {"Inbox", std::nullopt},
      {"inbox ", std::nullopt},
      {"folder:", std::nullopt},
      {"folder:+", std::nullopt},
      {"folder:-7", std::nullopt},
      {"folder:4294967296", std::nullopt},
      {"folder:7a", std::nullopt},
      {"folder: 7", std::nullopt},
      {"Folder:7", std::nullopt},
      {"label:3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_view_name(c.text), c.view) << c.text;
  // Writes each built-in view and parses it back. kUser is skipped because a user folder is
  // written with its number, as checked below. The loop ends at kSpam, so a view numbered above it
  // would not be covered.
  for (std::uint32_t n = 0; n <= FolderRef::kSpam; ++n) {
    if (n == FolderRef::kUser) continue;
    EXPECT_EQ(parse_view_name(view_name(FolderRef::of(n))), FolderRef::of(n)) << n;
  }
  EXPECT_EQ(view_name(FolderRef::user(7)), "folder:7");
  EXPECT_EQ(view_name(FolderRef::of(FolderRef::kSupport)), "support");
}

}  // namespace
}  // namespace vantrel::search
