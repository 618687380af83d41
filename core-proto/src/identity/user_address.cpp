/*
 * Checks handles, converts user addresses to and from text, and derives fingerprints and safety
 * numbers from digests. Registration is lenient about input: it trims and folds the text, then
 * applies the strict handle rules and the reserved list. Parsing an address applies the same
 * handle rules but lowers only ASCII letters and does not consult the reserved list. Fingerprints
 * are symbols of kFingerprintAlphabet, and safety numbers are groups of five digits.
 */
#include "vantrel/proto/identity/user_address.hpp"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cstdio>
#include <optional>
#include <vector>

#include "vantrel/proto/encoding/bounded.hpp"

namespace vantrel::proto {

// One handle per line; blank lines and lines starting with '#' are skipped. Entries are compared
// exactly with a normalized handle, so one written with a capital would never match.
const std::string_view kReservedHandles =
    "# Handles nobody may register.\n"
    "admin\n"
    "administrator\n"
    "root\n"
    "support\n"
    "security\n"
    "help\n"
    "helpdesk\n"
    "abuse\n"
    "postmaster\n"
    "hostmaster\n"
    "webmaster\n"
    "noreply\n"
    "no_reply\n"
    "info\n"
    "billing\n"
    "legal\n"
    "privacy\n"
    "press\n"
    "official\n"
    "staff\n"
    "team\n"
    "system\n"
    "moderator\n"
    "vantrel\n"
    "quenvale\n";

namespace {

constexpr std::size_t kRegistrationInputMax = 4096;

bool is_lower_letter(char c) noexcept { return c >= 'a' && c <= 'z'; }
bool is_handle_char(char c) noexcept {
  return is_lower_letter(c) || (c >= '0' && c <= '9') || c == '_';
}
char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::optional<std::uint8_t> symbol_value(char c) noexcept {
  const auto at = kFingerprintAlphabet.find(c);
  if (at == std::string_view::npos) return std::nullopt;
  return static_cast<std::uint8_t>(at);
}

bool is_reserved(std::string_view handle) noexcept {
  std::string_view rest = kReservedHandles;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline ends the loop by leaving rest empty.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    line = trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    if (line == handle) return true;
  }
  return false;
}

// NFKC, then every character replaced by its full lower-case mapping on its own (no context:
// a capital sigma always becomes the medial form). Nothing when the text is not UTF-8.
std::optional<std::string> registration_fold(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfkc = unorm2_getNFKCInstance(&status);
  if (U_FAILURE(status)) return std::nullopt;

  auto to_utf16 = [](std::string_view s) -> std::optional<std::u16string> {
    UErrorCode st = U_ZERO_ERROR;
    int32_t len = 0;
    // A call without a buffer only measures: ICU reports the length needed together with
    // U_BUFFER_OVERFLOW_ERROR, which is therefore expected here.
    u_strFromUTF8(nullptr, 0, &len, s.data(), static_cast<int32_t>(s.size()), &st);
    if (st != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(st)) return std::nullopt;
    std::u16string out(static_cast<std::size_t>(len), u'\0');
    st = U_ZERO_ERROR;
    // The buffer has no room for a terminator; ICU answers that with a warning, which U_FAILURE
    // does not count.
    u_strFromUTF8(out.data(), len, &len, s.data(), static_cast<int32_t>(s.size()), &st);
    if (U_FAILURE(st)) return std::nullopt;
    return out;
  };
  auto in = to_utf16(text);
  if (!in) return std::nullopt;

  // NFKC may grow the text (up to 18 times for a single character); retry with the size asked.
  std::u16string norm(in->size() * 2 + 4, u'\0');
  status = U_ZERO_ERROR;
  int32_t n = unorm2_normalize(nfkc, in->data(), static_cast<int32_t>(in->size()), norm.data(),
                               static_cast<int32_t>(norm.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    norm.assign(static_cast<std::size_t>(n), u'\0');
    status = U_ZERO_ERROR;
    n = unorm2_normalize(nfkc, in->data(), static_cast<int32_t>(in->size()), norm.data(), n,
                         &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  // Cuts the spare room off, since the first buffer is usually longer than the n units written.
  norm.resize(static_cast<std::size_t>(n));

  std::u16string lower;
  for (std::size_t i = 0; i < norm.size();) {
    // Keeps a surrogate pair together, as its halves have no lower-case mapping of their own.
    const std::size_t len =
        (U16_IS_LEAD(norm[i]) && i + 1 < norm.size() && U16_IS_TRAIL(norm[i + 1])) ? 2 : 1;
    UChar buf[8];
    UErrorCode st = U_ZERO_ERROR;
    // The empty locale is ICU's root locale, so the result does not depend on the machine's
    // language settings. One character may become several units: U+0130 gives an 'i' and a
    // combining dot.
    const int32_t m = u_strToLower(buf, 8, norm.data() + i, static_cast<int32_t>(len), "", &st);
    if (U_FAILURE(st)) return std::nullopt;
    lower.append(buf, static_cast<std::size_t>(m));
    i += len;
  }

  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &out_len, lower.data(), static_cast<int32_t>(lower.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::string out(static_cast<std::size_t>(out_len), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), out_len, &out_len, lower.data(), static_cast<int32_t>(lower.size()),
              &status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

}  // namespace

std::string_view id_error_name(IdError e) noexcept {
  switch (e) {
    case IdError::HandleLength:
      return "HandleLength";
    case IdError::HandleCharacters:
      return "HandleCharacters";
    case IdError::HandleStart:
      return "HandleStart";
    case IdError::HandleReserved:
      return "HandleReserved";
    case IdError::InvalidUserAddress:
      return "InvalidUserAddress";
  }
  return "IdError";
}

std::expected<std::string, IdError> normalize_handle(std::string_view text) {
  // Counts characters, not bytes, so a non-ASCII text of fitting length is reported for its
  // characters and not for its length.
  const std::size_t chars = utf8_char_count(text);
  if (chars < kHandleMinChars || chars > kHandleMaxChars)
    return std::unexpected(IdError::HandleLength);
  for (char c : text) {
    if (!is_handle_char(c)) return std::unexpected(IdError::HandleCharacters);
  }
  // Reading front() relies on kHandleMinChars being at least 1, which makes the length check
  // refuse empty text.
  if (!is_lower_letter(text.front())) return std::unexpected(IdError::HandleStart);
  return std::string(text);
}

std::expected<std::string, IdError> check_handle_registration(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  // No text this long is 32 characters after NFKC (composition joins a few characters at most),
  // and ICU counts lengths in 32 bits.
  if (trimmed.size() > kRegistrationInputMax) return std::unexpected(IdError::HandleLength);
  auto folded = registration_fold(trimmed);
  // A text that is not UTF-8 holds characters no handle may hold.
  if (!folded) return std::unexpected(IdError::HandleCharacters);
  // Checked after folding, so capitals and full-width letters are accepted and the returned handle
  // is the folded one, not the text typed.
  auto handle = normalize_handle(*folded);
  if (!handle) return handle;
  if (is_reserved(*handle)) return std::unexpected(IdError::HandleReserved);
  return handle;
}

// Reads the prefix as one big-endian number and takes five bits per symbol from the top. A first
// byte of 0x08 starts with the bits 00001, so the first symbol is entry 1 of the alphabet. The
// shift stays in range for up to 12 symbols.
Fingerprint fingerprint_from_prefix(std::span<const std::uint8_t, 8> prefix) noexcept {
  std::uint64_t bits = 0;
  for (std::uint8_t b : prefix) bits = (bits << 8) | b;
  Fingerprint fp{};
  for (std::size_t i = 0; i < kFingerprintSymbols; ++i) {
    fp[i] = kFingerprintAlphabet[(bits >> (59 - 5 * i)) & 0x1F];
  }
  return fp;
}

std::string fmt_fingerprint(const Fingerprint& fp) {
  std::string out;
  out.reserve(kFingerprintSymbols + 2);
  for (std::size_t i = 0; i < kFingerprintSymbols; ++i) {
    // Groups by four: abcdefghijkl becomes abcd-efgh-ijkl.
    if (i == 4 || i == 8) out.push_back('-');
    out.push_back(fp[i]);
  }
  return out;
}

std::string fmt_user_address(const UserAddress& address) {
  std::string out = address.handle;
  out.push_back('.');
  out += fmt_fingerprint(address.fingerprint);
  return out;
}

std::expected<UserAddress, IdError> parse_user_address(std::string_view text) {
  std::string lowered(trim_white_space(text));
  for (char& c : lowered) c = ascii_lower(c);
  // The last dot separates the parts; an earlier one stays in the handle and is refused there as a
  // bad character.
  const auto dot = lowered.rfind('.');
  if (dot == std::string::npos) return std::unexpected(IdError::InvalidUserAddress);
  auto handle = normalize_handle(std::string_view(lowered).substr(0, dot));
  if (!handle) return std::unexpected(handle.error());

  UserAddress out;
  out.handle = std::move(*handle);
  std::size_t n = 0;
  for (char c : std::string_view(lowered).substr(dot + 1)) {
    // Dashes are skipped wherever they stand, so the fingerprint may be written with or without
    // its grouping.
    if (c == '-') continue;
    // The count is tested first, so a surplus symbol is refused before it could be written past
    // the array.
    if (n == kFingerprintSymbols || !symbol_value(c))
      return std::unexpected(IdError::InvalidUserAddress);
    out.fingerprint[n++] = c;
  }
  if (n != kFingerprintSymbols) return std::unexpected(IdError::InvalidUserAddress);
  return out;
}

std::expected<UserAddress, IdError> parse_canonical_user_address(std::string_view text) {
  auto address = parse_user_address(text);
  if (!address) return address;
  // Formatting the parsed address must give back the very same text, which refuses capitals, outer
  // spaces and missing or misplaced dashes that the lenient parser lets through.
  if (fmt_user_address(*address) != text) return std::unexpected(IdError::InvalidUserAddress);
  return address;
}

// Each group takes the next 20 bits, highest first, and keeps the last five decimal digits: twenty
// set bits are 1048575 and give 48575. The 256 bits of the digest are enough for 12 groups.
SafetyNumber safety_number_from_derived(const Digest32& derived) noexcept {
  SafetyNumber out;
  for (std::size_t k = 0; k < out.groups.size(); ++k) {
    std::uint32_t v = 0;
    for (std::size_t bit = 20 * k; bit < 20 * k + 20; ++bit) {
      v = (v << 1) | ((derived[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    out.groups[k] = v % 100000;
  }
  return out;
}

std::string fmt_safety_number(const SafetyNumber& number) {
  std::string out;
  // Room for 12 groups of five digits and 11 spaces.
  out.reserve(71);
  for (std::size_t k = 0; k < number.groups.size(); ++k) {
    char buf[8];
    // Leading zeros are kept, so 42 prints as 00042; the remainder keeps any value to five digits,
    // which fits the buffer.
    std::snprintf(buf, sizeof buf, "%05u", static_cast<unsigned>(number.groups[k] % 100000));
    if (k) out.push_back(' ');
    out += buf;
  }
  return out;
}

// The order matters: one side's code becomes the other's when the two digests are swapped. Byte 0
// is the format, then come 32 bytes for each digest.
SafetyCodePayload safety_code_payload(const Digest32& shown_by, const Digest32& shown_to) noexcept {
  SafetyCodePayload out{};
  out[0] = kSafetyCodeFormat;
  std::copy(shown_by.begin(), shown_by.end(), out.begin() + 1);
  std::copy(shown_to.begin(), shown_to.end(), out.begin() + 33);
  return out;
}

}  // namespace vantrel::proto
