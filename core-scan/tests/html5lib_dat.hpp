/*
 * Splits a whole .dat text into cases by searching for the marker lines, without looking at what
 * the sections mean. Each case is first cut out as one body, then its sections are found inside
 * that body, so a section missing from one case is never taken from the next.
 */
#pragma once
// Reads the html5lib tree-construction files: "#data", "#errors", "#document-fragment",
// "#script-on" and "#document" sections, one case per "#data".

#include <string>
#include <vector>

namespace vantrel::scan::html::testing {

struct TreeCase {
  std::string data;
  std::string fragment;  // context, empty for a document
  std::string document;  // the expected dump
  bool script_on = false;
};

inline std::vector<TreeCase> read_dat(const std::string& text) {
  std::vector<TreeCase> cases;
  // Except at the very start of the text, pos is the newline before "#data".
  std::size_t pos = text.starts_with("#data\n") ? 0 : text.find("\n#data\n");
  while (pos != std::string::npos) {
    const std::size_t begin = text.find("#data\n", pos) + 6;
    std::size_t next = text.find("\n\n#data\n", begin);
    const std::string body =
        text.substr(begin, next == std::string::npos ? std::string::npos : next + 1 - begin);
    TreeCase c;
    const std::size_t errors = body.find("\n#errors\n");
    // Without an "#errors" line the data stays empty.
    c.data = body.substr(0, errors == std::string::npos ? 0 : errors);
    if (const auto f = body.find("\n#document-fragment\n"); f != std::string::npos) {
      // 20 is the length of "\n#document-fragment\n".
      const std::size_t s = f + 20;
      c.fragment = body.substr(s, body.find('\n', s) - s);
    }
    c.script_on = body.find("\n#script-on\n") != std::string::npos;
    if (const auto d = body.find("\n#document\n"); d != std::string::npos)
      c.document = body.substr(d + 11);
    while (!c.document.empty() && c.document.back() == '\n') c.document.pop_back();
    cases.push_back(std::move(c));
    pos = next == std::string::npos ? std::string::npos : next + 1;
  }
  return cases;
}

}  // namespace vantrel::scan::html::testing
