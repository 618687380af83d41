// The theme file: a full round trip (meta as a section and inline), the refusals with their
// field named, and the contrast ratios at the 4.5 edge.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "vantrel/proto/account/theme_file.hpp"

namespace vantrel::proto {
namespace {

// Radius 24 and three preview lines sit on their upper limits, so the refusal cases below need to
// add just one. The text edits in this file also search for these exact values, so changing one
// here means changing the matching strings.
Theme valid_theme() {
  Theme t;
  // The square brackets in the name check that a quoted value is not mistaken for a table header.
  t.meta = {"Dusk [v2]", Base::Light};
  t.color = {{0xff, 0xff, 0xff}, {0xf0, 0xf0, 0xf0}, {0xe8, 0xe8, 0xe8}, {0, 0, 0},
             {0x40, 0x40, 0x40}, {26, 43, 60},       {0x77, 0x77, 0x77}, {0, 0x20, 0x80},
             {0x80, 0, 0},       {0x60, 0x30, 0},    {0, 0x50, 0}};
  // 1.5 has an exact binary form, so comparing the theme after a round trip needs no tolerance.
  t.type = {"Segoe UI", "Fira_Code-2", "system", 14, {1.5}};
  t.layout = {Density::Spacious, 24, Shadow::Low, Panes::Wide, Side::Right, 3};
  t.reading = {true};
  t.a11y = {false, Toggle::Off};
  return t;
}

// Edits the first match only. A pattern that is not found records a failure and returns the text
// unchanged, so a case cannot quietly test the unedited theme. EXPECT is used because ASSERT
// cannot appear in a function that returns a value.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ThemeFile, RoundTripOfAFullTheme) {
  const Theme theme = valid_theme();
  const std::string text = theme_to_toml(theme);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(text.rfind("[meta]\nname = \"Dusk [v2]\"\nbase = \"light\"\n", 0), 0u) << text;
  EXPECT_NE(text.find("\naccent = \"#1a2b3c\"\n"), std::string::npos);
  Theme zeros = theme;
  // Small components must keep two digits: 0, 128 and 255 become 00, 80 and ff.
  zeros.color.background = {0, 128, 255};
  EXPECT_NE(theme_to_toml(zeros).find("[color]\nbackground = \"#0080ff\"\n"), std::string::npos);
  EXPECT_NE(text.find("\nline_height = 1.5\n"), std::string::npos);
  EXPECT_NE(text.find("\n\n[a11y]\nhigh_contrast = false\nreduced_motion = \"off\"\n"),
            std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  std::size_t empty_lines = 0;
  // Starts at 1 because each character is compared with the one before it; two newlines in a row
  // mean one empty line.
  for (std::size_t i = 1; i < text.size(); ++i)
    empty_lines += text[i] == '\n' && text[i - 1] == '\n';
  // Six tables have five gaps between them, so this also rules out an empty line at the end of the
  // file.
  EXPECT_EQ(empty_lines, 5u);

  auto read = theme_from_text(text);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, theme);
  // Writing the theme that was read gives the same bytes, so saving again does not alter a file.
  EXPECT_EQ(theme_to_toml(*read), text);

  // The meta table inline and moved to the end, other tables reordered, comments: the same theme.
  std::string moved = replace(text, "[meta]\nname = \"Dusk [v2]\"\nbase = \"light\"\n\n", "");
  // The inline table goes ahead of every header, because in TOML a key written after a header
  // belongs to that table. Its two keys are also swapped, to show that their order does not
  // matter.
  moved = "# a comment\nmeta = { base = \"light\", name = \"Dusk [v2]\" }\n\n" + moved;
  auto inline_read = theme_from_text(moved);
  ASSERT_TRUE(inline_read) << inline_read.error().text();
  EXPECT_EQ(*inline_read, theme);

  // The two forms the writer never produces: a table as an array in field order, a value name as
  // a table of one empty entry.
  std::string alternative = replace(text, "[reading]\nadapt_light_mail = true\n", "");
  // Goes first for the same reason. The original table was cut out beforehand, as defining reading
  // twice is not valid TOML.
  alternative = "reading = [true]\n" + alternative;
  alternative = replace(alternative, "reduced_motion = \"off\"", "reduced_motion = { off = {} }");
  auto alt_read = theme_from_text(alternative);
  ASSERT_TRUE(alt_read) << alt_read.error().text();
  EXPECT_EQ(*alt_read, theme);

  // An upper-case colour is read and written back in lower case; an integer line height is a float.
  auto upper = theme_from_text(
      replace(replace(text, "\"#1a2b3c\"", "\"#1A2B3C\""), "line_height = 1.5", "line_height = 2"));
  ASSERT_TRUE(upper) << upper.error().text();
  EXPECT_EQ(upper->color.accent, (ThemeColor{26, 43, 60}));
  // The line height 2 comes back as 2.0, which keeps it a float in the file.
  const std::string rewritten = theme_to_toml(*upper);
  EXPECT_NE(rewritten.find("accent = \"#1a2b3c\""), std::string::npos);
  EXPECT_NE(rewritten.find("line_height = 2.0\n"), std::string::npos);
}

TEST(ThemeFile, RefusalsNameTheField) {
  const std::string text = theme_to_toml(valid_theme());
  // The subtraction is unsigned, so the theme text has to be shorter than the limit or the fill
  // length would wrap to a huge number.
  std::string padded = text + std::string(kThemeFileMaxBytes - text.size(), '#');
  padded[text.size()] = '\n';  // a comment line up to exactly the limit
  ASSERT_EQ(padded.size(), kThemeFileMaxBytes);
  // Shows that the padded text is accepted at the limit, so the first case, one byte longer, can
  // fail for its size alone.
  ASSERT_TRUE(theme_from_text(padded)) << theme_from_text(padded).error().text();

  struct Case {
    std::string text;
    std::string message;
  };
  // Errors come in stages. Size is checked first, then the shape of the file, whose messages start
  // with "the theme file is not valid", and last the theme's own rules, which name the field path.
  // A radius of 300 does not fit a u8 and fails on shape; 25 fits but breaks the rule of 24.
  // Likewise nan reads as a float and is caught by the range rule.
  const Case cases[] = {
      {padded + "#", "the theme file is larger than 16384 bytes"},
      {"", "the theme file is not valid: missing field `meta`"},
      {text + "\n[extra]\nx = 1\n",
       "the theme file is not valid: unknown field `extra`, expected one of `meta`, `color`, "
       "`type`, `layout`, `reading`, `a11y`"},
      {replace(text, "[reading]\nadapt_light_mail = true\n", "[reading]\n"),
       "the theme file is not valid: missing field `adapt_light_mail`"},
      {replace(text, "\"#1a2b3c\"", "\"#12345\""),
       "the theme file is not valid: colours are written #rrggbb"},
      {replace(text, "\"#1a2b3c\"", "5"),
       "the theme file is not valid: invalid type: integer `5`, expected a string"},
      // color is visited before meta: the bad colour is reported, not the extra meta key.
      {replace(replace(text, "base = \"light\"", "base = \"light\"\ntint = 1"), "\"#1a2b3c\"",
               "\" #1a2b3c\""),
       "the theme file is not valid: colours are written #rrggbb"},
      {replace(text, "base = \"light\"", "base = \"light\"\ntint = 1"),
       "the theme file is not valid: unknown field `tint`, expected `name` or `base`"},
      // The meta entries are read in byte order: base before name, whatever the text's order.
      {replace(text, "name = \"Dusk [v2]\"\nbase = \"light\"", "name = 5\nbase = 1"),
       "the theme file is not valid: wanted string or table"},
      {replace(text, "name = \"Dusk [v2]\"\nbase = \"light\"", "base = 1"),
       "the theme file is not valid: wanted string or table"},
      {replace(text, "name = \"Dusk [v2]\"\n", ""),
       "the theme file is not valid: missing field `name`"},
      {replace(text, "base = \"light\"\n", ""),
       "the theme file is not valid: missing field `base`"},
      {replace(text, "base = \"light\"", "base = \"sepia\""),
       "the theme file is not valid: unknown variant `sepia`, expected `dark` or `light`"},
      {replace(text, "[meta]", "meta = \"Dusk\"\n[unused]"),
       "the theme file is not valid: invalid type: string \"Dusk\", expected struct Meta"},
      {replace(text, "base = \"light\"", "base = \"Dark\""),
       "the theme file is not valid: unknown variant `Dark`, expected `dark` or `light`"},
      {replace(text, "reduced_motion = \"off\"", "reduced_motion = true"),
       "the theme file is not valid: wanted string or table"},
      {replace(text, "radius_px = 24", "radius_px = 300"),
       "the theme file is not valid: invalid value: integer `300`, expected u8"},
      {replace(text, "base_size_px = 14", "base_size_px = 14.0"),
       "the theme file is not valid: invalid type: floating point `14.0`, expected u8"},
      {replace(text, "line_height = 1.5", "line_height = \"1.5\""),
       "the theme file is not valid: invalid type: string \"1.5\", expected f64"},
      {replace(text, "line_height = 1.5", "line_height = nan"),
       "`type.line_height` must be between 1.0 and 2.0"},
      {replace(text, "radius_px = 24", "radius_px = 25"),
       "`layout.radius_px` must be between 0 and 24"},
      {replace(text, "preview_lines = 3", "preview_lines = 4"),
       "`layout.preview_lines` must be between 0 and 3"},
      {replace(text, "\"Segoe UI\"", "\"Segoe UI, Arial\""),
       "`type.family_ui` must be `system`, `inter` or an installed font name (letters, digits, "
       "spaces, - and _)"},
      // Only the first broken rule: the name, not the size.
      {replace(replace(text, "\"Dusk [v2]\"", "\" Dusk\""), "base_size_px = 14",
               "base_size_px = 21"),
       "`meta.name` must be 1\u201364 printable characters without quotes, brackets or "
       "punctuation used by CSS"},
  };
  for (const auto& c : cases) {
    auto r = theme_from_text(c.text);
    // Stops at the first text that is wrongly accepted, since there would be no error to read on
    // the next line.
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().text(), c.message);
  }
  // The invalid kind carries the field path on its own.
  auto r = theme_from_text(replace(text, "radius_px = 24", "radius_px = 25"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ThemeError::Kind::Invalid);
  EXPECT_EQ(r.error().field, "layout.radius_px");
}

TEST(ThemeFile, NameAndFamilyRules) {
  std::string accented;
  // 64 accented letters take 128 bytes in UTF-8, so this name passes only if the length is counted
  // in characters. One more letter makes 65 and fails.
  for (int i = 0; i < 64; ++i) accented += "\u00e9";
  struct Case {
    std::string name;
    bool valid;
  };
  // Punctuation is not refused as a whole: = , # & and square brackets pass, while round and curly
  // brackets, slashes, quotes, colon, semicolon and < do not. The last row is a byte that is not
  // valid UTF-8.
  const Case cases[] = {
      {accented, true},
      {accented + "e", false},
      {"", false},
      {"Night owl", true},
      {"a=b [c], #d & e", true},
      {" lead", false},
      {"trail ", false},
      {"a(b", false},
      {"a/b", false},
      {"a:b", false},
      {"a;b", false},
      {"a<b", false},
      {"it's", false},
      {"a\"b", false},
      {"a{b", false},
      {"a\\b", false},
      {"a\tb", false},
      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(theme_name_is_valid(c.name), c.valid) << c.name;

  Theme t = valid_theme();
  // Only this field changes between checks, so the result depends on the family name alone.
  // Letters outside ASCII are accepted.
  for (const char* family : {"Noto Sans JP", "\u660e\u671d", "inter"}) {
    t.type.family_list = family;
    EXPECT_TRUE(theme_validate(t)) << family;
  }
  // A full stop is not among the allowed characters, so one at the end is enough to refuse the
  // name.
  t.type.family_list = "Arial.";
  EXPECT_FALSE(theme_validate(t));
}

TEST(ThemeFile, ContrastRatios) {
  const ThemeColor black{0, 0, 0}, white{255, 255, 255};
  // The ratio is (lighter + 0.05) / (darker + 0.05) over relative luminance, so white on black
  // gives 1.05 / 0.05 = 21. Swapping the colours must not change it, and equal colours give 1.
  EXPECT_DOUBLE_EQ(theme_contrast_ratio(black, white), 21.0);
  EXPECT_DOUBLE_EQ(theme_contrast_ratio(white, black), 21.0);
  EXPECT_DOUBLE_EQ(theme_contrast_ratio(white, white), 1.0);
  // These two greys are one step apart and fall on either side of 4.5. The tolerance of 0.01 is
  // small enough to keep them there: at least 4.53 for the first and at most 4.49 for the second.
  EXPECT_NEAR(theme_contrast_ratio({0x76, 0x76, 0x76}, white), 4.54, 0.01);
  EXPECT_NEAR(theme_contrast_ratio({0x77, 0x77, 0x77}, white), 4.48, 0.01);
}

}  // namespace
}  // namespace vantrel::proto
