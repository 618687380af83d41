#include "vantrel/ipc/settings/theme.hpp"

namespace vantrel::ipc {

namespace {
int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

void Json<Rgb>::write(JsonWriter& w, const Rgb& c) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char text[7] = {
      '#',           kHex[c.r >> 4], kHex[c.r & 15], kHex[c.g >> 4], kHex[c.g & 15], kHex[c.b >> 4],
      kHex[c.b & 15]};
  w.string(std::string_view(text, sizeof text));
}

ReadResult Json<Rgb>::read(JsonRef v, Rgb& out, const ReadCtx&) {
  const auto refused = [] { return std::unexpected(ReadError{std::string(kColourFormText)}); };
  if (v.type() != JsonType::String) return refused();
  const std::string_view s = v.as_string();
  if (s.size() != 7 || s[0] != '#') return refused();
  std::uint8_t bytes[3];
  for (int i = 0; i < 3; ++i) {
    const int hi = hex_digit(s[1 + 2 * i]);
    const int lo = hex_digit(s[2 + 2 * i]);
    if (hi < 0 || lo < 0) return refused();
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  out = Rgb{bytes[0], bytes[1], bytes[2]};
  return {};
}

}  // namespace vantrel::ipc
