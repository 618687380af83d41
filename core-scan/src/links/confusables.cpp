/*
 * Wraps ICU for the checks that tell a look-alike host name from an ordinary one: script mixing
 * within a label, the identifier character set, the confusable skeleton and lower-casing. The ICU
 * spoof checker and the set of permitted characters are built once, on first use, and then only
 * read. The other functions keep no state. Input is UTF-8, and a failure inside ICU shows up as an
 * empty or negative result, not as an exception.
 */
#include "vantrel/scan/links/confusables.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>
#include <unicode/uset.h>
#include <unicode/uspoof.h>
#include <unicode/utf8.h>

#include <bitset>
#include <memory>

namespace vantrel::scan::links {
namespace {

using ScriptSet = std::bitset<512>;

// The augmented script extensions of one code point; every script for Common and Inherited.
ScriptSet augmented_scripts(UChar32 cp) {
  ScriptSet set;
  UScriptCode scripts[32];
  UErrorCode err = U_ZERO_ERROR;
  const int n = uscript_getScriptExtensions(cp, scripts, 32, &err);
  if (U_FAILURE(err)) {
    set.set();
    return set;
  }
  for (int i = 0; i < n; ++i) {
    if (scripts[i] == USCRIPT_COMMON || scripts[i] == USCRIPT_INHERITED) {
      set.set();
      return set;
    }
    // bitset::set throws for an index past its size, so a script code that does not fit is left
    // out.
    if (static_cast<std::size_t>(scripts[i]) < set.size()) set.set(scripts[i]);
  }
  // The combined scripts let East Asian writing systems that mix scripts count as one. Han gives
  // {Han, Hanb, Jpan, Kore} and Hiragana gives {Hira, Jpan}, so a label using both still shares
  // Jpan.
  if (set.test(USCRIPT_HAN)) {
    set.set(USCRIPT_HAN_WITH_BOPOMOFO);
    set.set(USCRIPT_JAPANESE);
    set.set(USCRIPT_KOREAN);
  }
  if (set.test(USCRIPT_HIRAGANA) || set.test(USCRIPT_KATAKANA)) set.set(USCRIPT_JAPANESE);
  if (set.test(USCRIPT_HANGUL)) set.set(USCRIPT_KOREAN);
  if (set.test(USCRIPT_BOPOMOFO)) set.set(USCRIPT_HAN_WITH_BOPOMOFO);
  return set;
}

// Owns both ICU handles, so it cannot be copied: a second owner would close them twice. If neither
// ICU set loads, `allowed` stays empty and identifier_allowed refuses every character.
struct SpoofData {
  USpoofChecker* checker = nullptr;
  USet* allowed = nullptr;
  SpoofData() {
    UErrorCode err = U_ZERO_ERROR;
    checker = uspoof_open(&err);
    // Null marks a checker that did not open; the destructor and confusable_skeleton both test for
    // it.
    if (U_FAILURE(err)) checker = nullptr;
    err = U_ZERO_ERROR;
    allowed = uset_openEmpty();
    const USet* recommended = uspoof_getRecommendedSet(&err);
    if (U_SUCCESS(err)) uset_addAll(allowed, recommended);
    err = U_ZERO_ERROR;
    const USet* inclusion = uspoof_getInclusionSet(&err);
    if (U_SUCCESS(err)) uset_addAll(allowed, inclusion);
    uset_freeze(allowed);
  }
  ~SpoofData() {
    if (checker != nullptr) uspoof_close(checker);
    uset_close(allowed);
  }
  SpoofData(const SpoofData&) = delete;
  SpoofData& operator=(const SpoofData&) = delete;
};

const SpoofData& spoof_data() {
  static const SpoofData data;
  return data;
}

}  // namespace

// Intersects the script sets of the label's code points; the label passes while at least one
// script covers them all. Digits and other Common characters carry every script and so narrow
// nothing. Latin "a" beside Cyrillic "а" leaves no script in common and fails. An empty label
// passes, a malformed byte fails.
bool is_single_script(std::string_view label) {
  ScriptSet resolved;
  resolved.set();
  const auto* s = reinterpret_cast<const std::uint8_t*>(label.data());
  const auto length = static_cast<std::int32_t>(label.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 cp = 0;
    U8_NEXT(s, i, length, cp);
    if (cp < 0) return false;
    resolved &= augmented_scripts(cp);
  }
  return resolved.any();
}

bool identifier_allowed(char32_t cp) {
  return uset_contains(spoof_data().allowed, static_cast<UChar32>(cp)) != 0;
}

// Gives an empty string when there is no checker or ICU fails, so callers must take empty as "no
// skeleton", not as a match.
std::string confusable_skeleton(std::string_view text) {
  const SpoofData& data = spoof_data();
  if (data.checker == nullptr) return {};
  std::string out(text.size() * 3 + 16, '\0');
  UErrorCode err = U_ZERO_ERROR;
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t n = uspoof_getSkeletonUTF8(data.checker, 0, text.data(), length, out.data(),
                                          static_cast<std::int32_t>(out.size()), &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow ICU reports the length it needs, so the second call gets exactly that many
    // bytes. The missing room for a terminator is only a warning, which U_FAILURE does not count.
    out.assign(static_cast<std::size_t>(n), '\0');
    err = U_ZERO_ERROR;
    n = uspoof_getSkeletonUTF8(data.checker, 0, text.data(), length, out.data(),
                               static_cast<std::int32_t>(out.size()), &err);
  }
  if (U_FAILURE(err)) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string unicode_lower(std::string_view text) {
  // Text without a byte above 0x7F lower-cases byte by byte: ICU maps A-Z to a-z and keeps every
  // other ASCII character, and no context rule (the final sigma) reaches a text without non-ASCII
  // letters. Any other byte sends the whole text to ICU, so context across both stays ICU's.
  std::string ascii(text);
  bool all_ascii = true;
  for (char& c : ascii) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      all_ascii = false;
      break;
    }
    if (b >= 'A' && b <= 'Z') c = static_cast<char>(b - 'A' + 'a');
  }
  if (all_ascii) return ascii;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale keeps the result the same on every machine and in line with the ASCII path
  // above; Turkish rules would turn "I" into a dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0; }
bool is_alphabetic(char32_t cp) { return u_isUAlphabetic(static_cast<UChar32>(cp)) != 0; }

}  // namespace vantrel::scan::links
