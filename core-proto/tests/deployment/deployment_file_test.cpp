/*
 * Exercises the stage that reads a deployment text into a raw struct and checks its shape: known
 * keys, value types, enum words and required keys. Meaning is left for later, so version 2 and a
 * request budget of 0 both read here although parse_deployment refuses them. The remaining tests
 * cover the nesting scan that guards the TOML parser, with texts on both sides of its bound of 64
 * levels.
 */
#include "vantrel/proto/deployment/deployment_file.hpp"

#include <gtest/gtest.h>

#include "deployment/deployment_test_support.hpp"

namespace vantrel::config {
namespace {

// Holds just the required keys and opens no table, so a case can append more root keys before its
// first header. A case that needs another version, name or mode has to spell out its whole text,
// because a repeated key is refused.
const std::string kMinimal = "version = 1\nname = \"x\"\nmode = \"federated\"\n";

TEST(DeploymentFile, MinimalTextTakesTheDefaults) {
  auto raw = read_raw_file(kMinimal);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->version, 1u);
  EXPECT_EQ(raw->name, "x");
  EXPECT_EQ(raw->mode, Mode::Federated);
  EXPECT_FALSE(raw->insecure_local_transport);
  EXPECT_FALSE(raw->allow_software_org_keys);
  EXPECT_FALSE(raw->endpoints.directory);
  EXPECT_TRUE(raw->endpoints.relays.empty());
  EXPECT_FALSE(raw->endpoints.discovery);
  EXPECT_FALSE(raw->federation.enabled);
  EXPECT_TRUE(raw->trust.org_keys.empty());
  EXPECT_FALSE(raw->trust.kt_keys);
  EXPECT_TRUE(raw->environment.kt_anchors.empty());
  // An absent table reads as no value, whereas an absent list above reads as empty. Later code can
  // thus tell a missing [portal] from one with nothing in it.
  EXPECT_FALSE(raw->support);
  EXPECT_FALSE(raw->portal);
  EXPECT_FALSE(raw->updates);
  EXPECT_FALSE(raw->operations);
  EXPECT_FALSE(raw->contacts);
}

TEST(DeploymentFile, EveryTableFormAndOptionalKey) {
  // Uses the three ways TOML has to write a table: dotted keys, an inline table and a header. The
  // dotted keys must stand before [portal], since after a header they would belong to that table.
  const std::string text =
      kMinimal +
      "insecure_local_transport = true\n"
      "endpoints.directory = 'https://d.test'\n"
      "endpoints.discovery = { any = [1, 2.5, { deep = true }] }\n"
      "trust = { discovery_measurements = 1979-05-27, kt_keys = \"\"\"k\"\"\" }\n"
      "[portal]\n"
      "[updates]\n"
      "[support]\nuser_id = 'a'\n"
      "[environment]\nkt_anchors = []\n"
      "[federation]\nenabled = true\nallowed_hosts = ['h']\n";
  auto raw = read_raw_file(text);
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->insecure_local_transport);
  EXPECT_EQ(raw->endpoints.directory, "https://d.test");
  // The contents of discovery and discovery_measurements are not judged at this stage. A mixed
  // array and a bare date both pass, and what is checked is that the value is present.
  EXPECT_TRUE(raw->endpoints.discovery);
  EXPECT_TRUE(raw->trust.discovery_measurements);
  EXPECT_EQ(raw->trust.kt_keys, "k");
  // A bare header is enough to make a table present, and its fields then take their defaults.
  ASSERT_TRUE(raw->portal);
  EXPECT_FALSE(raw->portal->url);
  EXPECT_EQ(raw->portal->checkout, CheckoutMode::Portal);
  ASSERT_TRUE(raw->updates);
  EXPECT_EQ(raw->updates->mode, UpdateMode::User);
  ASSERT_TRUE(raw->support);
  EXPECT_EQ(raw->support->user_id, "a");
  // The raw form keeps a missing budget empty. The default of 1000 is filled in by
  // parse_deployment.
  EXPECT_FALSE(raw->support->requests_per_day);
  EXPECT_TRUE(raw->federation.enabled);
  EXPECT_EQ(raw->federation.allowed_hosts, std::vector<std::string>{"h"});
}

TEST(DeploymentFile, ValuesThatRead) {
  // Hex digits and underscores are ordinary TOML integer forms. 4_294_967_295 is 2^32 - 1, the
  // largest version that fits in 32 bits; the next number up is among the refused texts below.
  const struct {
    std::string text;
  } cases[] = {
      {"version = 2\nname = 'x'\nmode = 'sovereign'\n"},
      {"version = 0x1\nname = 'x'\nmode = 'sovereign'\n"},
      {"version = 4_294_967_295\nname = 'x'\nmode = 'sovereign'\n"},
      {kMinimal + "[support]\nuser_id = 'a'\nrequests_per_day = 0\n"},
      {kMinimal + "[updates]\nmode = 'off'\n"},
      {kMinimal + "[portal]\ncheckout = 'embedded'\n"},
      {kMinimal + "[operations]\ntenant = 't'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(read_raw_file(c.text));
  }
}

TEST(DeploymentFile, TextsThatDoNotRead) {
  // Enum words must match exactly, so 'Federated' and ' federated' are refused with no case
  // folding or trimming. Numbers are not converted either: 1.0 and '1' are not a version, and
  // 4294967296 is one past the 32-bit range. Unknown keys are refused inside tables as well as at
  // the root, so a misspelling such as presense is reported and not silently ignored. The same
  // holds for a key that is valid in another table, such as checkout under [updates].
  const std::string cases[] = {
      "",
      "version = 1\nname = 'x'\n",
      "version = 1\nname = 'x'\nmode = 'public'\n",
      "version = 1\nname = 'x'\nmode = 'Federated'\n",
      "version = 1\nname = 'x'\nmode = ' federated'\n",
      "version = 1\nname = 'x'\nmode = 1\n",
      "version = -1\nname = 'x'\nmode = 'federated'\n",
      "version = 4294967296\nname = 'x'\nmode = 'federated'\n",
      "version = 1.0\nname = 'x'\nmode = 'federated'\n",
      "version = '1'\nname = 'x'\nmode = 'federated'\n",
      "version = 1\nname = 5\nmode = 'federated'\n",
      "version = 1\nVersion = 1\nname = 'x'\nmode = 'federated'\n",
      kMinimal + "insecure_local_transport = 'true'\n",
      kMinimal + "directory = 'https://d.test'\n",
      kMinimal + "[endpoints]\npresense = 'wss://p.test'\n",
      kMinimal + "[endpoints]\nportal = 'https://p.test'\n",
      kMinimal + "[updates]\ncheckout = 'portal'\n",
      kMinimal + "[updates]\nmode = 'manual'\n",
      kMinimal + "[endpoints]\nrelays = 'https://r.test'\n",
      kMinimal + "[endpoints]\nrelays = ['https://r.test', 1]\n",
      kMinimal + "[trust]\nkt_keys = ['k']\n",
      kMinimal + "[trust]\norg_keys = 'k'\n",
      kMinimal + "[support]\nrequests_per_day = 1\n",
      kMinimal + "[operations]\nclient_id = 'c'\n",
      kMinimal + "portal = 1979-05-27T07:32:00Z\n",
      kMinimal + "endpoints = 'x'\n",
      kMinimal + "[[portal]]\n",
      kMinimal + "[endpoints]\ndirectory = 'a'\ndirectory = 'b'\n",
      kMinimal + "name = 'y'\n",
      kMinimal + "[endpoints]\n[endpoints]\n",
      kMinimal + "[support]\nuser_id = 'a'\nrequests_per_day = 1.0\n",
      kMinimal + "[portal]\ncheckout = { embedded = {} }\n",
      "version = 1\nname = 'x'\nmode = 'federated'\nthis is not toml\n",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_raw_file(text));
  }
}

TEST(DeploymentFile, DeepDottedKeysAreRefusedNotRecursedInto) {
  // Each dotted part opens one more table, so a recursive reader would go 32,000 levels down on
  // this single line. At two bytes a part the whole text is about 64,000 bytes, which means the
  // size limit of 65,536 would not stop it.
  std::string deep = kMinimal + "[endpoints]\ndiscovery.";
  for (int i = 0; i < 32000; ++i) deep += "a.";
  deep += "b = 1\n";
  EXPECT_FALSE(read_raw_file(deep));
  // The same depth written as a table header, which is a separate path through the grammar.
  std::string header = kMinimal + "[trust.discovery_measurements";
  for (int i = 0; i < 32000; ++i) header += ".a";
  EXPECT_FALSE(read_raw_file(header + "]\n"));
  // Dots inside strings and comments do not count; a few dotted levels read.
  std::string dotted_text = kMinimal + "# " + std::string(200, '.') +
                            "\n[endpoints]\ndirectory = \"" + std::string(200, '.') +
                            "\"\ndiscovery.a.b.c = \'\'\'" + std::string(100, '.') + "\'\'\'\n";
  auto raw = read_raw_file(dotted_text);
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->endpoints.discovery);
  EXPECT_EQ(raw->endpoints.directory, std::string(200, '.'));
}

// The last part of a key has no dot, so chain("a.", 63) + "a" is a key of 64 parts.
std::string chain(std::string_view part, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += part;
  return out;
}

// The nesting scan against texts whose strings, comments and containers could hide depth from a
// scan that lexes TOML loosely. Every refused text is refused before the parser sees it.
TEST(DeploymentFile, NestingGuardFollowsTomlLexing) {
  const std::size_t deep = 30000;
  const std::string dots = chain("a.", deep);
  struct Case {
    std::string what;
    std::string text;
    // The answer the scan must give: true lets the text through to the parser.
    bool within;
  };
  // A multi-line string may end in four or five quotes, the extra ones being part of the string. A
  // scan that closed at the first three would take the next quote as the start of a new string and
  // skip the dots after it. Escaped quotes and quotes in comments can mislead it the same way. At
  // the bound, x with 63 arrays counts 1 + 63 = 64. A header of 41 parts and a key of 25 under it
  // add up to 66 and are refused. An array-of-tables header costs one level more than a plain one,
  // so it stops at 63 parts.
  const Case cases[] = {
      {"literal string closed by four quotes", testing::deep_after_four_quotes(deep), false},
      {"literal string closed by five quotes",
       "endpoints.discovery = { s = '''x''''', " + dots + "b = 1 }\n", false},
      {"basic string closed by four quotes",
       "endpoints.discovery = { s = \"\"\"x\"\"\"\", " + dots + "b = 1 }\n", false},
      {"basic string closed by five quotes",
       "endpoints.discovery = { s = \"\"\"x\"\"\"\"\", " + dots + "b = 1 }\n", false},
      {"escaped quote in a basic string",
       "endpoints.discovery = { s = \"x\\\"\", " + dots + "b = 1 }\n", false},
      {"escaped quote before the close of a multi-line basic string",
       "endpoints.discovery = { s = \"\"\"x\\\"\"\"\", " + dots + "b = 1 }\n", false},
      {"escaped backslash before a closing quote",
       "endpoints.discovery = { s = \"x\\\\\", " + dots + "b = 1 }\n", false},
      {"quote in a comment", "# it's '''\n" + dots + "b = 1\n", false},
      {"double quote in a comment", "# \"\n" + dots + "b = 1\n", false},
      {"multi-line string spanning lines, then a deep key",
       "s = '''\n.\n'''\n" + chain("a.", 64) + "b = 1\n", false},
      {"nesting spread over many lines", testing::deep_over_lines(120), false},
      {"nested arrays over lines", "x = " + chain("[\n", 100) + chain("]", 100) + "\n", false},
      {"nested inline tables", "x = " + chain("{ a = ", 100) + "1" + chain("}", 100) + "\n", false},
      {"deep header", "[" + chain("a.", 64) + "a]\n", false},
      {"deep array-of-tables header", "[[" + chain("a.", 63) + "a]]\n", false},
      {"key under a header adds to its depth",
       "[" + chain("a.", 40) + "a]\n" + chain("b.", 24) + "b = 1\n", false},
      // At the bound, and what never counts.
      {"key of 64 parts", chain("a.", 63) + "a = 1\n", true},
      {"header of 64 parts", "[" + chain("a.", 63) + "a]\n", true},
      {"array-of-tables header of 63 parts", "[[" + chain("a.", 62) + "a]]\n", true},
      {"values nested to 64", "x = " + chain("[", 63) + chain("]", 63) + "\n", true},
      {"depth is reset after a closed container",
       chain("x = " + chain("[", 40) + chain("]", 40) + "\n", 10), true},
      {"dots in comments", "# " + chain(".", 200) + "\n", true},
      {"dots in strings",
       "s = '" + chain(".", 200) + "'\nt = \"\"\"\n" + chain(".", 200) + "\"\"\"\nu = '''" +
           chain(".", 200) + "'''''\n",
       true},
      {"dots in a quoted key", "\"" + chain("a.", 200) + "\" = 1\n", true},
      {"dots in numbers and dates", chain("f = [1.5, 2.5e3, 1979-05-27T07:32:00.999Z]\n", 100),
       true},
      {"many shallow tables", chain("[t]\nk.l = { m = [1, { n = 2 }] }\n", 300), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(toml_nesting_within_bound(c.text), c.within);
    // Rows within the bound go to the scan alone, because some of them are not valid documents:
    // one sets x ten times, another opens [t] 300 times.
    if (!c.within) {
      EXPECT_FALSE(read_raw_file(kMinimal + c.text));
    }
  }
}

// What the scan lets through the parser reads: a value nested to the bound is kept as present.
TEST(DeploymentFile, NestingAtTheBoundReads) {
  // Two key parts, 61 inline tables with one key each and one array make 2 + 61 + 1 = 64 levels,
  // exactly the bound.
  std::string text =
      kMinimal + "endpoints.discovery = " + chain("{ a = ", 61) + "[1]" + chain("}", 61) + "\n";
  ASSERT_TRUE(toml_nesting_within_bound(text));
  auto raw = read_raw_file(text);
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->endpoints.discovery);
}

}  // namespace
}  // namespace vantrel::config
