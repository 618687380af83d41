/*
 * Reads a theme from TOML text, checks it, and writes it back as TOML. Reading starts at
 * `theme_from_text`, which limits the size, lets `theme_from_toml` parse and fill the structure,
 * then calls `theme_validate` for ranges and names. Every table passes through `read_record`,
 * which hands each value to a callback by its index in a field name array, so arrays, callbacks
 * and `color_slot` must keep the same order. A `Fault` carries a message and stops the read; an
 * empty one means success. The last functions calculate colour contrast.
 */
#include "vantrel/proto/account/theme_file.hpp"
#include "vantrel/proto/account/toml_variant.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <toml++/toml.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace vantrel::proto {
namespace {

using Fault = std::optional<std::string>;

// The position of a name is the index its reader callback receives, here 0 for `meta` up to 5 for
// `a11y`. Reordering an array without its callback would store values in the wrong fields. The
// names also appear in the error messages.
constexpr std::array<std::string_view, 6> kThemeFields = {"meta",   "color",   "type",
                                                          "layout", "reading", "a11y"};
constexpr std::array<std::string_view, 2> kMetaFields = {"name", "base"};
// Must match `color_slot` entry for entry, because both the reader and the writer pair the two by
// index.
constexpr std::array<std::string_view, 11> kColorFields = {
    "background", "surface", "surface_raised", "text",    "text_muted", "accent",
    "border",     "unread",  "flagged",        "warning", "verified"};
constexpr std::array<std::string_view, 5> kTypeFields = {
    "family_ui", "family_editor", "family_list", "base_size_px", "line_height"};
constexpr std::array<std::string_view, 6> kLayoutFields = {"density", "radius_px", "shadow",
                                                           "panes",   "sidebar",   "preview_lines"};
constexpr std::array<std::string_view, 1> kReadingFields = {"adapt_light_mail"};
constexpr std::array<std::string_view, 2> kA11yFields = {"high_contrast", "reduced_motion"};

// In this and the next five arrays, a name's position is the numeric value of its enumerator.
// Reading casts the index to the enum and writing casts it back, so the order must follow the enum
// declarations.
constexpr std::array<std::string_view, 2> kBaseNames = {"dark", "light"};
constexpr std::array<std::string_view, 3> kDensityNames = {"compact", "comfortable", "spacious"};
constexpr std::array<std::string_view, 3> kShadowNames = {"none", "low", "medium"};
constexpr std::array<std::string_view, 3> kPanesNames = {"three", "two", "wide"};
constexpr std::array<std::string_view, 2> kSideNames = {"left", "right"};
constexpr std::array<std::string_view, 3> kToggleNames = {"system", "on", "off"};

// `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string expected_list(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) {
    return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  }
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

// Writes a number so that TOML reads it back as a float: 1.5 stays "1.5", while 2.0 comes out of
// `to_chars` as "2" and gets ".0" added.
std::string float_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation writes out every place: the largest double has 309 digits before the point and
  // the smallest needs about 325 after it, so 400 characters are enough.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// What a value was, as the type messages name it.
std::string found_text(const toml::node& node) {
  if (auto i = node.as_integer()) return "integer `" + std::to_string(i->get()) + "`";
  if (auto f = node.as_floating_point()) return "floating point `" + float_text(f->get()) + "`";
  if (auto b = node.as_boolean())
    return std::string("boolean `") + (b->get() ? "true" : "false") + "`";
  if (auto s = node.as_string()) return "string \"" + s->get() + "\"";
  if (node.is_array()) return "sequence";
  if (node.is_table()) return "map";
  // Date, time and date-time nodes are the kinds that remain, and they share one name.
  return "date-time";
}

std::string invalid_type(const toml::node& node, std::string_view expecting) {
  return "invalid type: " + found_text(node) + ", expected " + std::string(expecting);
}

Fault read_string(const toml::node& node, std::string& out) {
  auto s = node.as_string();
  if (!s) return invalid_type(node, "a string");
  out = s->get();
  return std::nullopt;
}

Fault read_color(const toml::node& node, ThemeColor& out) {
  std::string text;
  // A value of another type gets the type message from `read_string`; only a string that fails to
  // parse gets the colour message below.
  if (auto f = read_string(node, text)) return f;
  auto c = parse_theme_color(text);
  if (!c) return "colours are written #rrggbb";
  out = *c;
  return std::nullopt;
}

Fault read_u8(const toml::node& node, std::uint8_t& out) {
  auto i = node.as_integer();
  if (!i) return invalid_type(node, "u8");
  // TOML integers are signed 64-bit, so the range check must come before the cast; 256 would
  // otherwise be stored as 0.
  if (i->get() < 0 || i->get() > 255) {
    return "invalid value: integer `" + std::to_string(i->get()) + "`, expected u8";
  }
  out = static_cast<std::uint8_t>(i->get());
  return std::nullopt;
}

Fault read_f64(const toml::node& node, double& out) {
  if (auto f = node.as_floating_point()) {
    out = f->get();
    return std::nullopt;
  }
  // Whole numbers are accepted too, so `line_height = 1` reads as 1.0.
  if (auto i = node.as_integer()) {
    out = static_cast<double>(i->get());
    return std::nullopt;
  }
  return invalid_type(node, "f64");
}

Fault read_bool(const toml::node& node, bool& out) {
  auto b = node.as_boolean();
  if (!b) return invalid_type(node, "a boolean");
  out = b->get();
  return std::nullopt;
}

Fault unknown_variant(std::string_view value, std::span<const std::string_view> names) {
  return "unknown variant `" + std::string(value) + "`, expected " + expected_list(names);
}

template <class E>
Fault read_enum(const toml::node& node, std::span<const std::string_view> names, E& out) {
  auto index = toml_variant(node, names);
  // The message from `toml_variant` is moved out unchanged and becomes the fault.
  if (!index) return std::move(index.error());
  out = static_cast<E>(*index);
  return std::nullopt;
}

using FieldReader = std::function<Fault(std::size_t, const toml::node&)>;

// A record: a table whose present keys are read in byte order (an unknown or repeated key fails
// at once), then the first absent field in field order; or an array of exactly one value per
// field, in field order.
Fault read_record(const toml::node& node, std::string_view expecting,
                  std::span<const std::string_view> fields, const FieldReader& field) {
  if (auto arr = node.as_array()) {
    // The lengths must be equal before the loop, which dereferences one element per field.
    if (arr->size() != fields.size()) {
      return "invalid length " + std::to_string(arr->size()) + ", expected " +
             std::string(expecting) + " with " + std::to_string(fields.size()) + " elements";
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (auto f = field(i, *arr->get(i))) return f;
    }
    return std::nullopt;
  }
  auto table = node.as_table();
  if (!table) return invalid_type(node, expecting);
  std::vector<std::pair<std::string_view, const toml::node*>> entries;
  // The entries hold views and pointers into `table`, so nothing is copied and they are valid only
  // while the node lives.
  for (const auto& [key, value] : *table) entries.emplace_back(key.str(), &value);
  // The order decides which of several faults is reported: with unknown keys `zeta` and `beta`,
  // the message names `beta`.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : entries) {
    // An index equal to the field count means that no name matched.
    std::size_t index = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] == key) index = i;
    }
    if (index == fields.size()) {
      return "unknown field `" + std::string(key) + "`, expected " + expected_list(fields);
    }
    if (seen[index]) return "duplicate field `" + std::string(key) + "`";
    seen[index] = true;
    if (auto f = field(index, *value)) return f;
  }
  // Runs only after all present keys were read, so a bad value is reported ahead of an absent
  // field. A `meta` table with `base = "blue"` and no `name` reports the unknown variant.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i]) return "missing field `" + std::string(fields[i]) + "`";
  }
  return std::nullopt;
}

Fault theme_base_from_value(const toml::node& node, Base& out) {
  return read_enum(node, kBaseNames, out);
}

Fault theme_meta_from_value(const toml::node& node, Meta& out) {
  return read_record(
      node, "struct Meta", kMetaFields, [&](std::size_t i, const toml::node& v) -> Fault {
        // Index 0 is `name` and 1 is `base`, as in `kMetaFields`.
        return i == 0 ? read_string(v, out.name) : theme_base_from_value(v, out.base);
      });
}

// Maps an index of `kColorFields` to the matching member. The pointers take their constness from
// `C`, so the reader can write through them and the writer can use a const theme. The index is not
// checked; both callers take it from the range of `kColorFields`.
template <class C>
auto* color_slot(C& c, std::size_t i) {
  std::array slots = {&c.background, &c.surface, &c.surface_raised, &c.text,
                      &c.text_muted, &c.accent,  &c.border,         &c.unread,
                      &c.flagged,    &c.warning, &c.verified};
  return slots[i];
}

Fault theme_colors_from_value(const toml::node& node, Colors& out) {
  return read_record(node, "struct Colors", kColorFields, [&](std::size_t i, const toml::node& v) {
    return read_color(v, *color_slot(out, i));
  });
}

Fault theme_typography_from_value(const toml::node& node, Typography& out) {
  return read_record(node, "struct Typography", kTypeFields,
                     [&](std::size_t i, const toml::node& v) -> Fault {
                       // The cases follow `kTypeFields`, with `default` taking index 4,
                       // `line_height`. A field added at the end needs its own case, or it would
                       // be read as the line height.
                       switch (i) {
                         case 0:
                           return read_string(v, out.family_ui);
                         case 1:
                           return read_string(v, out.family_editor);
                         case 2:
                           return read_string(v, out.family_list);
                         case 3:
                           return read_u8(v, out.base_size_px);
                         default:
                           return read_f64(v, out.line_height.value);
                       }
                     });
}

Fault theme_layout_from_value(const toml::node& node, Layout& out) {
  return read_record(node, "struct Layout", kLayoutFields,
                     [&](std::size_t i, const toml::node& v) -> Fault {
                       // The cases follow `kLayoutFields`, and `default` takes index 5,
                       // `preview_lines`.
                       switch (i) {
                         case 0:
                           return read_enum(v, kDensityNames, out.density);
                         case 1:
                           return read_u8(v, out.radius_px);
                         case 2:
                           return read_enum(v, kShadowNames, out.shadow);
                         case 3:
                           return read_enum(v, kPanesNames, out.panes);
                         case 4:
                           return read_enum(v, kSideNames, out.sidebar);
                         default:
                           return read_u8(v, out.preview_lines);
                       }
                     });
}

Fault theme_reading_from_value(const toml::node& node, Reading& out) {
  // There is one field, so the index can only be 0 and is ignored.
  return read_record(node, "struct Reading", kReadingFields, [&](std::size_t, const toml::node& v) {
    return read_bool(v, out.adapt_light_mail);
  });
}

Fault theme_a11y_from_value(const toml::node& node, A11y& out) {
  return read_record(node, "struct A11y", kA11yFields,
                     [&](std::size_t i, const toml::node& v) -> Fault {
                       return i == 0 ? read_bool(v, out.high_contrast)
                                     : read_enum(v, kToggleNames, out.reduced_motion);
                     });
}

// ---- writer

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char ch : text) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20 || ch == 0x7f) {
      out += "\\u00";
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    } else {
      out += static_cast<char>(ch);
    }
  }
  out += '"';
}

// The key is written without quotes, which works because callers pass only fixed names made of
// letters, digits and underscores.
void write_entry(std::string& out, std::string_view key) {
  out += key;
  out += " = ";
}

void write_text_entry(std::string& out, std::string_view key, std::string_view text) {
  write_entry(out, key);
  write_string(out, text);
  out += '\n';
}

void write_u8_entry(std::string& out, std::string_view key, std::uint8_t v) {
  write_entry(out, key);
  out += std::to_string(v);
  out += '\n';
}

void write_bool_entry(std::string& out, std::string_view key, bool v) {
  write_entry(out, key);
  out += v ? "true\n" : "false\n";
}

void open_table(std::string& out, std::string_view key) {
  // Puts an empty line between tables but none ahead of the first one.
  if (!out.empty()) out += '\n';
  out += '[';
  out += key;
  out += "]\n";
}

void theme_color_entry_to_toml(std::string& out, std::string_view key, const ThemeColor& c) {
  const auto text = theme_color_text(c);
  // The colour array has no terminating zero, so the view needs its explicit length.
  write_text_entry(out, key, std::string_view(text.data(), text.size()));
}

void theme_typography_to_toml(std::string& out, const Typography& t) {
  write_text_entry(out, "family_ui", t.family_ui);
  write_text_entry(out, "family_editor", t.family_editor);
  write_text_entry(out, "family_list", t.family_list);
  write_u8_entry(out, "base_size_px", t.base_size_px);
  write_entry(out, "line_height");
  // `float_text` keeps the decimal point, so a height of 2.0 is not written as an integer.
  out += float_text(t.line_height.value);
  out += '\n';
}

void theme_type_table_to_toml(std::string& out, std::string_view key, const Typography& t) {
  open_table(out, key);
  theme_typography_to_toml(out, t);
}

void theme_a11y_to_toml(std::string& out, const A11y& a) {
  write_bool_entry(out, "high_contrast", a.high_contrast);
  // The enum value is used directly as an array index, so the theme must hold one of the three
  // declared states.
  write_text_entry(out, "reduced_motion", kToggleNames[static_cast<std::size_t>(a.reduced_motion)]);
}

void theme_a11y_table_to_toml(std::string& out, std::string_view key, const A11y& a) {
  open_table(out, key);
  theme_a11y_to_toml(out, a);
}

// ---- checks

// Decodes UTF-8 into scalar values; none for a malformed text.
std::optional<std::vector<UChar32>> scalars(std::string_view text) {
  std::vector<UChar32> out;
  std::int32_t i = 0;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    UChar32 c = 0;
    // `U8_NEXT` moves `i` past one sequence and sets `c` to a negative value when the bytes are
    // malformed.
    U8_NEXT(s, i, n, c);
    if (c < 0) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

bool family_is_valid(std::string_view text) {
  if (!theme_name_is_valid(text)) return false;
  // The name check above has already decoded the same text, so this option holds a value and can
  // be dereferenced.
  const auto chars = scalars(text);
  for (UChar32 c : *chars) {
    // The mask covers all Unicode number categories, so letter-like and other numerals pass as
    // well as decimal digits.
    const bool number = (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
    // Narrower than the theme name rule: "Inter+" is a valid theme name but not a valid family.
    if (!(u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || number || c == ' ' || c == '-' || c == '_')) {
      return false;
    }
  }
  return true;
}

// Turns an sRGB channel byte into linear light from 0 to 1. Bytes 0 to 10 fall on the straight
// segment, since 10 / 255 is about 0.0392, and 11 upwards use the power curve.
double channel(std::uint8_t v) noexcept {
  const double c = v / 255.0;
  return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

ThemeError invalid(std::string_view field, std::string_view message) {
  return ThemeError{ThemeError::Kind::Invalid, std::string(message), std::string(field)};
}

}  // namespace

// Accepts a name as a string or as the only key of a table with an empty value: with `kBaseNames`,
// both `"dark"` and `{ dark = {} }` give index 0. The comparison is exact, so "Dark" is refused.
std::expected<std::size_t, std::string> toml_variant(const toml::node& node,
                                                     std::span<const std::string_view> names) {
  auto pick = [&](std::string_view v) -> std::expected<std::size_t, std::string> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == v) return i;
    }
    return std::unexpected(*unknown_variant(v, names));
  };
  if (auto s = node.as_string()) return pick(s->get());
  if (auto t = node.as_table()) {
    // The size check also makes it valid to dereference the first entry below.
    if (t->size() != 1) return std::unexpected("a variant is a table of exactly one key");
    const auto entry = t->cbegin();
    const toml::node& value = entry->second;
    auto index = pick(entry->first.str());
    // The key is judged before its value, so an unknown name is reported even if its value is
    // wrong too.
    if (!index) return index;
    // An empty table or an empty array counts as no value; `{ dark = 1 }` is refused.
    const bool empty = (value.is_table() && value.as_table()->empty()) ||
                       (value.is_array() && value.as_array()->empty());
    if (!empty) return std::unexpected("the value of a unit variant is empty");
    return index;
  }
  return std::unexpected("wanted string or table");
}

std::string ThemeError::text() const {
  switch (kind) {
    case Kind::TooLarge:
      return "the theme file is larger than " + std::to_string(kThemeFileMaxBytes) + " bytes";
    case Kind::Unreadable:
      return "the theme file is not valid: " + message;
    // Leaves the switch for the last return, which joins field and message, as in
    // "`layout.radius_px` must be between 0 and 24".
    case Kind::Invalid:
      break;
  }
  return "`" + field + "` " + message;
}

std::expected<Theme, std::string> theme_from_toml(std::string_view text) {
  toml::table doc;
  // The parser reports bad syntax by throwing; the exception is turned into a returned message
  // here, without the position in the text.
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(std::string(e.description()));
  }
  Theme theme;
  // The document root is a table, but its sections may also be arrays in field order: `reading =
  // [true]` means the same as a `[reading]` table with `adapt_light_mail = true`. Only types and
  // names are checked at this stage, so a `base_size_px` of 200 gets through and is left to
  // `theme_validate`.
  auto fault = read_record(doc, "struct Theme", kThemeFields,
                           [&](std::size_t i, const toml::node& v) -> Fault {
                             switch (i) {
                               case 0:
                                 return theme_meta_from_value(v, theme.meta);
                               case 1:
                                 return theme_colors_from_value(v, theme.color);
                               case 2:
                                 return theme_typography_from_value(v, theme.type);
                               case 3:
                                 return theme_layout_from_value(v, theme.layout);
                               case 4:
                                 return theme_reading_from_value(v, theme.reading);
                               default:
                                 return theme_a11y_from_value(v, theme.a11y);
                             }
                           });
  if (fault) return std::unexpected(std::move(*fault));
  return theme;
}

// Writes every field of all six tables, because `read_record` refuses a table with an absent
// field. The theme is not validated here, and its enum values must have an entry in the name
// arrays.
std::string theme_to_toml(const Theme& theme) {
  std::string out;
  // Saves regrowth for usual themes; longer output still fits, as the string grows when needed.
  out.reserve(1024);
  open_table(out, "meta");
  write_text_entry(out, "name", theme.meta.name);
  write_text_entry(out, "base", kBaseNames[static_cast<std::size_t>(theme.meta.base)]);
  open_table(out, "color");
  for (std::size_t i = 0; i < kColorFields.size(); ++i) {
    theme_color_entry_to_toml(out, kColorFields[i], *color_slot(theme.color, i));
  }
  theme_type_table_to_toml(out, "type", theme.type);
  open_table(out, "layout");
  const auto& l = theme.layout;
  write_text_entry(out, "density", kDensityNames[static_cast<std::size_t>(l.density)]);
  write_u8_entry(out, "radius_px", l.radius_px);
  write_text_entry(out, "shadow", kShadowNames[static_cast<std::size_t>(l.shadow)]);
  write_text_entry(out, "panes", kPanesNames[static_cast<std::size_t>(l.panes)]);
  write_text_entry(out, "sidebar", kSideNames[static_cast<std::size_t>(l.sidebar)]);
  write_u8_entry(out, "preview_lines", l.preview_lines);
  open_table(out, "reading");
  write_bool_entry(out, "adapt_light_mail", theme.reading.adapt_light_mail);
  theme_a11y_table_to_toml(out, "a11y", theme.a11y);
  return out;
}

std::expected<Theme, ThemeError> theme_from_text(std::string_view text) {
  // Checked first, so an oversized text never reaches the parser.
  if (text.size() > kThemeFileMaxBytes) {
    return std::unexpected(ThemeError{ThemeError::Kind::TooLarge, {}, {}});
  }
  auto theme = theme_from_toml(text);
  if (!theme) {
    // Syntax errors and wrong types, names or missing fields all end up as `Unreadable`, with the
    // field left empty; values outside their range come back from `theme_validate` as `Invalid`
    // with the field named.
    return std::unexpected(ThemeError{ThemeError::Kind::Unreadable, std::move(theme.error()), {}});
  }
  if (auto ok = theme_validate(*theme); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(*theme);
}

bool theme_name_is_valid(std::string_view text) {
  auto chars = scalars(text);
  // The limit counts Unicode scalar values, not bytes, so 64 two-byte letters pass. Refusing an
  // empty text here also keeps `front()` and `back()` below valid.
  if (!chars || chars->empty() || chars->size() > 64) return false;
  // Only the ends are tested for white space: "Solar Dark" passes and " Solar" does not.
  if (u_hasBinaryProperty(chars->front(), UCHAR_WHITE_SPACE) ||
      u_hasBinaryProperty(chars->back(), UCHAR_WHITE_SPACE)) {
    return false;
  }
  static constexpr std::string_view kRefused = "\"'()/:;<>\\{}";
  for (UChar32 c : *chars) {
    // Covers the control characters below the space, the delete character and the range 0x80 to
    // 0x9F.
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return false;
    // The ASCII test must come before the cast. Without it, U+0122 would be cut to 0x22 and
    // refused as a double quote.
    if (c < 0x80 && kRefused.find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// Returns the first broken rule, going from the name through the type settings to the layout.
// Colours and flags have no check, as every channel byte is a possible colour.
std::expected<void, ThemeError> theme_validate(const Theme& theme) {
  static constexpr std::string_view kFamily =
      "must be `system`, `inter` or an installed font name (letters, digits, spaces, - and _)";
  if (!theme_name_is_valid(theme.meta.name)) {
    return std::unexpected(invalid(
        "meta.name",
        "must be 1\u201364 printable characters without quotes, brackets or punctuation used by CSS"));
  }
  const auto& t = theme.type;
  if (!family_is_valid(t.family_ui)) return std::unexpected(invalid("type.family_ui", kFamily));
  if (!family_is_valid(t.family_editor)) {
    return std::unexpected(invalid("type.family_editor", kFamily));
  }
  if (!family_is_valid(t.family_list)) return std::unexpected(invalid("type.family_list", kFamily));
  if (t.base_size_px < 12 || t.base_size_px > 20) {
    return std::unexpected(invalid("type.base_size_px", "must be between 12 and 20"));
  }
  const double lh = t.line_height.value;
  // Written as a negated range so that NaN, which TOML allows and `read_f64` accepts, is refused;
  // comparisons with NaN are false, so testing for below 1.0 or above 2.0 would let it through.
  if (!(lh >= 1.0 && lh <= 2.0)) {
    return std::unexpected(invalid("type.line_height", "must be between 1.0 and 2.0"));
  }
  // The value is unsigned, so the lower bound of 0 needs no test.
  if (theme.layout.radius_px > 24) {
    return std::unexpected(invalid("layout.radius_px", "must be between 0 and 24"));
  }
  if (theme.layout.preview_lines > 3) {
    return std::unexpected(invalid("layout.preview_lines", "must be between 0 and 3"));
  }
  return {};
}

// Tries a real encoding into a buffer that is then dropped, so true means that both the theme
// rules and the encoder accept the theme.
bool theme_storable(const Theme& theme) {
  if (!theme_validate(theme)) return false;
  Bytes out;
  return encode_theme(theme, out).has_value();
}

// The weights add up to 1, so black gives 0 and white gives 1; green counts most.
double theme_relative_luminance(const ThemeColor& c) noexcept {
  return 0.2126 * channel(c.red) + 0.7152 * channel(c.green) + 0.0722 * channel(c.blue);
}

// The lighter colour always goes on top, so the order of the arguments does not matter. White
// against black gives 1.05 / 0.05 = 21, and two equal colours give 1. The added 0.05 keeps the
// divisor above zero for black.
double theme_contrast_ratio(const ThemeColor& first, const ThemeColor& second) noexcept {
  const double a = theme_relative_luminance(first);
  const double b = theme_relative_luminance(second);
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

}  // namespace vantrel::proto
