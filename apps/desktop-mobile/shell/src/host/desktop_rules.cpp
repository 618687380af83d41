/*
 * Decides by text alone what the shell takes from the desktop: a link in the launch arguments, a
 * URL or path to open, and the first interface language. The functions keep no state and get the
 * language settings as parameters, so the caller reads the environment. The open checks return
 * nullopt for accepted input and an InvalidInput error for the rest.
 */
#include <array>

#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/proto/text/url.hpp"
#include "vantrel/shell/host/desktop_services.hpp"

namespace vantrel::shell::host {

namespace {

OpenError invalid(std::string message) {
  return OpenError{OpenError::Kind::InvalidInput, std::move(message)};
}

// "C" and "POSIX" name no language, so they count as unset, like an empty value.
std::optional<std::string> language_value(std::optional<std::string_view> v) {
  if (!v || v->empty() || *v == "C" || *v == "POSIX") return std::nullopt;
  return std::string(*v);
}

}  // namespace

std::vector<std::string> links_in(const std::vector<std::string>& arguments,
                                  const std::vector<std::string>& schemes) {
  // Accepts the program name plus exactly one argument; a second link or an extra flag gives an
  // empty list.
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
  if (!proto::is_valid_utf8(url)) return invalid("the URL is not valid UTF-8");
  return std::nullopt;
}

std::optional<OpenError> check_open_path(std::string_view path) {
  if (!proto::is_valid_utf8(path)) return invalid("the path is not valid UTF-8");
  if (path.find('"') != std::string_view::npos) return invalid("the path contains '\"'");
  if (path.empty() || path.front() == '-') return invalid("the path begins with '-'");
  // An empty path was turned away above, so front() has a character to read.
  if (path.front() != '/') return invalid("the path is not absolute");
  return std::nullopt;
}

std::optional<std::string> first_language_of(std::optional<std::string_view> language,
                                             std::optional<std::string_view> lc_all,
                                             std::optional<std::string_view> lc_messages,
                                             std::optional<std::string_view> lang) {
  if (language) {
    // LANGUAGE may be a colon list: "de:en" gives "de", while "C:de" moves on to lc_all.
    const auto first = language->substr(0, language->find(':'));
    if (auto v = language_value(first)) return v;
  }
  for (auto v : {lc_all, lc_messages, lang})
    if (auto l = language_value(v)) return l;
  return std::nullopt;
}

}  // namespace vantrel::shell::host
