/*
 * Runs the registered analyzers on UTF-8 text and compares their output with exact lists of tokens
 * and positions. The two tokenizer tests hand their tables to expect_tokens, which looks the
 * analyzer up by name once and runs each case through analyze. The last two tests go round that
 * helper: one checks which tokens field_analyzer gives for each field, the other converts text to
 * the engine's form and back.
 */
#include "index/analyzers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::search::index {
namespace {

struct Case {
  const char* what;
  std::string text;
  std::vector<AnalyzedToken> tokens;
};

void expect_tokens(std::string_view analyzer_name, std::string_view field,
                   const std::vector<Case>& cases) {
  // A missing analyzer ends this helper before analyze is called on it; the test that called the
  // helper goes on.
  const auto analyzer = registered_analyzer(analyzer_name);
  ASSERT_TRUE(analyzer);
  for (const auto& c : cases) {
    EXPECT_EQ(analyze(analyzer, field, c.text), c.tokens) << c.what;
  }
}

TEST(IndexAnalyzers, TextTokenizerSplitsLowersAndFolds) {
  const std::string t63(63, 'x'), t64(64, 'y');
  // Two bytes for each letter: 31 of them make 62 bytes, under the limit, and 32 make 64, over it.
  // The second would fold to only 32 letters, so dropping it shows that the length is taken before
  // folding.
  std::string e62, e64;  // "é" is two bytes
  for (int i = 0; i < 31; ++i) e62 += "\xc3\xa9";
  for (int i = 0; i < 32; ++i) e64 += "\xc3\xa9";
  // Some literals are broken after an escape because a hex escape takes in each hex digit that
  // follows: without the break, the "b" of "ber" would become part of the byte before it.
  expect_tokens(
      "vantrel_text", "body",
      {
          {"accents fold",
           "\xc3\x84rger \xc3\xbc"
           "ber Caf\xc3\xa9",
           {{"arger", 0}, {"uber", 1}, {"cafe", 2}}},
          {"sharp s and ligatures",
           "Stra\xc3\x9f"
           "e \xc5\x92uvre \xef\xac\x81le",
           {{"strasse", 0}, {"oeuvre", 1}, {"file", 2}}},
          {"ASCII case", "HELLO World mIxEd", {{"hello", 0}, {"world", 1}, {"mixed", 2}}},
          {"punctuation separates",
           "hello, world! (test) a_b",
           {{"hello", 0}, {"world", 1}, {"test", 2}, {"a", 3}, {"b", 4}}},
          {"an address splits at every non-alphanumeric character",
           "Alice.Smith+news@One.Example",
           {{"alice", 0}, {"smith", 1}, {"news", 2}, {"one", 3}, {"example", 4}}},
          {"digits are token characters",
           "v2 release 2024-05",
           {{"v2", 0}, {"release", 1}, {"2024", 2}, {"05", 3}}},
          {"Han and kana runs stay whole",
           "\xe6\x9d\xb1\xe4\xba\xac\xe3\x82\xbf\xe3\x83\xaf\xe3\x83\xbc\xe3\x80\x81"
           "2024\xe5\xb9\xb4",
           {{"\xe6\x9d\xb1\xe4\xba\xac\xe3\x82\xbf\xe3\x83\xaf\xe3\x83\xbc", 0},
            {"2024\xe5\xb9\xb4", 1}}},
          {"Cyrillic and Greek lower-case and stay",
           "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xce\xa3\xce\x9f\xce\xa6\xce\x99\xce\x91",
           {{"\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", 0},
            {"\xcf\x83\xce\xbf\xcf\x86\xce\xb9\xce\xb1", 1}}},
          {"full lower-casing, not per character (dotted capital I)",
           "\xc4\xb0stanbul",
           {{"i\xcc\x87stanbul", 0}}},
          {"63 bytes kept, 64 dropped, its position left unused",
           t63 + " " + t64 + " z",
           {{t63, 0}, {"z", 2}}},
          {"the length counts UTF-8 bytes before folding",
           e62 + " " + e64,
           {{std::string(31, 'e'), 0}}},
          {"a malformed byte separates",
           "ab\xff"
           "cd",
           {{"ab", 0}, {"cd", 1}}},
          {"nothing to index", " ... -- ", {}},
          {"empty", "", {}},
      });
}

TEST(IndexAnalyzers, AddressTokenizerKeepsTheWholeValue) {
  expect_tokens("vantrel_addr", "from_addr",
                {
                    {"whole address, lower-cased",
                     "Alice.Smith+news@One.EXAMPLE",
                     {{"alice.smith+news@one.example", 0}}},
                    {"not folded",
                     "\xc3\x84"
                     "BC@x.example",
                     {{"\xc3\xa4"
                       "bc@x.example",
                       0}}},
                    {"spaces are part of it", " a b ", {{" a b ", 0}}},
                    {"an empty value is one empty token", "", {{"", 0}}},
                });
}

TEST(IndexAnalyzers, FieldAnalyzerChoosesByField) {
  const auto analyzer = field_analyzer();
  EXPECT_EQ(analyze(analyzer, "from_addr", "A@B.example"),
            (std::vector<AnalyzedToken>{{"a@b.example", 0}}));
  // The same address as above now splits in three, so the whole value is kept for from_addr and
  // not for these fields.
  for (const char* field : {"subject", "body", "from", "to", "attachment"}) {
    EXPECT_EQ(analyze(analyzer, field, "A@B.example"),
              (std::vector<AnalyzedToken>{{"a", 0}, {"b", 1}, {"example", 2}}))
        << field;
  }
  // A name that is not registered gives a null analyzer.
  EXPECT_FALSE(registered_analyzer("standard"));
}

TEST(IndexAnalyzers, TextConversionsRoundTrip) {
  const std::string text = "plain \xc3\xa9 \xe6\x9d\xb1 \xf0\x9f\x98\x80";
  EXPECT_EQ(to_utf8(to_engine_text(text)), text);
  // The byte 0xC3 opens a two-byte character, but "(" cannot continue it: the lone byte becomes
  // U+FFFD and "(" is kept.
  EXPECT_EQ(to_utf8(to_engine_text("a\xc3(b")), "a\xef\xbf\xbd(b");
}

}  // namespace
}  // namespace vantrel::search::index
