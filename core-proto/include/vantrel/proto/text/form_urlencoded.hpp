#pragma once
// The application/x-www-form-urlencoded format of the WHATWG URL standard: the query of a URL
// and the body of a posted HTML form. The parser splits at "&", skips empty pieces, splits each
// piece at its first "=", turns "+" into a space and decodes "%XX" escapes (a "%" not followed
// by two hexadecimal digits stays as it is). Decoded bytes are kept as they are: a caller that
// needs UTF-8 checks it. The serialiser percent-encodes every byte but ASCII letters, digits and
// "*", "-", ".", "_", and writes a space as "+".

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::proto {

using FormPair = std::pair<std::string, std::string>;

std::vector<FormPair> form_decode(std::string_view text);
// Overwrites every name and value with zeros, then empties the list (for pairs that held
// secrets: codes, states, assertions).
void form_pairs_wipe(std::vector<FormPair>& pairs) noexcept;

// Appends `text` percent-encoded for a form to `out`.
void form_encode_into(std::string& out, std::string_view text);
// Appends "name=value" to `out`, with "&" in front when `out` does not end in "?" or "&" and is
// not empty.
void form_append_pair(std::string& out, std::string_view name, std::string_view value);

}  // namespace vantrel::proto
