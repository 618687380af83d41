#pragma once
// The custom theme a user defines: its record as the app settings row stores it. Colours are
// written as the text "#rrggbb" (lower case; either case is read, and an upper-case colour then
// fails the canonical check of the record that holds it); the line height keeps its 8 bytes
// exactly, so any bit pattern, a NaN included, reads and writes back unchanged.

#include <array>
#include <bit>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

enum class Base : std::uint8_t { Dark, Light };
VANTREL_WIRE_ENUM(Base, Light)
enum class Density : std::uint8_t { Compact, Comfortable, Spacious };
VANTREL_WIRE_ENUM(Density, Spacious)
enum class Shadow : std::uint8_t { None, Low, Medium };
VANTREL_WIRE_ENUM(Shadow, Medium)
enum class Panes : std::uint8_t { Three, Two, Wide };
VANTREL_WIRE_ENUM(Panes, Wide)
enum class Side : std::uint8_t { Left, Right };
VANTREL_WIRE_ENUM(Side, Right)
enum class Toggle : std::uint8_t { System, On, Off };
VANTREL_WIRE_ENUM(Toggle, Off)

struct ThemeColor {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const ThemeColor&, const ThemeColor&) = default;
};

// A 64-bit floating-point number held by its bits: two values are equal when their bits are.
struct LineHeight {
  double value = 0.0;
  friend bool operator==(const LineHeight& a, const LineHeight& b) noexcept {
    return std::bit_cast<std::uint64_t>(a.value) == std::bit_cast<std::uint64_t>(b.value);
  }
};

struct Meta {
  std::string name;
  Base base = Base::Dark;
  VANTREL_FIELDS(name, base)
  friend bool operator==(const Meta&, const Meta&) = default;
};

struct Colors {
  ThemeColor background;
  ThemeColor surface;
  ThemeColor surface_raised;
  ThemeColor text;
  ThemeColor text_muted;
  ThemeColor accent;
  ThemeColor border;
  ThemeColor unread;
  ThemeColor flagged;
  ThemeColor warning;
  ThemeColor verified;
  VANTREL_FIELDS(background, surface, surface_raised, text, text_muted, accent, border, unread,
                 flagged, warning, verified)
  friend bool operator==(const Colors&, const Colors&) = default;
};

struct Typography {
  std::string family_ui;
  std::string family_editor;
  std::string family_list;
  std::uint8_t base_size_px = 0;
  LineHeight line_height;
  VANTREL_FIELDS(family_ui, family_editor, family_list, base_size_px, line_height)
  friend bool operator==(const Typography&, const Typography&) = default;
};

struct Layout {
  Density density = Density::Compact;
  std::uint8_t radius_px = 0;
  Shadow shadow = Shadow::None;
  Panes panes = Panes::Three;
  Side sidebar = Side::Left;
  std::uint8_t preview_lines = 0;
  VANTREL_FIELDS(density, radius_px, shadow, panes, sidebar, preview_lines)
  friend bool operator==(const Layout&, const Layout&) = default;
};

struct Reading {
  bool adapt_light_mail = false;
  VANTREL_FIELDS(adapt_light_mail)
  friend bool operator==(const Reading&, const Reading&) = default;
};

struct A11y {
  bool high_contrast = false;
  Toggle reduced_motion = Toggle::System;
  VANTREL_FIELDS(high_contrast, reduced_motion)
  friend bool operator==(const A11y&, const A11y&) = default;
};

struct Theme {
  Meta meta;
  Colors color;
  Typography type;
  Layout layout;
  Reading reading;
  A11y a11y;
  VANTREL_FIELDS(meta, color, type, layout, reading, a11y)
  friend bool operator==(const Theme&, const Theme&) = default;
};

// The colour's seven characters: "#" and two lower-case hexadecimal digits per channel.
std::array<char, 7> theme_color_text(const ThemeColor& c) noexcept;
// Parses "#" and six hexadecimal digits of either case; anything else is none.
std::optional<ThemeColor> parse_theme_color(std::string_view text) noexcept;

template <>
struct Codec<ThemeColor> {
  template <class Sink>
  static WireResult encode(Sink& s, const ThemeColor& c) {
    const auto text = theme_color_text(c);
    return detail::write_len_prefixed(
        s, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // A text of any length (UnexpectedEnd, BadUtf8), then the colour parse (Custom). The text is
  // only borrowed from the input.
  static WireResult decode(Reader& r, ThemeColor& c) {
    auto b = detail::read_len_prefixed(r);
    if (!b) return wire_fail(b.error());
    if (!is_valid_utf8(*b)) return wire_fail(WireErrorKind::BadUtf8);
    auto parsed = parse_theme_color({reinterpret_cast<const char*>(b->data()), b->size()});
    if (!parsed) return wire_fail(WireErrorKind::Custom);
    c = *parsed;
    return {};
  }
};

template <>
struct Codec<LineHeight> {
  template <class Sink>
  static WireResult encode(Sink& s, const LineHeight& v) {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(v.value);
    std::uint8_t le[8];
    for (auto& byte : le) {
      byte = static_cast<std::uint8_t>(bits);
      bits >>= 8;
    }
    return put_bytes(s, ByteView(le, 8));
  }
  static WireResult decode(Reader& r, LineHeight& v) {
    auto b = r.take(8);
    if (!b) return wire_fail(b.error());
    std::uint64_t bits = 0;
    for (std::size_t i = 8; i-- > 0;) bits = (bits << 8) | (*b)[i];
    v.value = std::bit_cast<double>(bits);
    return {};
  }
};

// An option of Theme at the reader's position: the tag, then the record when the tag is 1.
std::expected<std::optional<Theme>, WireErrorKind> decode_theme(Reader& r);
// The canonical check of a present theme (the caller compares the option tag first).
WireResult expect_theme(ExpectReader& r, const Theme& theme);
// Appends a present theme's record (the caller writes the option tag first). Only a text that is
// not UTF-8 fails; `out` is then left as it was.
std::expected<void, ProtoError> encode_theme(const Theme& theme, Bytes& out);
// One colour: a text, then the colour parse.
std::expected<ThemeColor, WireErrorKind> decode_theme_color_element(Reader& r);

}  // namespace vantrel::proto
