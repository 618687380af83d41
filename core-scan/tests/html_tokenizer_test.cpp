// The tokenizer against the html5lib tokenizer suite, plus the behaviour the tree builder and
// the sanitiser rely on (source ranges, duplicate attributes, standalone switching).

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vantrel/scan/html/tokenizer.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::scan::html {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// Collects tokens in the suite's form.
struct JsonSink final : TokenSink {
  json out = json::array();
  std::vector<Token> tokens;
  // Stays false in the suite run, where CDATA cases begin directly in the CDATA section state.
  bool cdata = false;
  bool cdata_allowed() const override { return cdata; }
  void on_token(Token& t) override {
    tokens.push_back(t);
    switch (t.kind) {
      case TokenKind::Doctype:
        // An absent name or identifier becomes null, which differs from an empty string. The last
        // item is true for a correct doctype, hence the negated flag: <!DOCTYPE html> gives
        // "DOCTYPE", "html", null, null, true.
        out.push_back(
            json::array({"DOCTYPE", t.has_name ? json(t.name) : json(nullptr),
                         t.has_public_id ? json(t.public_id) : json(nullptr),
                         t.has_system_id ? json(t.system_id) : json(nullptr), !t.force_quirks}));
        break;
      case TokenKind::StartTag: {
        json attrs = json::object();
        // A JSON object compares by key, so the order of attributes in the tag is not checked by
        // the suite run.
        for (const auto& a : t.attributes) attrs[a.name] = a.value;
        json tok = json::array({"StartTag", t.name, attrs});
        // The fourth item exists only for a self-closing tag; adding false otherwise would make
        // the arrays differ in length and fail the comparison.
        if (t.self_closing) tok.push_back(true);
        out.push_back(tok);
        break;
      }
      case TokenKind::EndTag:
        out.push_back(json::array({"EndTag", t.name}));
        break;
      case TokenKind::Comment:
        out.push_back(json::array({"Comment", t.data}));
        break;
      case TokenKind::Characters:
        out.push_back(json::array({"Character", t.data}));
        break;
      // Adds nothing, because the suite's expected lists have no entry for the end of input.
      case TokenKind::EndOfFile:
        break;
    }
  }
};

// The suite writes lone surrogates as "\uXXXX" inside its strings when doubleEscaped is set; they
// become their generalised UTF-8 form, which the tokenizer passes through like any other byte.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Asks for five more characters after the backslash, so that the four hex digits are there
    // before they are read.
    if (s[i] == '\\' && i + 5 < s.size() + 0 && s[i + 1] == 'u') {
      const auto cp = static_cast<char32_t>(std::stoul(s.substr(i + 2, 4), nullptr, 16));
      append_utf8(out, cp);
      // With the loop's own step this skips all six characters of the escape.
      i += 5;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Walks arrays and objects recursively, and unescapes object keys too, since attribute names are
// keys in the expected tokens. Numbers, booleans and null come back unchanged.
json unescape_all(const json& j) {
  if (j.is_string()) return unescape(j.get<std::string>());
  if (j.is_array()) {
    json a = json::array();
    for (const auto& e : j) a.push_back(unescape_all(e));
    return a;
  }
  if (j.is_object()) {
    json o = json::object();
    for (auto it = j.begin(); it != j.end(); ++it) o[unescape(it.key())] = unescape_all(it.value());
    return o;
  }
  return j;
}

// Joins neighbouring character tokens, so "a" followed by "b" equals a single "ab". It is applied
// to both the expected and the actual list, because where the tokenizer splits a run of text is
// not what the suite checks.
json merge_characters(const json& tokens) {
  json out = json::array();
  for (const auto& t : tokens) {
    if (t[0] == "Character" && !out.empty() && out.back()[0] == "Character") {
      out.back()[1] = out.back()[1].get<std::string>() + t[1].get<std::string>();
    } else {
      out.push_back(t);
    }
  }
  return out;
}

TokenizerState state_named(const std::string& name) {
  static const std::map<std::string, TokenizerState> states = {
      {"Data state", TokenizerState::Data},
      {"PLAINTEXT state", TokenizerState::Plaintext},
      {"RCDATA state", TokenizerState::Rcdata},
      {"RAWTEXT state", TokenizerState::Rawtext},
      {"Script data state", TokenizerState::ScriptData},
      {"CDATA section state", TokenizerState::CdataSection}};
  // An unknown name throws instead of falling back to a default, so a case cannot quietly run in
  // the wrong state.
  return states.at(name);
}

TEST(HtmlTokenizer, Html5libSuite) {
  VANTREL_TESTDATA(dir, "html5lib/tokenizer");
  // Cases are the suite's test objects; each runs once per listed initial state.
  std::size_t cases = 0, filtered_cases = 0, total = 0, passed = 0, filtered = 0;
  std::vector<std::string> failures;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".test") files.push_back(e.path());
  }
  // Directory iteration has no fixed order; sorting keeps the printed table and the list of
  // failures the same between runs.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const json suite = json::parse(testing::read_file(file));
    const bool skip_file = file.filename() == "xmlViolation.test";  // non-standard XML coercion
    std::size_t file_total = 0, file_passed = 0;
    // One file keeps its cases under another key; a file with neither key counts as empty.
    const json tests =
        suite.contains("tests") ? suite["tests"] : suite.value("xmlViolationTests", json::array());
    for (const auto& test : tests) {
      ++cases;
      if (skip_file) ++filtered_cases;
      const bool double_escaped = test.value("doubleEscaped", false);
      // Without the flag, a backslash followed by u is literal text of the case and must stay as
      // it is.
      const std::string input = double_escaped ? unescape(test["input"].get<std::string>())
                                               : test["input"].get<std::string>();
      const json expected =
          merge_characters(double_escaped ? unescape_all(test["output"]) : test["output"]);
      // A case that lists no states runs once, from the data state.
      const json states =
          test.contains("initialStates") ? test["initialStates"] : json::array({"Data state"});
      for (const auto& state : states) {
        ++file_total;
        if (skip_file) {
          // Skipped runs are still part of the file's total, so they need their own count for the
          // final sum to balance.
          ++filtered;
          continue;
        }
        // A new tokenizer and sink for each state, so nothing carries over from the run before.
        Tokenizer tokenizer(input);
        tokenizer.set_state(state_named(state.get<std::string>()));
        // In RCDATA, RAWTEXT and script data an end tag counts only if it matches the last start
        // tag. As these runs begin in the middle of such text, the name has to be supplied.
        if (test.contains("lastStartTag"))
          tokenizer.set_last_start_tag(test["lastStartTag"].get<std::string>());
        JsonSink sink;
        tokenizer.run(sink);
        const json got = merge_characters(sink.out);
        if (got == expected) {
          ++file_passed;
        } else if (failures.size() < 20) {
          failures.push_back(file.filename().string() + ": " + test.value("description", "") +
                             " [" + state.get<std::string>() + "]\n  input: " + json(input).dump() +
                             "\n  expected: " + expected.dump() + "\n  got:      " + got.dump());
        }
      }
    }
    std::printf("%-28s %5zu cases, %5zu runs, %5zu pass%s\n", file.filename().c_str(), tests.size(),
                file_total, file_passed, skip_file ? " (filtered)" : "");
    total += file_total;
    passed += file_passed;
  }
  std::printf(
      "html5lib tokenizer: %zu cases (%zu filtered), %zu runs in their initial states, "
      "%zu filtered, %zu pass\n",
      cases, filtered_cases, total, filtered, passed);
  for (const auto& f : failures) ADD_FAILURE() << f;
  // Holds the test to account for mismatches beyond the twenty that are described: each one leaves
  // the sum short.
  EXPECT_EQ(passed + filtered, total);
}

// Keeps a copy of each token, so that tests can look at them after the run.
struct RangeSink final : TokenSink {
  std::vector<Token> tokens;
  void on_token(Token& t) override { tokens.push_back(t); }
};

TEST(HtmlTokenizer, TokensKeepTheirSourceRange) {
  const std::string input = "ab&amp;<p class=x>t<!--c--></p>";
  Tokenizer tokenizer(input);
  RangeSink sink;
  tokenizer.run(sink);
  // Text, start tag, text, comment, end tag and end of input; the indexing below depends on there
  // being six.
  ASSERT_EQ(sink.tokens.size(), 6u);
  // The range is a half-open pair of byte offsets into the input.
  const auto text = [&](std::size_t i) {
    return input.substr(sink.tokens[i].begin, sink.tokens[i].end - sink.tokens[i].begin);
  };
  EXPECT_EQ(text(0), "ab&amp;");
  // The range covers the seven bytes as written, while the data holds the three decoded ones, so a
  // token's length cannot be worked out from its data.
  EXPECT_EQ(sink.tokens[0].data, "ab&");
  EXPECT_EQ(text(1), "<p class=x>");
  EXPECT_EQ(text(2), "t");
  EXPECT_EQ(text(3), "<!--c-->");
  EXPECT_EQ(text(4), "</p>");
  EXPECT_EQ(sink.tokens[5].kind, TokenKind::EndOfFile);
}

TEST(HtmlTokenizer, RangesStayInOrderAroundReferences) {
  // Found by fuzzing: a bare "&" before a tag once ended its character run past the tag's start;
  // a reference name cut by NUL once read past the end of the name table.
  for (const std::string& input :
       {"\x8c&<?"s, "&<b>"s, "a&#<p>"s, "&#x<p>"s, "x&gt\0y"s, "&notin\0"s}) {
    Tokenizer tokenizer(input);
    RangeSink sink;
    tokenizer.run(sink);
    // End of the previous token. Each token must begin at or after it, and the last must end at
    // the end of the input: "&<b>" gives 0 to 1 for the text and 1 to 4 for the tag.
    std::size_t last = 0;
    for (const auto& t : sink.tokens) {
      EXPECT_LE(last, t.begin) << input;
      EXPECT_LE(t.begin, t.end) << input;
      last = t.end;
    }
    EXPECT_EQ(last, input.size()) << input;
  }
  const std::string nul = "x&gt\0y"s;
  Tokenizer tokenizer(nul);
  RangeSink sink;
  tokenizer.run(sink);
  // &gt is decoded without its semicolon, and the NUL stays in the data: six bytes of source
  // become four.
  EXPECT_EQ(sink.tokens[0].data, "x>\0y"s);
}

TEST(HtmlTokenizer, DuplicateAttributesKeepTheFirst) {
  // Both the short list and the hashed list of a tag with many attributes.
  for (const std::size_t count : {3u, 40u, 20000u}) {
    std::string input = "<x";
    for (std::size_t i = 0; i < count; ++i)
      input += " a" + std::to_string(i) + "=" + std::to_string(i);
    // The repeats come last and in reverse order. With a count of 3 the tag has five attributes
    // written, a0, a1, a2, a1, a0, of which the first three remain.
    input += " a1=dup a0=dup>";
    Tokenizer tokenizer(input);
    RangeSink sink;
    tokenizer.run(sink);
    ASSERT_EQ(sink.tokens[0].attributes.size(), count);
    EXPECT_EQ(*sink.tokens[0].attribute("a0"), "0");
    EXPECT_EQ(*sink.tokens[0].attribute("a1"), "1");
  }
}

TEST(HtmlTokenizer, StandaloneModeSwitchesAfterRawTextElements) {
  struct Case {
    std::string input;
    std::string text;  // the character data after the start tag
  };
  // title and textarea decode references but treat tags as text; style does neither. In the script
  // row the inner </script> closes the script opened inside the comment, so only the last one ends
  // the element.
  const Case cases[] = {
      {"<title>a<b>&amp;</title>", "a<b>&"},
      {"<textarea><i>x</textarea>", "<i>x"},
      {"<style><b>&amp;</style>", "<b>&amp;"},
      {"<xmp><a></xmp>", "<a>"},
      {"<script><!--<script>x</script>--></script>", "<!--<script>x</script>-->"},
      {"<plaintext></plaintext>", "</plaintext>"},
      {"<noscript><b>", ""},  // scripting off: noscript content is markup
  };
  for (const auto& c : cases) {
    Tokenizer tokenizer(c.input);
    // No tree builder is attached here to change the state after a start tag, so the tokenizer has
    // to do it by itself.
    tokenizer.set_standalone(true);
    RangeSink sink;
    tokenizer.run(sink);
    ASSERT_GE(sink.tokens.size(), 2u) << c.input;
    // An empty text marks the row where the second token must be another start tag, not empty
    // character data.
    if (c.text.empty()) {
      EXPECT_EQ(sink.tokens[1].kind, TokenKind::StartTag) << c.input;
    } else {
      EXPECT_EQ(sink.tokens[1].kind, TokenKind::Characters) << c.input;
      EXPECT_EQ(sink.tokens[1].data, c.text) << c.input;
    }
  }
}

TEST(HtmlTokenizer, NamedReferenceTable) {
  EXPECT_EQ(named_reference_count(), 2231u);
  EXPECT_EQ(named_reference("amp;"), "&");
  // Names are looked up with their semicolon as part of them; amp is found both ways.
  EXPECT_EQ(named_reference("amp"), "&");
  // One name can stand for two code points, here U+2AA2 and U+0338, five bytes in all.
  EXPECT_EQ(named_reference("NotNestedGreaterGreater;"), "\xE2\xAA\xA2\xCC\xB8");
  // An unknown name gives an empty result, not an error.
  EXPECT_EQ(named_reference("bogus;"), "");
}

TEST(HtmlTokenizer, RepairsBrokenUtf8LikeTheDecoder) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // E2 82 is a proper beginning cut short, so both bytes share one replacement. After ED the byte
  // A0 is not permitted, so the sequence breaks at once and each of its three bytes is replaced
  // alone; F4 90 80 80 gives four in the same way.
  const Case cases[] = {
      {"a\xC3\xA9", "a\xC3\xA9"},
      {"\xFF", r},
      {"\xE2\x82", r},              // truncated: one maximal subpart
      {"\xED\xA0\x80", r + r + r},  // a surrogate: three
      {"\xF0\x9F\x98", r},
      {"\xC0\xAF", r + r},                         // overlong
      {"x\xF4\x90\x80\x80", "x" + r + r + r + r},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(to_valid_utf8(c.in), c.out);
}

}  // namespace
}  // namespace vantrel::scan::html
