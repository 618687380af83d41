#pragma once
// A PDF written with libqpdf for the disarming tests and the fuzz seeds: seven pages of text and
// one of each kind of active content. Its source is C++17 (see core-scan's pdf_rewrite.hpp).

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::scan::test_pdf {

// Seven pages of text, one of each kind of active content, arrays nested 100 deep and a tree of
// Parent and Kids references with cycles.
std::vector<std::uint8_t> hostile_pdf();
// One page of text after 48 levels of empty /Pages nodes. With `shared`, each level names the
// next one twice: a reader that walks every path goes through 2^48 of them before the page.
std::vector<std::uint8_t> page_tree_pdf(bool shared);
// `depth` arrays nested in each other around the number 1.
std::string nested_arrays(int depth);

// The PDF walk on its own (no document around it): `depth` nested arrays parsed and walked from
// the top. Counts the arrays still nested after the walk, and whether the walk asked for the top
// object to become null. Here so that the tests need not include libqpdf's headers, which clang
// compiles only as C++17.
struct WalkedArrays {
  int levels = 0;
  bool top_nulled = false;
};
WalkedArrays walk_nested_arrays(int depth);

}  // namespace vantrel::scan::test_pdf
