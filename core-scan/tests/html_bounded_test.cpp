// Work stays linear for hostile shapes: deep nesting, formatting elements, huge attribute lists,
// unclosed paragraphs, nested tables. The slow suite runs each at the 10 MiB bound, one test a
// shape, each under a ctest time-out of 120 s; the unit suite checks the depth bound on smaller
// inputs (it also runs under the sanitizers).

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <string>

#include "vantrel/scan/html/parser.hpp"
#include "vantrel/scan/html/sanitizer.hpp"

namespace vantrel::scan::html {
namespace {

struct Shape {
  const char* name;
  std::function<std::string(std::size_t)> make;  // an input of about the given size
};

std::string repeat(std::string_view unit, std::size_t size) {
  std::string s;
  s.reserve(size + unit.size());
  while (s.size() + unit.size() <= size) s.append(unit);
  return s;
}

const Shape kShapes[] = {
    {"nested div", [](std::size_t n) { return repeat("<div>", n); }},
    {"nested blockquote", [](std::size_t n) { return repeat("<blockquote>", n); }},
    {"nested ul", [](std::size_t n) { return repeat("<ul>", n); }},
    {"nested b", [](std::size_t n) { return repeat("<b>", n); }},
    {"nested i", [](std::size_t n) { return repeat("<i>", n); }},
    {"div b id x",
     [](std::size_t n) {
       std::string s;
       for (std::size_t i = 0; s.size() < n - 40; ++i)
         s += "<div><b id=" + std::to_string(i) + ">x</div>";
       return s;
     }},
    {"200,000 attributes",
     [](std::size_t n) {
       std::string tag = "<b";
       for (std::size_t i = 0; i < 200000; ++i)
         tag += " a" + std::to_string(i) + "=" + std::to_string(i);
       tag += ">x";
       return repeat(tag, std::max(n, tag.size()));
     }},
    {"body attributes merged twice",
     [](std::size_t n) {
       std::string tag = "<body";
       for (std::size_t i = 0; tag.size() < n / 2 - 16; ++i)
         tag += " a" + std::to_string(i) + "=" + std::to_string(i);
       tag += ">";
       return "<body>" + tag + tag;
     }},
    {"adoption under many markers",
     [](std::size_t n) {
       std::string s;
       for (int i = 0; i < 250; ++i) s += "<applet><b>";
       const std::string block = "<b>" + repeat("<x>", 600) + "<div></b>";
       return s + repeat(block, n - s.size());
     }},
    {"a million unclosed p", [](std::size_t n) { return repeat("<p>x", n); }},
    {"nested tables", [](std::size_t n) { return repeat("<table><tr><td>", n); }},
};

void check(const Shape& shape, std::size_t size, bool print) {
  const std::string input = shape.make(size);
  ASSERT_LE(input.size(), kMaxHtmlBytes) << shape.name;
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t nodes = 0;
  {
    const Document doc = parse_fragment(input);
    nodes = doc.size();
    EXPECT_LE(doc.max_depth(), 512u) << shape.name;
  }
  {
    // A whole document too: html and body attributes are merged only there.
    const Document doc = parse_document(input);
    EXPECT_LE(doc.max_depth(), 513u) << shape.name;  // the html element sits below the document
  }
  const auto t1 = std::chrono::steady_clock::now();
  const auto out = sanitize_html(input);
  const auto t2 = std::chrono::steady_clock::now();
  ASSERT_TRUE(out.has_value()) << shape.name;
  if (print) {
    using ms = std::chrono::milliseconds;
    std::printf(
        "%-29s %9zu bytes: fragment and document %6lld ms (%zu nodes), sanitise %6lld ms, output %zu bytes\n",
        shape.name, input.size(),
        static_cast<long long>(std::chrono::duration_cast<ms>(t1 - t0).count()), nodes,
        static_cast<long long>(std::chrono::duration_cast<ms>(t2 - t1).count()), out->size());
  }
}

// One case a shape, so that ctest spreads the shapes over its jobs instead of one test holding a
// job for all of them.
class HtmlBoundedWorkSlow : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HtmlBoundedWorkSlow, TenMebibytes) { check(kShapes[GetParam()], kMaxHtmlBytes, true); }

INSTANTIATE_TEST_SUITE_P(EachShape, HtmlBoundedWorkSlow,
                         ::testing::Range<std::size_t>(0, std::size(kShapes)),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name = kShapes[info.param].name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

TEST(HtmlBoundedWork, DepthBoundOnSmallerInputs) {
  for (const auto& shape : kShapes) check(shape, 256 * 1024, false);
}

TEST(HtmlBoundedWork, LimitsAreThoseAsked) {
  // A stack of 4 (the root included) and a formatting list of 2: the fourth and fifth div become
  // siblings of the third; u pushes b out of the list, so only u is reconstructed for "y".
  const ParseLimits limits{4, 2};
  const Document deep =
      parse_fragment("<div><div><div><div><div>x", "div", Namespace::Html, limits);
  EXPECT_EQ(dump_tree(deep, deep.root()),
            "| <div>\n|   <div>\n|     <div>\n|     <div>\n|     <div>\n|       \"x\"\n");
  const Document fmt = parse_fragment("<b><i><u></p>y", "div", Namespace::Html, limits);
  EXPECT_EQ(dump_tree(fmt, fmt.root()),
            "| <b>\n|   <i>\n|     <u>\n|     <p>\n|     <u>\n|       \"y\"\n");
}

}  // namespace
}  // namespace vantrel::scan::html
