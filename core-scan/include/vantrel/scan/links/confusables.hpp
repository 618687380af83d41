#pragma once
// The Unicode security checks of UTS 39 on ICU: a label's resolved script set, identifier status
// and the confusable skeleton. One spoof checker is built on first use and never changes, so the
// checks run on any thread.

#include <string>
#include <string_view>

namespace vantrel::scan::links {

// True when the label's resolved script set is not empty: every character's script extensions,
// with Common and Inherited counting as every script and Han, Hiragana, Katakana, Hangul and
// Bopomofo augmented by Hanb, Jpan and Kore as UTS 39 has it, share a script.
bool is_single_script(std::string_view label);

// True when the code point's Identifier_Status is Allowed (ICU's recommended and inclusion sets).
bool identifier_allowed(char32_t cp);

// The confusable skeleton of a UTF-8 text; empty when the text is not well-formed.
std::string confusable_skeleton(std::string_view text);

// Full Unicode lower-casing of a UTF-8 text (malformed bytes become U+FFFD).
std::string unicode_lower(std::string_view text);

// Unicode White_Space and Alphabetic.
bool is_white_space(char32_t cp);
bool is_alphabetic(char32_t cp);

}  // namespace vantrel::scan::links
