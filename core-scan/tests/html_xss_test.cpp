// Hostile HTML: a corpus of public cross-site scripting vectors and every input of the html5lib
// tree-construction suite are sanitised; the output is parsed again by our parser and, in one
// batch, by python3-html5lib. Both must build the same tree, and that tree may hold only what
// the allow-list permits.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hostile_corpus.hpp"
#include "html5lib_dat.hpp"
#include "html_allowed_tree.hpp"
#include "vantrel/scan/html/parser.hpp"
#include "vantrel/scan/html/sanitizer.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::scan::html {
namespace {

using namespace std::string_literals;

// Sanitises hostile inputs and checks the output with two independent parsers, whose trees must
// agree and may hold only what the allow-list permits. The embedded script is the second parser's
// side: it reads a JSON array of fragments and writes an array of tree dumps in the same order. It
// joins neighbouring text nodes and sorts attributes so that its dumps can be compared as plain
// strings with those of our parser. A second test needs no Python and checks that sanitising twice
// equals sanitising once.
constexpr const char* kPythonDump = R"PY(
import json, sys
import html5lib
from xml.dom import Node

def dump(fragment):
    lines = []
    def walk(node, depth):
        pending = None
        kids = list(node.childNodes)
        merged = []
        for c in kids:
            if c.nodeType == Node.TEXT_NODE and merged and merged[-1][0] == 'text':
                merged[-1] = ('text', merged[-1][1] + c.data)
            elif c.nodeType == Node.TEXT_NODE:
                merged.append(('text', c.data))
            else:
                merged.append(('node', c))
        for kind, c in merged:
            indent = '| ' + '  ' * depth
            if kind == 'text':
                lines.append(indent + '"' + c + '"')
            elif c.nodeType == Node.COMMENT_NODE:
                lines.append(indent + '<!-- ' + c.data + ' -->')
            elif c.nodeType == Node.ELEMENT_NODE:
                prefix = {'http://www.w3.org/2000/svg': 'svg ', 'http://www.w3.org/1998/Math/MathML': 'math '}.get(c.namespaceURI, '')
                lines.append(indent + '<' + prefix + c.tagName + '>')
                for name, value in sorted(c.attributes.items()):
                    lines.append('| ' + '  ' * (depth + 1) + name + '="' + value + '"')
                walk(c, depth + 1)
    walk(fragment, 0)
    return '\n'.join(lines)

inputs = json.load(open(sys.argv[1], encoding='utf-8'))
out = [dump(html5lib.parseFragment(s, container='div', treebuilder='dom')) for s in inputs]
json.dump(out, open(sys.argv[2], 'w', encoding='utf-8'))
)PY";

bool html5lib_available() {
  const std::string cmd = std::string(VANTREL_PYTHON3) + " -c 'import html5lib' >/dev/null 2>&1";
  // The shell command returns zero only if the interpreter starts and the import succeeds; its
  // output is discarded.
  return std::system(cmd.c_str()) == 0;
}

// Our dump without the trailing newline, the form the script writes.
std::string our_dump(const std::string& html) {
  const Document doc = parse_fragment(html);
  std::string d = dump_tree(doc, doc.root());
  while (!d.empty() && d.back() == '\n') d.pop_back();
  return d;
}

TEST(HtmlHostileInput, NoVectorSurvivesEitherParser) {
  if (!html5lib_available()) {
    // A missing package fails the test in CI but only skips it elsewhere, so CI cannot pass
    // without the comparison.
    if (vantrel::testing::in_ci())
      FAIL() << "python3-html5lib is missing (scripts/install-deps installs it)";
    GTEST_SKIP() << "python3-html5lib is missing (scripts/install-deps installs it)";
  }
  std::vector<std::string> inputs = xss_corpus();
  // Taken before the suite's inputs are added; later an index below it means a vector and the rest
  // are suite inputs.
  const std::size_t corpus = inputs.size();
  // Outside CI the test goes on with the corpus alone when the suite is not there.
  if (const auto dir = vantrel::testing::find_testdata("html5lib/tree-construction")) {
    for (auto& s : html5lib_inputs(*dir)) inputs.push_back(std::move(s));
  } else if (vantrel::testing::in_ci()) {
    FAIL() << "test data missing: html5lib/tree-construction";
  }
  std::vector<std::string> outputs;
  for (const auto& in : inputs) {
    auto r = sanitize_html(in);
    ASSERT_TRUE(r.has_value());
    outputs.push_back(*r);
  }
  // The process id keeps test processes running at the same time out of each other's files.
  const auto tmp =
      std::filesystem::temp_directory_path() / ("vantrel-html5lib-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  {
    // Both streams are temporaries, closed at the end of their statements, so the files are
    // complete before the command starts.
    std::ofstream(tmp / "dump.py") << kPythonDump;
    // dump() throws on invalid UTF-8, so this also requires the sanitiser's output to be well
    // formed.
    std::ofstream(tmp / "in.json", std::ios::binary) << nlohmann::json(outputs).dump();
  }
  const std::string cmd = std::string(VANTREL_PYTHON3) + " " + (tmp / "dump.py").string() + " " +
                          (tmp / "in.json").string() + " " + (tmp / "out.json").string();
  // Has to succeed before out.json is read.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const nlohmann::json theirs =
      nlohmann::json::parse(vantrel::testing::read_file(tmp / "out.json"));
  std::filesystem::remove_all(tmp);
  // Results are matched by position, so both lists must have the same length before theirs[i] is
  // used.
  ASSERT_EQ(theirs.size(), outputs.size());
  std::size_t failures = 0;
  // Ends once twenty failures are recorded. One input can add two, a forbidden node and a
  // disagreement, so the count may reach 21.
  for (std::size_t i = 0; i < outputs.size() && failures < 20; ++i) {
    const Document doc = parse_fragment(outputs[i]);
    // Returns a description of what is not permitted, or an empty string.
    const std::string problem = testing::disallowed(doc, doc.root());
    const std::string ours = our_dump(outputs[i]);
    const std::string label =
        i < corpus ? "vector " + std::to_string(i) : "html5lib input " + std::to_string(i - corpus);
    if (!problem.empty()) {
      ++failures;
      ADD_FAILURE() << label << ": " << problem << "\ninput:  " << inputs[i]
                    << "\noutput: " << outputs[i];
    }
    // Checked even when the tree holds nothing forbidden: if two parsers read the same output
    // differently, what our parser finds says little about what another program would build.
    if (ours != theirs[i].get<std::string>()) {
      ++failures;
      ADD_FAILURE() << label << ": the parsers disagree\ninput:  " << inputs[i]
                    << "\noutput: " << outputs[i] << "\nours:\n"
                    << ours << "\nhtml5lib:\n"
                    << theirs[i].get<std::string>();
    }
  }
  std::printf("sanitised and re-parsed: %zu vectors, %zu html5lib inputs\n", corpus,
              outputs.size() - corpus);
}

TEST(HtmlHostileInput, CorpusOutputIsStable) {
  // Sanitising the output again changes nothing: the compose path depends on this fixed point.
  for (const auto& in : xss_corpus()) {
    const std::string once = sanitize_html(in).value_or("error");
    // The expected value is the first result and not the input, since the first pass is free to
    // change the input.
    EXPECT_EQ(sanitize_html(once).value_or("error"), once) << in;
  }
}

}  // namespace
}  // namespace vantrel::scan::html
