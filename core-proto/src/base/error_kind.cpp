/*
 * Maps an ErrorKind to its code, message and enumerator name through three tables built at compile
 * time. The same catalogue is included six times, each time with VANTREL_ERROR_KIND defined to
 * pick out either one column's text or that column's lengths. make_table turns the lengths into
 * offsets, and lookup cuts the entry out of the joined text. All three tables therefore share the
 * catalogue's order, and the enum value is the index into each.
 */
#include "vantrel/proto/base/error_kind.hpp"

#include <array>

namespace vantrel::proto {
namespace {

// Each table is one text, the catalogue's entries back to back, with the position and length of
// every entry in catalogue order: no pointer per entry, and a lookup is two array reads.
template <std::size_t TextSize>
struct TextTable {
  std::string_view text;
  std::array<std::uint16_t, kErrorKindCount> offset{};
  std::array<std::uint8_t, kErrorKindCount> length{};
};

// Every entry's length fits the byte of its length, and the whole text the 16 bits of an offset.
constexpr bool fits_the_index(const std::array<std::size_t, kErrorKindCount>& lengths) {
  std::size_t total = 0;
  for (std::size_t n : lengths) {
    if (n > 0xFF) return false;
    total += n;
  }
  return total <= 0xFFFF;
}

template <std::size_t TextSize>
constexpr TextTable<TextSize> make_table(const char (&text)[TextSize],
                                         const std::array<std::size_t, kErrorKindCount>& lengths) {
  // TextSize counts the literal's closing NUL, which the view leaves out.
  TextTable<TextSize> t{std::string_view(text, TextSize - 1)};
  std::size_t at = 0;
  for (std::size_t i = 0; i < kErrorKindCount; ++i) {
    // Each offset is the sum of the lengths before it: lengths 3, 5, 2 give offsets 0, 3, 8.
    t.offset[i] = static_cast<std::uint16_t>(at);
    t.length[i] = static_cast<std::uint8_t>(lengths[i]);
    at += lengths[i];
  }
  return t;
}

// With no comma in the expansion, the compiler joins the neighbouring literals into one string.
// This works only while each catalogue entry is a plain string literal.
#define VANTREL_ERROR_KIND(name, code, message) code
constexpr char kCodeText[] =
#include "vantrel/proto/base/error_kinds.inc"
    ;
#undef VANTREL_ERROR_KIND
// sizeof includes the NUL of each separate literal, which joining removes, hence the minus one.
// The trailing comma makes the entries an initializer list.
#define VANTREL_ERROR_KIND(name, code, message) sizeof(code) - 1,
constexpr std::array<std::size_t, kErrorKindCount> kCodeLengths = {
#include "vantrel/proto/base/error_kinds.inc"
};
#undef VANTREL_ERROR_KIND

#define VANTREL_ERROR_KIND(name, code, message) message
constexpr char kMessageText[] =
#include "vantrel/proto/base/error_kinds.inc"
    ;
#undef VANTREL_ERROR_KIND
#define VANTREL_ERROR_KIND(name, code, message) sizeof(message) - 1,
constexpr std::array<std::size_t, kErrorKindCount> kMessageLengths = {
#include "vantrel/proto/base/error_kinds.inc"
};
#undef VANTREL_ERROR_KIND

#define VANTREL_ERROR_KIND(name, code, message) #name
constexpr char kNameText[] =
#include "vantrel/proto/base/error_kinds.inc"
    ;
#undef VANTREL_ERROR_KIND
#define VANTREL_ERROR_KIND(name, code, message) sizeof(#name) - 1,
constexpr std::array<std::size_t, kErrorKindCount> kNameLengths = {
#include "vantrel/proto/base/error_kinds.inc"
};
#undef VANTREL_ERROR_KIND

static_assert(kErrorKindCount <= 256, "ErrorKind is one byte");
static_assert(fits_the_index(kCodeLengths) && fits_the_index(kMessageLengths) &&
              fits_the_index(kNameLengths));

constexpr auto kCodes = make_table(kCodeText, kCodeLengths);
constexpr auto kMessages = make_table(kMessageText, kMessageLengths);
constexpr auto kNames = make_table(kNameText, kNameLengths);

template <std::size_t TextSize>
std::string_view lookup(const TextTable<TextSize>& table, ErrorKind kind) noexcept {
  auto i = static_cast<std::size_t>(kind);
  // A value outside the catalogue, such as one cast from a raw byte, reads as Internal instead of
  // indexing past the tables.
  if (i >= kErrorKindCount) i = static_cast<std::size_t>(ErrorKind::Internal);
  return table.text.substr(table.offset[i], table.length[i]);
}

}  // namespace

std::string_view error_code(ErrorKind kind) noexcept { return lookup(kCodes, kind); }
std::string_view error_message(ErrorKind kind) noexcept { return lookup(kMessages, kind); }
std::string_view error_kind_name(ErrorKind kind) noexcept { return lookup(kNames, kind); }

}  // namespace vantrel::proto
