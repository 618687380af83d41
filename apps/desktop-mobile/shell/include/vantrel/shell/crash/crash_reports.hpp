#pragma once
// The local record of the program's own failures: one small TOML file per panic or failed
// start-up in the folder "crash-reports" of the application data directory, at most 20 of them.
// A report holds the build facts, the hour of the failure, which thread failed and either a
// reduced code location (a panic) or the name of the step a start-up stopped at; never a panic
// message.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vantrel/ipc/errors.hpp"
#include "vantrel/ipc/shell/shell.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/shell/shell_app.hpp"

namespace vantrel::shell {

inline constexpr std::size_t kMaxCrashReports = 20;
inline constexpr std::size_t kMaxCrashFileBytes = 2048;
inline constexpr std::string_view kCrashReportFolder = "crash-reports";
inline constexpr std::string_view kCrashSettingsFile = "settings.toml";

// Fixed when the program is built: component "desktop", the version and the release channel.
struct BuildFacts {
  std::string component = "desktop";
  std::string version;
  std::string channel;
  friend bool operator==(const BuildFacts&, const BuildFacts&) = default;
};
BuildFacts crash_build_facts(const ShellApp& app);

enum class CrashKind : std::uint8_t { Panic = 0, StartupFailed = 1 };
enum class ThreadKind : std::uint8_t { Main = 0, Other = 1 };

struct CrashReport {
  std::uint32_t schema = 1;
  CrashKind kind = CrashKind::Panic;
  std::string component;
  std::string version;
  std::string channel;
  std::string os;
  std::string arch;
  std::optional<std::string> location;
  ThreadKind thread = ThreadKind::Main;
  std::optional<std::string> cause;
  std::uint64_t hour = 0;
  friend bool operator==(const CrashReport&, const CrashReport&) = default;
};

struct CrashError {
  enum class Kind : std::uint8_t { Invalid, Encode, Storage, NothingToSend, SendFailed };
  Kind kind = Kind::Storage;
  std::string_view field;  // for Invalid: the key whose rule the report breaks
  friend bool operator==(const CrashError&, const CrashError&) = default;
};
ipc::CrashCommandError crash_command_error(const CrashError& e) noexcept;

// The managed state: the report folder, or none when the application data directory could not
// be resolved. Set once at start-up, read without a lock.
struct CrashState {
  std::optional<std::filesystem::path> directory;
};

// The first step of the set-up: resolves the folder, installs the panic hook and a terminate
// handler (an escaped exception becomes a panic), and registers CrashState. Never fails; without
// an application data directory it logs "crash_reports_unavailable" and registers none.
void init_crash_reports(ShellApp& app);

// Installs a hook that writes a report for every panic, then hands the panic to the hook it
// replaced. The panic message is never read.
void install_panic_hook(std::filesystem::path directory, BuildFacts facts);

// A failed start-up at the named step: one report with thread "main", no location and the step
// as its cause; a write failure logs "crash_report_write_failed". Nothing without CrashState.
void record_startup_failure(const ShellApp& app, std::string_view step);
void record_startup_failure(const CrashState& state, const BuildFacts& facts,
                            std::string_view step);

// The panic's source file with the folders above the package folder, and a user folder under
// "users" or "home", left out; every character outside letters, digits, "-", "." and "_" is "_".
std::string reduce_source_path(std::string_view path);
// "<path>:<line>:<column>" with a reduced path of at most 8 segments, in at most 160 bytes.
bool location_is_valid(std::string_view location);
// The first broken rule, by key, in the order schema, component, version, channel, os, arch,
// hour, location, cause.
std::expected<void, CrashError> validate_crash_report(const CrashReport& report);

// The report's file text: one "key = value" line per key in declaration order; Encode for an
// hour beyond TOML's integers.
std::expected<std::string, CrashError> crash_report_to_toml(const CrashReport& report);
// Strict: only the eleven keys, each at most once, exact types; none otherwise (no rule check).
std::optional<CrashReport> parse_crash_report(std::string_view text);

std::expected<std::filesystem::path, CrashError> write_crash_report(
    const std::filesystem::path& directory, const CrashReport& report);
// The next report file of a listing: a regular file whose name is UTF-8, begins "crash-" and
// ends ".toml"; every other entry, and one whose type cannot be read, is skipped. None at the end
// of the listing or when the listing itself fails (then `ec` holds the failure).
std::optional<std::filesystem::path> crash_report_file_next(std::filesystem::directory_iterator& it,
                                                            std::error_code& ec);
// The report files ("crash-*.toml"), oldest first; an absent folder lists none.
std::expected<std::vector<std::filesystem::path>, CrashError> list_report_files(
    const std::filesystem::path& directory);
// The valid reports in file order; every other report file is deleted.
std::expected<std::vector<CrashReport>, CrashError> load_crash_reports(
    const std::filesystem::path& directory);

bool read_send_enabled(const std::filesystem::path& directory);
std::expected<void, CrashError> write_crash_settings(const std::filesystem::path& directory,
                                                     bool enabled);

inline constexpr std::string_view kCrashPreviewHeader =
    "Crash reports. Each lists only build facts and the code location of a panic or the step a "
    "failed start-up stopped at: no message content, no identifiers, no addresses.\n";
std::expected<std::string, CrashError> preview_text(const std::vector<CrashReport>& reports);

// The command bodies.
std::expected<ipc::CrashStatusView, ipc::CrashCommandError> crash_reports_status_body(
    const CrashState& state);
std::expected<std::string, ipc::CrashCommandError> crash_reports_preview_body(
    const CrashState& state);
std::expected<void, ipc::CrashCommandError> crash_reports_clear_body(const CrashState& state);
std::expected<void, ipc::CrashCommandError> crash_reports_set_sending_body(const CrashState& state,
                                                                           bool enabled);

// crash_reports_clear, _preview, _send, _set_sending and _status.
void add_crash_report_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
