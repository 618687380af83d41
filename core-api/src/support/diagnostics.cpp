/*
 * Builds the support diagnostics report and masks words that could identify a user or hold a
 * secret. session_diagnostics gathers the mailbox privacy, a settings summary, the deployment name
 * and the recent events, and passes them to collect_diagnostics, which sends the text values
 * through redact_text and applies the size limits. redact_text cleans each word and asks
 * `sensitive` whether to replace it. part_diagnostics and view_diagnostics convert the finished
 * report between its ipc and proto forms without masking again.
 */
#include "vantrel/api/support/diagnostics.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "vantrel/api/app/support_diagnostics.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/api/support/recent_events.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/proto/deployment/deployment_install.hpp"
#include "vantrel/proto/encoding/wire.hpp"

namespace vantrel::api::support {

namespace {

// Unicode's White_Space property.
constexpr bool white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The words of a valid UTF-8 text, split at white space.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    const auto ch = proto::utf8_char_at(text.substr(i));
    // A malformed byte has length 0; stepping over it as one byte keeps the loop moving, and it
    // counts as part of a word.
    const std::size_t len = ch.len == 0 ? 1 : ch.len;
    if (white_space(ch.code) && ch.len != 0) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // The last word has no white space after it to close it, so it is added here.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

bool edge_punctuation(char c) noexcept {
  switch (c) {
    case '"':
    case '\'':
    case '(':
    case ')':
    case ',':
    case ';':
    case '<':
    case '>':
      return true;
    default:
      return false;
  }
}

std::string test_form(std::string_view word) {
  while (!word.empty() && edge_punctuation(word.front())) word.remove_prefix(1);
  while (!word.empty() && edge_punctuation(word.back())) word.remove_suffix(1);
  std::string out(word);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) noexcept {
  return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Lower case is enough here, because the words tested have been through test_form.
bool hex_digit(char c) noexcept { return ascii_digit(c) || (c >= 'a' && c <= 'f'); }
bool token_char(char c) noexcept {
  return ascii_alnum(c) || c == '+' || c == '-' || c == '/' || c == '_';
}

// Empty parts are kept: "::1" split at ':' gives "", "" and "1", and an empty text gives one empty
// part. The callers count on this when they compare the number of parts.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// A handle, a '.', and a fingerprint of 12 letters and digits in three groups joined by '-'.
bool user_address_like(std::string_view t) {
  const std::size_t dot = t.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view tail = t.substr(dot + 1);
  if (tail.empty() || split(tail, '-').size() != 3) return false;
  return std::count_if(tail.begin(), tail.end(), ascii_alnum) == 12;
}

bool ipv4_like(std::string_view t) {
  const auto parts = split(t, '.');
  if (parts.size() != 4) return false;
  return std::all_of(parts.begin(), parts.end(), [](std::string_view p) {
    return !p.empty() && p.size() <= 3 && std::all_of(p.begin(), p.end(), ascii_digit);
  });
}

// Empty groups are allowed because "::" shortens a run of zeros. A time such as 12:30:45 also
// matches, having two colons and short groups of hex digits, and is masked as well.
bool ipv6_like(std::string_view t) {
  if (std::count(t.begin(), t.end(), ':') < 2) return false;
  const auto parts = split(t, ':');
  return std::all_of(parts.begin(), parts.end(), [](std::string_view p) {
    return p.size() <= 4 && std::all_of(p.begin(), p.end(), hex_digit);
  });
}

// The longest run of token characters.
std::size_t longest_token_run(std::string_view t) {
  std::size_t best = 0;
  std::size_t run = 0;
  for (char c : t) {
    // Any other character restarts the count: "ab=cdef" gives 4, not 6.
    run = token_char(c) ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// A path inside a user's home folder names the user: "/home/...", "/users/...", "~/..." or a
// drive's "users" folder.
bool home_path_like(std::string_view t) {
  if (t.starts_with("/home/") || t.starts_with("/users/") || t.starts_with("~/")) return true;
  return t.size() > 9 && t[1] == ':' && (t[2] == '\\' || t[2] == '/') &&
         t.substr(3, 5) == "users" && (t[8] == '\\' || t[8] == '/');
}

bool sensitive(std::string_view word) {
  const std::string t = test_form(word);
  if (home_path_like(t)) return true;
  if (t.find('@') != std::string::npos) return true;
  if (t.find("://") != std::string::npos || t.starts_with("www.")) return true;
  if (user_address_like(t)) return true;
  if (ipv4_like(t) || ipv6_like(t)) return true;
  const std::size_t run = longest_token_run(t);
  // A long run needs a digit somewhere in the word, so that a long name made of letters alone is
  // not masked by this test.
  if (run > 23 && std::any_of(t.begin(), t.end(), ascii_digit)) return true;
  // Shorter runs are masked when the word holds at least 16 hex digits: "0123456789abcdef" has a
  // run of 16 and 16 hex digits. The digits are counted over the whole word, not just the run.
  if (run > 15 && std::count_if(t.begin(), t.end(), hex_digit) > 15) return true;
  return false;
}

}  // namespace

RunningSystem running_system() {
  struct utsname names {};
  // If uname fails both values stay empty, and the report is still made.
  if (uname(&names) != 0) return {};
  return {names.release, names.machine};
}

// White space of any kind and length becomes a single space, and words left empty by the cleaning
// vanish. Each word is tested after cleaning, so control characters inside it can't hide a
// pattern.
std::string redact_text(std::string_view text, std::size_t limit) {
  std::string joined;
  joined.reserve(text.size());
  for (std::string_view raw : words_of(text)) {
    // Malformed bytes become U+FFFD and control characters go, so the result is one clean line.
    const std::string word = proto::clean_text(raw, raw.size());
    if (word.empty()) continue;
    if (!joined.empty()) joined.push_back(' ');
    if (sensitive(word)) {
      joined += kRedacted;
    } else {
      joined += word;
    }
  }
  // The limit is applied after masking. Cutting first could shorten a secret until it no longer
  // matched a test, and its beginning would be shown.
  return proto::take_chars(joined, limit);
}

ipc::Diagnostics collect_diagnostics(std::string_view locale, std::string_view deployment,
                                     const std::map<std::string, std::string>& settings,
                                     const std::vector<std::string>& events,
                                     std::string app_version) {
  ipc::Diagnostics d;
  d.app_version = redact_text(app_version, proto::kDiagnosticsTextMax);
  d.os = redact_text(kDiagnosticsOs, proto::kDiagnosticsTextMax);
  const RunningSystem running = running_system();
  d.os_version = redact_text(running.version, proto::kDiagnosticsTextMax);
  d.arch = redact_text(running.arch, proto::kDiagnosticsTextMax);
  d.locale = redact_text(locale, proto::kDiagnosticsTextMax);
  d.deployment = redact_text(deployment, proto::kDiagnosticsTextMax);
  for (const auto& [key, value] : settings) {
    if (d.settings.size() == proto::kDiagnosticsSettingsMax) break;
    // A key that is not admissible is left out and does not use up one of the places. The map is
    // sorted, so when there are too many settings the first keys in order are kept.
    if (!recent_name_admissible(key)) continue;
    d.settings.emplace(key, redact_text(value, proto::kDiagnosticsTextMax));
  }
  for (const std::string& e : events) {
    std::string line = redact_text(e, proto::kDiagnosticsLogMax);
    if (!line.empty()) d.logs.push_back(std::move(line));
  }
  // Lines are dropped from the front, which keeps the latest ones when events come oldest first.
  // With 5 lines and a limit of 3, the first 2 go.
  if (d.logs.size() > proto::kDiagnosticsLogsMax) {
    d.logs.erase(d.logs.begin(), d.logs.begin() + static_cast<std::ptrdiff_t>(
                                                      d.logs.size() - proto::kDiagnosticsLogsMax));
  }
  return d;
}

// The texts are taken by value because the coroutine still needs them after it has been suspended.
// Without a session, or when the mailbox read fails, privacy stays unset and the report is built
// all the same.
rt::awaitable<ipc::Diagnostics> session_diagnostics(AppSession& app, std::string locale,
                                                    bool deliver_while_locked,
                                                    std::string app_version) {
  std::optional<proto::MailPrivacy> privacy;
  if (app.session) {
    auto body = [](mail::MailState& state, store::Store&, const mail::StoreJobEnv&)
        -> std::expected<proto::MailPrivacy, mail::DeliveryError> { return state.mailbox.privacy; };
    auto read = co_await mail::engine_job(session_engine(*app.session), std::move(body));
    if (read) privacy = *read;
  }
  const auto summary = support_diagnostics_build(app, privacy, deliver_while_locked);
  const config::Deployment* deployment = config::installed_deployment();
  co_return collect_diagnostics(locale, deployment ? std::string_view(deployment->name) : "",
                                summary, recent_events_snapshot(), std::move(app_version));
}

proto::Diagnostics part_diagnostics(const ipc::Diagnostics& d) {
  proto::Diagnostics out{d.app_version, d.os, d.os_version, d.arch, d.locale, d.deployment};
  std::size_t bytes = 0;
  // A first pass adds up the sizes, so that reserve gets the totals before anything is added.
  for (const auto& [key, value] : d.settings) bytes += key.size() + value.size();
  for (const auto& line : d.logs) bytes += line.size();
  out.reserve(bytes, d.settings.size(), d.logs.size());
  for (const auto& [key, value] : d.settings) out.add_setting(key, value);
  for (const auto& line : d.logs) out.add_log(line);
  return out;
}

// The hint at the end makes each insertion cheap when the settings arrive in key order, as
// part_diagnostics adds them. Another order still gives a correct map, only more slowly.
ipc::Diagnostics view_diagnostics(const proto::Diagnostics& d) {
  ipc::Diagnostics out{d.app_version, d.os, d.os_version, d.arch, d.locale, d.deployment, {}, {}};
  for (const auto& [key, value] : d.settings())
    out.settings.emplace_hint(out.settings.end(), key, value);
  out.logs.reserve(d.logs_size());
  for (const std::string_view line : d.logs()) out.logs.emplace_back(line);
  return out;
}

}  // namespace vantrel::api::support
