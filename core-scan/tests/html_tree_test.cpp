// Tree construction against the html5lib tree-construction suite: documents and fragments,
// dumped in the suite's notation.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "html5lib_dat.hpp"
#include "vantrel/scan/html/parser.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::scan::html {
namespace {

using testing::read_dat;
using testing::TreeCase;

// Parses every case of the html5lib tree-construction files and compares a text dump of the tree
// with the one in the file. A case without a fragment context is parsed as a document and dumped
// from the document node; the others are parsed inside the named context element and dumped from
// the root. Filtered cases are counted apart, so that passed and filtered cases together must
// equal the total.
std::string parse_and_dump(const TreeCase& c) {
  if (c.fragment.empty()) {
    const Document doc = parse_document(c.data);
    return dump_tree(doc, doc.document());
  }
  Namespace ns = Namespace::Html;
  std::string context = c.fragment;
  // The prefix names the namespace and is cut off: "svg path" becomes the element path in the SVG
  // namespace.
  if (context.starts_with("svg ")) {
    ns = Namespace::Svg;
    context = context.substr(4);
  } else if (context.starts_with("math ")) {
    ns = Namespace::MathMl;
    context = context.substr(5);
  }
  const Document doc = parse_fragment(c.data, context, ns);
  return dump_tree(doc, doc.root());
}

TEST(HtmlTree, Html5libSuite) {
  VANTREL_TESTDATA(dir, "html5lib/tree-construction");
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".dat") files.push_back(e.path());
  }
  // Fixes the order of the report, which directory iteration leaves open.
  std::sort(files.begin(), files.end());
  std::size_t total = 0, passed = 0, script_on = 0, pending = 0;
  std::vector<std::string> failures;
  for (const auto& file : files) {
    const auto cases = read_dat(vantrel::testing::read_file(file));
    // Changes to the standard that are still pending are not what browsers or we build.
    const bool pending_file = file.filename().string().starts_with("pending-spec-changes");
    std::size_t file_passed = 0, file_filtered = 0;
    for (const auto& c : cases) {
      ++total;
      if (pending_file) {
        // Counted before the script check, so a case that meets both conditions is counted once.
        ++pending;
        ++file_filtered;
        continue;
      }
      if (c.script_on) {  // we parse with scripting off
        ++script_on;
        ++file_filtered;
        continue;
      }
      const std::string got = parse_and_dump(c);
      if (got + "" == c.document || (got.empty() && c.document.empty())) {
        ++file_passed;
      } else {
        // Only newlines at the end are removed before the second comparison; a difference inside
        // the tree still fails.
        std::string trimmed = got;
        while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
        if (trimmed == c.document) {
          ++file_passed;
        } else if (failures.size() < 40) {
          failures.push_back(file.filename().string() +
                             (c.fragment.empty() ? "" : " [fragment " + c.fragment + "]") +
                             "\n#data\n" + c.data + "\n#expected\n" + c.document + "\n#got\n" +
                             trimmed);
        }
      }
    }
    std::printf("%-45s %4zu cases, %4zu filtered, %4zu pass\n", file.filename().c_str(),
                cases.size(), file_filtered, file_passed);
    passed += file_passed;
  }
  std::printf(
      "html5lib tree construction: %zu cases, %zu #script-on and %zu pending-spec-changes filtered, %zu pass\n",
      total, script_on, pending, passed);
  for (const auto& f : failures) ADD_FAILURE() << f;
  // Also catches mismatches past the forty that are written out.
  EXPECT_EQ(passed + script_on + pending, total);
}

}  // namespace
}  // namespace vantrel::scan::html
