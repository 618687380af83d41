/*
 * Turns the values compiled into the program into the version, channel, date and commit it shows
 * about itself, and adds the linked components, the platform names and the report of a self-test.
 * build_description checks each raw value by itself, so a malformed one falls back to "dev" or to
 * nothing without spoiling the others. build_info feeds it the compiled values, and settings_about
 * and app_info build their answers on build_info.
 */
#include "vantrel/shell/shell/build_info.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "vantrel/crypto/linked_components.hpp"
#include "vantrel/proto/desktop/build_date.hpp"
#include "vantrel/proto/text/hex_digit.hpp"
#include "vantrel/store/linked_components.hpp"

#ifndef VANTREL_CHANNEL
#define VANTREL_CHANNEL "dev"
#endif
#ifndef VANTREL_BUILD_TIME
#define VANTREL_BUILD_TIME ""
#endif
#ifndef VANTREL_COMMIT
#define VANTREL_COMMIT ""
#endif

namespace vantrel::shell {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_space(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

BuildInputs build_inputs() noexcept {
  return {VANTREL_CHANNEL, VANTREL_BUILD_TIME, VANTREL_COMMIT};
}

std::string build_channel(std::string_view text) {
  const std::string_view t = trim_space(text);
  // Up to 16 lower-case letters and digits pass; "Beta" has a capital and becomes "dev".
  bool ok = !t.empty() && t.size() <= 16;
  for (char c : t) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
  return ok ? std::string(t) : std::string("dev");
}

std::optional<std::string> build_date_from(std::string_view text) {
  std::string_view t = trim_space(text);
  // One leading plus sign is allowed; a sign alone leaves no digits and gives none.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 so far, a next digit 5 gives exactly UINT64_MAX and passes; for 6 the
    // bound drops to 1844674407370955160 and the text is refused.
    if (seconds > (UINT64_MAX - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  return config::build_date_text(seconds);
}

std::optional<std::string> build_commit(std::string_view text) {
  const std::string_view t = trim_space(text);
  if (t.size() < 7 || t.size() > 64) return std::nullopt;
  for (char c : t)
    if (!proto::is_hex_digit(c)) return std::nullopt;
  // The whole text has been checked before the cut, so a bad digit past the twelfth still refuses
  // it. A commit of 40 digits is shown as its first 12, in lower case.
  std::string out(t.substr(0, 12));
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

BuildDescription build_description(std::string version, const BuildInputs& inputs) {
  BuildDescription d;
  d.version = std::move(version);
  d.channel = build_channel(inputs.channel);
  // Without a build time of its own the build takes the date the core records for it.
  d.build_date = trim_space(inputs.build_time).empty() ? config::this_build_date()
                                                       : build_date_from(inputs.build_time);
  d.commit = build_commit(inputs.commit);
  return d;
}

BuildDescription build_info(const ShellApp& app) {
  return build_description(std::string(app.version()), build_inputs());
}

config::BuildInfo settings_about(const ShellApp& app) {
  std::vector<config::Component> components = config::proto_linked_components();
  for (auto* more : {&crypto::crypto_linked_components, &store::store_linked_components})
    for (auto& c : more()) components.push_back(std::move(c));
  return config::about_info(build_info(app), config::installed_about_deployment(),
                            std::move(components));
}

std::string_view build_os() noexcept { return "linux"; }

std::string_view build_arch() noexcept {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

ipc::AppInfo app_info(const ShellApp& app) {
  return ipc::app_info(build_info(app).version, app.window_undecorated("main"));
}

void csp_selftest_report(ShellApp& app, bool blocked) {
  if (std::getenv("VANTREL_CSP_SELFTEST") == nullptr) return;
  std::fputs(blocked ? "CSP_SELFTEST blocked=true\n" : "CSP_SELFTEST blocked=false\n", stdout);
  // Flushed before the exit is asked for, so the line is out before the process ends with its
  // code, 0 when blocked.
  std::fflush(stdout);
  app.exit(blocked ? 0 : 1);
}

}  // namespace vantrel::shell
