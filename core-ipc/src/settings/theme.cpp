#include "vantrel/ipc/settings/theme.hpp"

namespace vantrel::ipc {

void Json<proto::ThemeColor>::write(JsonWriter& w, const proto::ThemeColor& c) {
  const auto text = proto::theme_color_text(c);
  w.string(std::string_view(text.data(), text.size()));
}

ReadResult Json<proto::ThemeColor>::read(JsonRef v, proto::ThemeColor& out, const ReadCtx&) {
  const auto refused = [] { return std::unexpected(ReadError{std::string(kColourFormText)}); };
  if (v.type() != JsonType::String) return refused();
  const auto parsed = proto::parse_theme_color(v.as_string());
  if (!parsed) return refused();
  out = *parsed;
  return {};
}

}  // namespace vantrel::ipc
