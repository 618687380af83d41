/*
 * Reads and writes theme colours as JSON strings, and lists the foreground and background pairs of
 * a theme whose contrast is too low.
 */
#include "vantrel/ipc/settings/theme.hpp"

#include "vantrel/proto/account/theme_file.hpp"

#include <algorithm>
#include <utility>

namespace vantrel::ipc {

void Json<proto::ThemeColor>::write(JsonWriter& w, const proto::ThemeColor& c) {
  const auto text = proto::theme_color_text(c);
  w.string(std::string_view(text.data(), text.size()));
}

// A value that is not a string and a string that does not parse give the same error, and out is
// written only on success.
ReadResult Json<proto::ThemeColor>::read(JsonRef v, proto::ThemeColor& out, const ReadCtx&) {
  const auto refused = [] { return std::unexpected(ReadError{std::string(kColourFormText)}); };
  if (v.type() != JsonType::String) return refused();
  const auto parsed = proto::parse_theme_color(v.as_string());
  if (!parsed) return refused();
  out = *parsed;
  return {};
}

std::vector<ContrastWarning> theme_contrast_warnings(const proto::Theme& theme) {
  const auto& c = theme.color;
  const std::pair<std::string_view, const proto::ThemeColor*> grounds[] = {
      {"background", &c.background},
      {"surface", &c.surface},
      {"surface_raised", &c.surface_raised}};
  const std::pair<std::string_view, const proto::ThemeColor*> fores[] = {
      {"text", &c.text},        {"text_muted", &c.text_muted}, {"accent", &c.accent},
      {"unread", &c.unread},    {"flagged", &c.flagged},       {"warning", &c.warning},
      {"verified", &c.verified}};
  // The 3 here and in both loops has to match the number of entries in grounds.
  double ground_lum[3];
  for (std::size_t i = 0; i < 3; ++i)
    ground_lum[i] = proto::theme_relative_luminance(*grounds[i].second);
  std::vector<ContrastWarning> out;
  for (const auto& [fname, fcolor] : fores) {
    const double f = proto::theme_relative_luminance(*fcolor);
    for (std::size_t i = 0; i < 3; ++i) {
      const double b = ground_lum[i];
      // This is the WCAG contrast ratio, with the lighter luminance on top so that the order of
      // the pair does not matter. Luminances 1.0 and 0.2 give 1.05 / 0.25 = 4.2, which is
      // reported; 1.0 and 0.0 give 21.
      const double ratio = (std::max(f, b) + 0.05) / (std::min(f, b) + 0.05);
      if (ratio < 4.5) out.push_back({std::string(fname), std::string(grounds[i].first), ratio});
    }
  }
  return out;
}

}  // namespace vantrel::ipc
