#include <array>

#include "vantrel/proto/text/url.hpp"
#include "vantrel/shell/host/desktop_services.hpp"

namespace vantrel::shell::host {

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr std::array<std::uint32_t, 4> kMin{0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

OpenError invalid(std::string message) {
  return OpenError{OpenError::Kind::InvalidInput, std::move(message)};
}

std::optional<std::string> language_value(std::optional<std::string_view> v) {
  if (!v || v->empty() || *v == "C" || *v == "POSIX") return std::nullopt;
  return std::string(*v);
}

}  // namespace

std::vector<std::string> links_in(const std::vector<std::string>& arguments,
                                  const std::vector<std::string>& schemes) {
  if (arguments.size() != 2) return {};
  const auto& arg = arguments[1];
  auto url = proto::Url::parse(arg);
  if (!url) return {};
  // The parser lower-cases the scheme: compare the text as written.
  const auto colon = arg.find(':');
  if (colon == std::string::npos) return {};
  const std::string_view written(arg.data(), colon);
  for (const auto& s : schemes)
    if (written == s && url->scheme() == s) return {arg};
  return {};
}

std::optional<OpenError> check_open_url(std::string_view url) {
  if (url.empty()) return invalid("the URL is empty");
  if (url.front() == '-') return invalid("the URL begins with '-'");
  if (!valid_utf8(url)) return invalid("the URL is not valid UTF-8");
  return std::nullopt;
}

std::optional<OpenError> check_open_path(std::string_view path) {
  if (!valid_utf8(path)) return invalid("the path is not valid UTF-8");
  if (path.find('"') != std::string_view::npos) return invalid("the path contains '\"'");
  if (path.empty() || path.front() == '-') return invalid("the path begins with '-'");
  if (path.front() != '/') return invalid("the path is not absolute");
  return std::nullopt;
}

std::optional<std::string> first_language_of(std::optional<std::string_view> language,
                                             std::optional<std::string_view> lc_all,
                                             std::optional<std::string_view> lc_messages,
                                             std::optional<std::string_view> lang) {
  if (language) {
    const auto first = language->substr(0, language->find(':'));
    if (auto v = language_value(first)) return v;
  }
  for (auto v : {lc_all, lc_messages, lang})
    if (auto l = language_value(v)) return l;
  return std::nullopt;
}

}  // namespace vantrel::shell::host
