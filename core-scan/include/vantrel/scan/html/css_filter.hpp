#pragma once
// The filter of style attribute values: the value is read as a CSS declaration list (CSS Syntax
// Level 3 tokens: escapes, comments, strings, numbers, blocks, "!important"), declarations whose
// property is not allowed are dropped, and the kept ones are written again from their tokens as
// "name: value" joined by "; ". Nothing of the input is copied through unparsed.

#include <string>
#include <string_view>
#include <unordered_set>

namespace vantrel::scan::html {

// `allowed` holds lower-case property names. A declaration that holds a URL (a url token, a bad
// url, or a url() or src() function), an expression() or a broken string is dropped.
std::string filter_style(std::string_view style, const std::unordered_set<std::string>& allowed);

}  // namespace vantrel::scan::html
