#pragma once
// The build facts (version, channel, build date, commit), the application information answered
// to the interface and the content-security self-check.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/ipc/shell/shell.hpp"
#include "vantrel/proto/desktop/about_info.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/shell/shell_app.hpp"

namespace vantrel::shell {

using BuildDescription = config::BuildFacts;

// The build inputs as the build passed them (VANTREL_CHANNEL, VANTREL_BUILD_TIME in seconds since
// 1970, VANTREL_COMMIT), untreated.
struct BuildInputs {
  std::string_view channel;
  std::string_view build_time;
  std::string_view commit;
};
BuildInputs build_inputs() noexcept;

// Trimmed; 1 to 16 of a-z and 0-9, else "dev".
std::string build_channel(std::string_view text);
// Trimmed; an optional "+" then only digits, as seconds since 1970, below the year 10000: the
// UTC day "YYYY-MM-DD"; else none.
std::optional<std::string> build_date_from(std::string_view text);
// Trimmed; 7 to 64 hexadecimal digits: the first 12 in lower case; else none.
std::optional<std::string> build_commit(std::string_view text);

BuildDescription build_description(std::string version, const BuildInputs& inputs);
BuildDescription build_info(const ShellApp& app);

// The about view: `build_info` and the product, deployment, maker and component details.
config::BuildInfo settings_about(const ShellApp& app);

// The operating system and the processor this program was built for ("linux", "x86_64").
std::string_view build_os() noexcept;
std::string_view build_arch() noexcept;

ipc::AppInfo app_info(const ShellApp& app);

// With VANTREL_CSP_SELFTEST set: "CSP_SELFTEST blocked=true|false" on the standard output, then
// the application exits with 0 (blocked) or 1. Without it: nothing.
void csp_selftest_report(ShellApp& app, bool blocked);

// settings_about, and the inline rows app_info and csp_selftest_report.
void add_shell_info_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
