#pragma once
// An appearance theme as the interface and theme files hold it: six tables, every member
// required and every unknown key refused at each level; colours written "#rrggbb". Reading
// checks only the JSON forms: names, sizes and ranges are the theme checks' (a radius of 30
// reads; 300 does not fit a byte). Also the contrast warnings and the parse result.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vantrel/ipc/json/describe.hpp"

namespace vantrel::ipc {

// One colour: red, green and blue bytes.
struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

inline constexpr std::string_view kColourFormText = "colours are written #rrggbb";

enum class Base : std::uint8_t { Dark, Light };

struct Meta {
  std::string name;
  Base base = Base::Dark;
  friend bool operator==(const Meta&, const Meta&) = default;
};

struct Colors {
  Rgb background;
  Rgb surface;
  Rgb surface_raised;
  Rgb text;
  Rgb text_muted;
  Rgb accent;
  Rgb border;
  Rgb unread;
  Rgb flagged;
  Rgb warning;
  Rgb verified;
  friend bool operator==(const Colors&, const Colors&) = default;
};

struct Typography {
  std::string family_ui;
  std::string family_editor;
  std::string family_list;
  std::uint8_t base_size_px = 0;
  double line_height = 0;
  friend bool operator==(const Typography&, const Typography&) = default;
};

enum class Density : std::uint8_t { Compact, Comfortable, Spacious };
enum class Shadow : std::uint8_t { None, Low, Medium };
enum class Panes : std::uint8_t { Three, Two, Wide };
enum class Side : std::uint8_t { Left, Right };

struct Layout {
  Density density = Density::Comfortable;
  std::uint8_t radius_px = 0;
  Shadow shadow = Shadow::None;
  Panes panes = Panes::Three;
  Side sidebar = Side::Left;
  std::uint8_t preview_lines = 0;
  friend bool operator==(const Layout&, const Layout&) = default;
};

struct Reading {
  bool adapt_light_mail = false;
  friend bool operator==(const Reading&, const Reading&) = default;
};

enum class Toggle : std::uint8_t { System, On, Off };

struct A11y {
  bool high_contrast = false;
  Toggle reduced_motion = Toggle::System;
  friend bool operator==(const A11y&, const A11y&) = default;
};

struct Theme {
  Meta meta;
  Colors color;
  Typography type;
  Layout layout;
  Reading reading;
  A11y a11y;
  friend bool operator==(const Theme&, const Theme&) = default;
};

// A foreground and background colour pair (by key) whose contrast ratio is below 4.5.
struct ContrastWarning {
  std::string foreground;
  std::string background;
  double ratio = 0;
  friend bool operator==(const ContrastWarning&, const ContrastWarning&) = default;
};

struct ThemeParseView {
  Theme theme;
  std::vector<ContrastWarning> warnings;
  friend bool operator==(const ThemeParseView&, const ThemeParseView&) = default;
};

// ---- descriptions

template <>
struct Json<Rgb> {
  static void write(JsonWriter& w, const Rgb& c);
  static ReadResult read(JsonRef v, Rgb& out, const ReadCtx& c);
  static std::string expecting() { return std::string(kColourFormText); }
};

template <>
struct Json<Base> : Enum<Base> {
  static constexpr std::string_view name = "Base";
  static constexpr std::array<std::string_view, 2> table = {"dark", "light"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<Meta> : Record<Meta> {
  static constexpr std::string_view name = "Meta";
  static constexpr bool refuse_unknown = true;
  static inline const auto members = std::tuple{
      member("name", &Meta::name),
      member("base", &Meta::base),
  };
};

template <>
struct Json<Colors> : Record<Colors> {
  using R = Colors;
  static constexpr std::string_view name = "Colors";
  static constexpr bool refuse_unknown = true;
  static inline const auto members = std::tuple{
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
};

template <>
struct Json<Typography> : Record<Typography> {
  using R = Typography;
  static constexpr std::string_view name = "Typography";
  static constexpr bool refuse_unknown = true;
  static inline const auto members = std::tuple{
      member("family_ui", &R::family_ui),     member("family_editor", &R::family_editor),
      member("family_list", &R::family_list), member("base_size_px", &R::base_size_px),
      member("line_height", &R::line_height),
  };
};

template <>
struct Json<Density> : Enum<Density> {
  static constexpr std::string_view name = "Density";
  static constexpr std::array<std::string_view, 3> table = {"compact", "comfortable", "spacious"};
  static std::span<const std::string_view> names() { return table; }
};
template <>
struct Json<Shadow> : Enum<Shadow> {
  static constexpr std::string_view name = "Shadow";
  static constexpr std::array<std::string_view, 3> table = {"none", "low", "medium"};
  static std::span<const std::string_view> names() { return table; }
};
template <>
struct Json<Panes> : Enum<Panes> {
  static constexpr std::string_view name = "Panes";
  static constexpr std::array<std::string_view, 3> table = {"three", "two", "wide"};
  static std::span<const std::string_view> names() { return table; }
};
template <>
struct Json<Side> : Enum<Side> {
  static constexpr std::string_view name = "Side";
  static constexpr std::array<std::string_view, 2> table = {"left", "right"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<Layout> : Record<Layout> {
  using R = Layout;
  static constexpr std::string_view name = "Layout";
  static constexpr bool refuse_unknown = true;
  static inline const auto members = std::tuple{
      member("density", &R::density), member("radius_px", &R::radius_px),
      member("shadow", &R::shadow),   member("panes", &R::panes),
      member("sidebar", &R::sidebar), member("preview_lines", &R::preview_lines),
  };
};

template <>
struct Json<Reading> : Record<Reading> {
  static constexpr std::string_view name = "Reading";
  static constexpr bool refuse_unknown = true;
  static inline const auto members =
      std::tuple{member("adapt_light_mail", &Reading::adapt_light_mail)};
};

template <>
struct Json<Toggle> : Enum<Toggle> {
  static constexpr std::string_view name = "Toggle";
  static constexpr std::array<std::string_view, 3> table = {"system", "on", "off"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<A11y> : Record<A11y> {
  static constexpr std::string_view name = "A11y";
  static constexpr bool refuse_unknown = true;
  static inline const auto members = std::tuple{
      member("high_contrast", &A11y::high_contrast),
      member("reduced_motion", &A11y::reduced_motion),
  };
};

template <>
struct Json<Theme> : Record<Theme> {
  static constexpr std::string_view name = "Theme";
  static constexpr bool refuse_unknown = true;
  static inline const auto members = std::tuple{
      member("meta", &Theme::meta),       member("color", &Theme::color),
      member("type", &Theme::type),       member("layout", &Theme::layout),
      member("reading", &Theme::reading), member("a11y", &Theme::a11y),
  };
};

template <>
struct Json<ContrastWarning> : Record<ContrastWarning> {
  static constexpr std::string_view name = "ContrastWarning";
  static inline const auto members = std::tuple{
      member("foreground", &ContrastWarning::foreground),
      member("background", &ContrastWarning::background),
      member("ratio", &ContrastWarning::ratio),
  };
};

template <>
struct Json<ThemeParseView> : Record<ThemeParseView> {
  static constexpr std::string_view name = "ThemeParseView";
  static inline const auto members = std::tuple{
      member("theme", &ThemeParseView::theme),
      member("warnings", &ThemeParseView::warnings),
  };
};

}  // namespace vantrel::ipc
