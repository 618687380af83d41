/*
 * Describes the theme's tables to the JSON layer, from single colours and enumerations up to the
 * whole record, then the warnings and the parse result built on them. Colour and line height have
 * their own read and write functions, since each is one JSON value and not an object. The other
 * types hand a name and a list of texts or members to the Enum and Record bases. Each theme table
 * sets refuse_unknown for itself, while the two result records leave it out. A key is thus part of
 * the file format: renaming one makes existing themes fail, both for the unknown old key and for
 * the missing new one.
 */
#pragma once
// The stored theme record as the interface and theme files hold it: six tables, every member
// required and every unknown key refused at each level; colours written "#rrggbb", the line
// height a plain number. Reading checks only the JSON forms: names, sizes and ranges are the
// theme checks' (a radius of 30 reads; 300 does not fit a byte). Also the contrast warnings and
// the parse result.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/proto/account/theme.hpp"

namespace vantrel::ipc {

// Also what expecting() answers for a colour, so the wording stays the same wherever this constant
// is used.
inline constexpr std::string_view kColourFormText = "colours are written #rrggbb";

// A foreground and background colour pair (by key) whose contrast ratio is below 4.5.
struct ContrastWarning {
  // Holds a key such as "text_muted", not a colour value; the background is likewise one of
  // "background", "surface" or "surface_raised". With seven foregrounds and three backgrounds, a
  // theme gives at most 21 warnings.
  std::string foreground;
  std::string background;
  // Listed only when strictly below the limit: 4.49 is a warning, 4.5 is not. The defaulted
  // comparison is exact, so ratios that differ by rounding make two warnings unequal.
  double ratio = 0;
  friend bool operator==(const ContrastWarning&, const ContrastWarning&) = default;
};

// The hard-to-read pairs: each foreground (text, text_muted, accent, unread, flagged, warning,
// verified) against background, surface and surface_raised in turn, a ratio below 4.5 listed.
// The border takes part in none. The theme is not validated here.
std::vector<ContrastWarning> theme_contrast_warnings(const proto::Theme& theme);

// Warnings accompany a theme and do not replace it: a theme with poor contrast is still returned,
// and an empty list means that no pair fell below the limit.
struct ThemeParseView {
  proto::Theme theme;
  std::vector<ContrastWarning> warnings;
  friend bool operator==(const ThemeParseView&, const ThemeParseView&) = default;
};

// ---- descriptions

template <>
struct Json<proto::ThemeColor> {
  static void write(JsonWriter& w, const proto::ThemeColor& c);
  // The form is a "#" and six hex digits, two for each channel: "#ff8000" is red 255, green 128,
  // blue 0. A short form such as "#f80" does not match it.
  static ReadResult read(JsonRef v, proto::ThemeColor& out, const ReadCtx& c);
  static std::string expecting() { return std::string(kColourFormText); }
};

// The line height as a plain number (null when not finite, as every double is written).
template <>
struct Json<proto::LineHeight> {
  // The wrapper leaves no trace in the JSON: a height of 1.5 is written as 1.5, not as an object
  // with a "value" key.
  static void write(JsonWriter& w, const proto::LineHeight& v) {
    JsonCodec<double>::write(w, v.value);
  }
  // Reads straight into the wrapped number, with no range test, so a caller must still run the
  // theme checks before using the height.
  static ReadResult read(JsonRef v, proto::LineHeight& out, const ReadCtx& c) {
    return JsonCodec<double>::read(v, out.value, c);
  }
  static std::string expecting() { return JsonCodec<double>::expecting(); }
};

template <>
struct Json<proto::Base> : Enum<proto::Base> {
  static constexpr std::string_view name = "Base";
  // The array size is fixed by hand. One text too many does not compile, but one too few does and
  // leaves an empty text at the end, so change the size and the list together. This holds for the
  // other tables below too.
  static constexpr std::array<std::string_view, 2> table = {"dark", "light"};
  // The span points into the static table and copies nothing, so it stays valid for the whole run.
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<proto::Meta> : Record<proto::Meta> {
  static constexpr std::string_view name = "Meta";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("name", &proto::Meta::name),
        member("base", &proto::Meta::base),
    };
    return m;
  }
};

template <>
struct Json<proto::Colors> : Record<proto::Colors> {
  using R = proto::Colors;
  static constexpr std::string_view name = "Colors";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    // These keys are also the names that contrast warnings use. A colour added here is required at
    // once, so themes written before it no longer read unless it is given a default.
    static constexpr auto m = std::tuple{
        member("background", &R::background),
        member("surface", &R::surface),
        member("surface_raised", &R::surface_raised),
        member("text", &R::text),
        member("text_muted", &R::text_muted),
        member("accent", &R::accent),
        member("border", &R::border),
        member("unread", &R::unread),
        member("flagged", &R::flagged),
        member("warning", &R::warning),
        member("verified", &R::verified),
    };
    return m;
  }
};

template <>
struct Json<proto::Typography> : Record<proto::Typography> {
  using R = proto::Typography;
  static constexpr std::string_view name = "Typography";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("family_ui", &R::family_ui),     member("family_editor", &R::family_editor),
        member("family_list", &R::family_list), member("base_size_px", &R::base_size_px),
        member("line_height", &R::line_height),
    };
    return m;
  }
};

template <>
struct Json<proto::Density> : Enum<proto::Density> {
  static constexpr std::string_view name = "Density";
  // Texts go by position, so their order must follow the enumerators of proto::Density. The same
  // goes for the shadow, panes and side tables that follow.
  static constexpr std::array<std::string_view, 3> table = {"compact", "comfortable", "spacious"};
  static std::span<const std::string_view> names() { return table; }
};
template <>
struct Json<proto::Shadow> : Enum<proto::Shadow> {
  static constexpr std::string_view name = "Shadow";
  static constexpr std::array<std::string_view, 3> table = {"none", "low", "medium"};
  static std::span<const std::string_view> names() { return table; }
};
template <>
struct Json<proto::Panes> : Enum<proto::Panes> {
  static constexpr std::string_view name = "Panes";
  static constexpr std::array<std::string_view, 3> table = {"three", "two", "wide"};
  static std::span<const std::string_view> names() { return table; }
};
template <>
struct Json<proto::Side> : Enum<proto::Side> {
  static constexpr std::string_view name = "Side";
  static constexpr std::array<std::string_view, 2> table = {"left", "right"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<proto::Layout> : Record<proto::Layout> {
  using R = proto::Layout;
  static constexpr std::string_view name = "Layout";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    // The list sets no bounds on radius_px or preview_lines; a number that fits its field is read,
    // and the theme checks decide on it.
    static constexpr auto m = std::tuple{
        member("density", &R::density), member("radius_px", &R::radius_px),
        member("shadow", &R::shadow),   member("panes", &R::panes),
        member("sidebar", &R::sidebar), member("preview_lines", &R::preview_lines),
    };
    return m;
  }
};

template <>
struct Json<proto::Reading> : Record<proto::Reading> {
  static constexpr std::string_view name = "Reading";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    // A single member still goes into a tuple, so this record has the same shape as the others.
    static constexpr auto m =
        std::tuple{member("adapt_light_mail", &proto::Reading::adapt_light_mail)};
    return m;
  }
};

template <>
struct Json<proto::Toggle> : Enum<proto::Toggle> {
  static constexpr std::string_view name = "Toggle";
  // Three states and not a bool: "system" is a choice of its own, distinct from "off".
  static constexpr std::array<std::string_view, 3> table = {"system", "on", "off"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<proto::A11y> : Record<proto::A11y> {
  static constexpr std::string_view name = "A11y";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("high_contrast", &proto::A11y::high_contrast),
        member("reduced_motion", &proto::A11y::reduced_motion),
    };
    return m;
  }
};

template <>
struct Json<proto::Theme> : Record<proto::Theme> {
  static constexpr std::string_view name = "Theme";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    // The keys differ from the type names in places: "color" holds Colors and "type" holds
    // Typography. None of the six has a default, so a theme without "reading" is refused even if
    // the rest is complete.
    static constexpr auto m = std::tuple{
        member("meta", &proto::Theme::meta),       member("color", &proto::Theme::color),
        member("type", &proto::Theme::type),       member("layout", &proto::Theme::layout),
        member("reading", &proto::Theme::reading), member("a11y", &proto::Theme::a11y),
    };
    return m;
  }
};

template <>
struct Json<ContrastWarning> : Record<ContrastWarning> {
  static constexpr std::string_view name = "ContrastWarning";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("foreground", &ContrastWarning::foreground),
        member("background", &ContrastWarning::background),
        member("ratio", &ContrastWarning::ratio),
    };
    return m;
  }
};

template <>
struct Json<ThemeParseView> : Record<ThemeParseView> {
  static constexpr std::string_view name = "ThemeParseView";
  static const auto& members() {
    // The outer record does not set refuse_unknown, but the theme inside keeps its own strict rule
    // when this is read.
    static constexpr auto m = std::tuple{
        member("theme", &ThemeParseView::theme),
        member("warnings", &ThemeParseView::warnings),
    };
    return m;
  }
};

}  // namespace vantrel::ipc
