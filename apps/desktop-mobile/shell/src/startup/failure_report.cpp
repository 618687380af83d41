/*
 * Turns a failed start into a log event, a recorded outcome and a message in the user's language,
 * then ends the process. report_startup_outcome drives the path: it names the outcome, finds a
 * locale, has startup_failure_text pick a sentence from a compile-time table and fill its
 * placeholders, and shows the result on stderr and in a message box where that hook is set.
 * startup_language reduces a raw locale to one tag, and row_of turns that tag into a table row,
 * with US English as the last resort.
 */
#include <algorithm>
#include <array>
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "vantrel/proto/deployment/deployment_install.hpp"
#include "vantrel/proto/text/ascii_case.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/crash/crash_reports.hpp"
#include "vantrel/shell/startup/setup.hpp"

namespace vantrel::shell {
namespace {

constexpr std::string_view kStartupTarget = "vantrel::shell::startup";

// One language's row. The views own nothing, so their text needs static storage, which the
// literals of the table have. The texts may carry the placeholders {variable}, {path}, {error} and
// {name}, which fill replaces.
struct FailureTexts {
  std::string_view tag;
  std::string_view title;
  std::string_view unreadable;
  std::string_view not_valid;
  std::string_view built_in;
  std::string_view tray;
  std::string_view settings;
};

// Rows in the included list pass seven arguments in the field order of FailureTexts. The macro
// supplies the trailing comma, so the list needs no separators of its own.
#define VANTREL_STARTUP_TEXT(tag, title, unreadable, not_valid, built_in, tray, settings) \
  FailureTexts{tag, title, unreadable, not_valid, built_in, tray, settings},
constexpr FailureTexts kFailureTexts[] = {
#include "failure_texts.inc"
};
#undef VANTREL_STARTUP_TEXT

constexpr std::string_view kEnglishTag = "en-US";

// Changes A to Z only and ignores the C locale, so the bytes of a non-ASCII character pass through
// unchanged.
char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
bool all_digits(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An unknown tag falls back by calling row_of again with en-US. The table must therefore keep an
// en-US row, or the recursion has no end.
const FailureTexts& row_of(std::string_view tag) {
  for (const FailureTexts& row : kFailureTexts)
    if (row.tag == tag) return row;
  return row_of(kEnglishTag);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    // Continues behind the inserted text, so a value that contains its own placeholder is not
    // expanded again and the loop ends.
    at += to.size();
  }
}

std::string fill(std::string_view text, std::string_view path, std::string_view error) {
  std::string out(text);
  replace_all(out, "{variable}", config::kDeploymentVariable);
  replace_all(out, "{path}", path);
  replace_all(out, "{error}", error);
  replace_all(out, "{name}", "Quenvale");
  return out;
}

std::optional<std::string> environment_locale() {
  // Follows the POSIX order of precedence. An empty variable counts as unset: with LC_ALL empty,
  // LC_MESSAGES unset and LANG=de_DE.UTF-8 the result is de_DE.UTF-8.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return std::string(v);
  }
  return std::nullopt;
}

}  // namespace

// Tries an exact tag first, then rules by language and region, then the first row with the same
// language. For example, de_AT.UTF-8 is cut to de_AT and becomes de-AT; without a row of that
// name, language de leads to de-DE. The returned view points at static text, never into the locale
// argument.
std::string_view startup_language(std::optional<std::string_view> locale) noexcept {
  if (!locale) return kEnglishTag;
  std::string_view cut = *locale;
  if (auto at = cut.find_first_of("@."); at != std::string_view::npos) cut = cut.substr(0, at);
  std::string tag(cut);
  std::replace(tag.begin(), tag.end(), '_', '-');
  for (const FailureTexts& row : kFailureTexts)
    if (proto::ascii_iequal(row.tag, tag)) return row.tag;

  std::string language, script, region;
  std::size_t start = 0;
  bool first = true;
  while (start <= tag.size()) {
    // A missing hyphen gives npos, which min turns into the end of the tag. The next start then
    // lies past the end and the loop stops.
    const std::size_t end = std::min(tag.find('-', start), tag.size());
    const std::string_view part = std::string_view(tag).substr(start, end - start);
    if (first) {
      for (char c : part) language.push_back(ascii_lower(c));
      first = false;
    } else if (part.size() == 4 && script.empty()) {
      script = part;
    } else if (region.empty() && (part.size() == 2 || (part.size() == 3 && all_digits(part)))) {
      for (char c : part) region.push_back(ascii_upper(c));
    }
    start = end + 1;
  }

  if (language.size() == 2) {
    static constexpr std::array<std::string_view, 14> kBritish = {
        "GB", "IE", "AU", "NZ", "ZA", "IN", "SG", "HK", "MT", "CY", "GI", "IM", "JE", "GG"};
    if (language == "en" && std::find(kBritish.begin(), kBritish.end(), region) != kBritish.end())
      return "en-GB";
    // A region other than ES selects Latin American Spanish, so es_MX gives es-419, while plain es
    // falls through to es-ES below.
    if (language == "es" && !region.empty() && region != "ES") return "es-419";
    if (language == "pt" && !region.empty() && region != "BR") return "pt-PT";
    // Only a Simplified Chinese row is mapped, so Traditional Chinese, known by region or by the
    // script Hant, gets English instead.
    if (language == "zh" && (region == "TW" || region == "HK" || region == "MO"))
      return kEnglishTag;
    if (language == "zh" && proto::ascii_iequal(script, "hant")) return kEnglishTag;
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kByLanguage = {{
        {"en", "en-US"},
        {"es", "es-ES"},
        {"fr", "fr-FR"},
        {"de", "de-DE"},
        {"pt", "pt-BR"},
        {"sr", "sr-Latn"},
        {"no", "nb"},
        {"nn", "nb"},
        {"zh", "zh-Hans"},
        {"nb", "nb"},
    }};
    for (const auto& [lang, row] : kByLanguage)
      if (lang == language) return row;
  }
  for (const FailureTexts& row : kFailureTexts) {
    const std::string_view base = row.tag.substr(0, row.tag.find('-'));
    if (base == language) return row.tag;
  }
  return kEnglishTag;
}

std::string_view startup_outcome_name(const StartupError& error) noexcept {
  if (const auto* d = std::get_if<DeploymentStartupError>(&error))
    return config::deployment_load_outcome(d->error);
  if (std::holds_alternative<TrayStartupError>(error)) return "tray_setup_failed";
  return "settings_setup_failed";
}

std::string startup_error_cause(const StartupError& error) {
  if (const auto* d = std::get_if<DeploymentStartupError>(&error)) return config::display(d->error);
  if (const auto* t = std::get_if<TrayStartupError>(&error)) return t->error;
  // Takes for granted that settings is the one alternative left. A new alternative in StartupError
  // needs its own branch here, as std::get would throw.
  return std::get<SettingsStartupError>(error).error;
}

StartupText startup_failure_text(const StartupError& error,
                                 std::optional<std::string_view> locale) {
  const FailureTexts& row = row_of(startup_language(locale));
  std::string_view message;
  std::string path;
  if (const auto* d = std::get_if<DeploymentStartupError>(&error)) {
    // Without a path the deployment text did not come from the environment variable, so the
    // message speaks of the built-in one and path stays empty.
    if (!d->path) {
      message = row.built_in;
    } else {
      path = *d->path;
      message = d->error.kind == config::DeploymentError::Kind::Unreadable ? row.unreadable
                                                                           : row.not_valid;
    }
  } else if (std::holds_alternative<TrayStartupError>(error)) {
    message = row.tray;
  } else {
    message = row.settings;
  }
  return StartupText{fill(row.title, "", ""), fill(message, path, startup_error_cause(error))};
}

// Does not return. Whatever must outlast the process has to happen before the last line.
void report_startup_outcome(host::HostApp& app, SetupServices& services,
                            const StartupError& error) {
  const std::string_view outcome = startup_outcome_name(error);
  VANTREL_EVENT(rt::log::Level::Error, kStartupTarget, "startup_failed",
                rt::log::Field("cause", outcome));
  record_startup_failure(app, outcome);
  const std::optional<std::string> locale =
      services.locale ? services.locale() : environment_locale();
  const StartupText text = startup_failure_text(error, locale);
  std::string out = text.title;
  out.append("\n\n").append(text.message).append("\n");
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
  if (services.message_box) services.message_box(text.title, text.message);
  // _Exit runs no destructors or exit handlers and need not flush open streams, so they are all
  // flushed here first.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace vantrel::shell
