/*
 * Keeps small TOML crash reports in a folder under the application's data directory and offers
 * commands to count, preview and clear them. init_crash_reports sets the terminate handler,
 * installs the panic hook and registers the CrashState that the commands and
 * record_startup_failure depend on. The hook builds a report with a shortened source path and a
 * time rounded down to the hour. write_crash_report then validates it, stores it and trims the
 * folder to its limit. Loading applies the same validation and deletes files that do not pass.
 */
#include "vantrel/shell/crash/crash_reports.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "../shell/ascii_text.hpp"
#include "../shell/toml_text.hpp"
#include "vantrel/proto/account/toml_variant.hpp"
#include "vantrel/proto/base/panic.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/shell/build_info.hpp"
#include "vantrel/shell/shell/files.hpp"

namespace vantrel::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxLocationBytes = 160;
constexpr std::size_t kMaxLocationSegments = 8;
constexpr std::uint64_t kSecondsPerHour = 3600;

struct WallTime {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
};

// Splits the time since the epoch into seconds and the remainder: 1,500,000,000 ns gives 1 and
// 500,000,000. A clock set before the epoch gives zero for both, as the fields are unsigned.
WallTime wall_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return {};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return {static_cast<std::uint64_t>(ns / 1'000'000'000),
          static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

// The thread that ran main: on Linux its thread id is the process id.
bool on_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

bool ascii_lower_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool ascii_alnum(char c) { return ascii_lower_digit(c) || (c >= 'A' && c <= 'Z'); }
bool path_char(char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_'; }

// Shared by the rules below: the text must hold 1 to 64 bytes, all of them allowed. Since the
// allowed sets are plain ASCII without quotes or line breaks, these values cannot disturb the TOML
// or the preview.
template <class Pred>
bool text_rule(std::string_view s, Pred allowed) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), allowed);
}
bool component_rule(std::string_view s) {
  return text_rule(s, [](char c) { return ascii_lower_digit(c) || c == '_' || c == '-'; });
}
bool version_rule(std::string_view s) {
  return text_rule(s, [](char c) { return ascii_alnum(c) || c == '+' || c == '-' || c == '.'; });
}
bool cause_rule(std::string_view s) {
  return text_rule(s, [](char c) { return ascii_lower_digit(c) || c == '_'; });
}

// The length of the UTF-8 sequence starting with `lead`; a stray byte counts as one character.
std::size_t sequence_length(unsigned char lead) {
  // Bytes 80 to C1 and F5 to FF can never start a sequence, so they count as one.
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// Turns each character outside the allowed set into a single '_', however many bytes it takes: "a
// b" becomes "a_b", and a two-byte letter becomes one '_'.
void append_sanitised(std::string& out, std::string_view segment) {
  for (std::size_t i = 0; i < segment.size();) {
    const char c = segment[i];
    if (path_char(c)) {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t n = sequence_length(static_cast<unsigned char>(c));
    std::size_t k = 1;
    // Stops early when a sequence is cut short, so the next ordinary character is kept: E2 82
    // followed by "a" gives "_a".
    while (k < n && i + k < segment.size() &&
           (static_cast<unsigned char>(segment[i + k]) & 0xC0) == 0x80)
      ++k;
    out.push_back('_');
    i += k;
  }
}

// Ten digits are enough for any 32-bit line or column, the largest being 4294967295.
bool all_digits_1_to_10(std::string_view s) {
  if (s.empty() || s.size() > 10) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The position of a key is its case number in parse_crash_report and its bit in the mask of
// required keys, so a change of order or a new key must be carried through there too.
constexpr std::array<std::string_view, 11> kReportKeys = {
    "schema", "kind",     "component", "version", "channel", "os",
    "arch",   "location", "thread",    "cause",   "hour"};
// The spellings of "kind" and "thread", in the order of their enumerations.
constexpr std::array<std::string_view, 2> kCrashKindNames = {"panic", "startup_failed"};
constexpr std::array<std::string_view, 2> kThreadKindNames = {"main", "other"};

// Zero padding makes the order of names follow the hour, which list_report_files relies on. Hour
// 7200 with 5 ns gives "crash-00000000000000007200-000000005.toml". The nanoseconds are the part
// below a second: they tell reports of one hour apart but do not show which came first.
std::string report_file_name(std::uint64_t hour, std::uint32_t nanos) {
  char name[64];
  std::snprintf(name, sizeof name, "crash-%020llu-%09u.toml", static_cast<unsigned long long>(hour),
                static_cast<unsigned>(nanos));
  return name;
}

// Eleven is the length of the prefix plus the suffix.
bool is_report_name(std::string_view name) {
  return name.size() >= 11 && name.starts_with("crash-") && name.ends_with(".toml");
}

constexpr CrashError storage() { return {CrashError::Kind::Storage, {}}; }

// Leaves `ec` alone on success, so the caller must pass one that is already clear.
void write_report_file(const fs::path& path, std::string_view text, std::error_code& ec) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    ec = {errno, std::generic_category()};
    return;
  }
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first in the test so that the file is closed even after a failed write. Its own
  // failure counts too, because buffered bytes may reach the disk only then.
  if (std::fclose(f) != 0 || !ok) ec = std::make_error_code(std::errc::io_error);
}

ipc::CrashCommandError command_error(ipc::CrashFailure f) { return ipc::CrashCommandError{f}; }

}  // namespace

BuildFacts crash_build_facts(const ShellApp& app) {
  auto b = build_info(app);
  return BuildFacts{"desktop", std::move(b.version), std::move(b.channel)};
}

// Invalid and Encode also become StorageFailed, so the interface sees only three kinds of failure.
// With no default label, compilers can warn when a new kind is not handled.
ipc::CrashCommandError crash_command_error(const CrashError& e) noexcept {
  switch (e.kind) {
    case CrashError::Kind::NothingToSend:
      return command_error(ipc::CrashFailure::NothingToSend);
    case CrashError::Kind::SendFailed:
      return command_error(ipc::CrashFailure::SendFailed);
    case CrashError::Kind::Invalid:
    case CrashError::Kind::Encode:
    case CrashError::Kind::Storage:
      break;
  }
  return command_error(ipc::CrashFailure::StorageFailed);
}

// Shortens a source path so that folders above the project do not end up in a report. It keeps
// everything from the folder before the last "src", or just the file name if there is no such
// folder: "/home/u/app/src/ui/a.cpp" gives "app/src/ui/a.cpp", and "/x/y/b.cpp" gives "b.cpp".
// Backslashes count as slashes, and empty, "." and ".." segments are dropped.
std::string reduce_source_path(std::string_view path) {
  std::string unified(path);
  std::replace(unified.begin(), unified.end(), '\\', '/');
  std::vector<std::string_view> segs;
  std::string_view rest = unified;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (!seg.empty() && seg != "." && seg != "..") segs.push_back(seg);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // A path with nothing usable still gives a non-empty result that location_is_valid accepts as a
  // path.
  if (segs.empty()) return "_";
  std::size_t start = segs.size() - 1;
  // Searches from the end, so the last "src" decides. When it is the first segment there is no
  // folder before it, and only the file name stays: "src/a.cpp" gives "a.cpp".
  for (std::size_t i = segs.size(); i-- > 0;) {
    if (segs[i] == "src") {
      if (i > 0) start = i - 1;
      break;
    }
  }
  // A first kept folder directly below "users" or "home" is likely an account name, so it is
  // masked: "/home/u/src/a.cpp" gives "_/src/a.cpp". A lone file name there, as in "/home/a.cpp",
  // is kept.
  const bool user_folder = start > 0 && (ascii_text::iequal(segs[start - 1], "users") ||
                                         ascii_text::iequal(segs[start - 1], "home"));
  std::string out;
  for (std::size_t i = start; i < segs.size(); ++i) {
    if (i > start) out.push_back('/');
    if (i == start && user_folder && segs.size() - start > 1)
      out.push_back('_');
    else
      append_sanitised(out, segs[i]);
  }
  return out;
}

// Expects "path:line:column", split from the right, with a path that is already reduced.
// "app/src/a.cpp:12:5" passes.
bool location_is_valid(std::string_view location) {
  if (location.size() > kMaxLocationBytes) return false;
  const auto c2 = location.rfind(':');
  // Rejecting a colon at position 0 also keeps `c2 - 1` below from wrapping around.
  if (c2 == std::string_view::npos || c2 == 0) return false;
  const auto c1 = location.rfind(':', c2 - 1);
  if (c1 == std::string_view::npos) return false;
  const std::string_view path = location.substr(0, c1);
  if (!all_digits_1_to_10(location.substr(c1 + 1, c2 - c1 - 1)) ||
      !all_digits_1_to_10(location.substr(c2 + 1)))
    return false;
  if (path.empty()) return false;
  std::size_t segments = 0;
  std::string_view rest = path;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (++segments > kMaxLocationSegments) return false;
    if (seg.empty() || seg == ".." || !std::all_of(seg.begin(), seg.end(), path_char)) return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Reducing the path again must change nothing. "app/lib/a.cpp" is refused because it would
  // reduce to "a.cpp".
  return reduce_source_path(path) == path;
}

// Reports the first key that breaks a rule. It runs before writing, after loading and before a
// preview, so a new rule also makes load_crash_reports delete stored files that break it.
std::expected<void, CrashError> validate_crash_report(const CrashReport& r) {
  auto invalid = [](std::string_view key) {
    return std::unexpected(CrashError{CrashError::Kind::Invalid, key});
  };
  if (r.schema != 1) return invalid("schema");
  if (!component_rule(r.component)) return invalid("component");
  if (!version_rule(r.version)) return invalid("version");
  if (!component_rule(r.channel)) return invalid("channel");
  if (!component_rule(r.os)) return invalid("os");
  if (!component_rule(r.arch)) return invalid("arch");
  // The hour is a count of seconds at a full hour: 7200 passes and 7201 does not.
  if (r.hour % kSecondsPerHour != 0) return invalid("hour");
  if (r.location && !location_is_valid(*r.location)) return invalid("location");
  // A panic must carry no cause, while a startup failure must have one that follows cause_rule.
  if (r.kind == CrashKind::Panic ? r.cause.has_value() : !(r.cause && cause_rule(*r.cause)))
    return invalid("cause");
  return {};
}

// Leaves out location and cause when they are unset, the two keys that parse_crash_report does not
// require.
std::expected<std::string, CrashError> crash_report_to_toml(const CrashReport& r) {
  // TOML integers are signed 64-bit: a larger hour cannot be written.
  if (r.hour > static_cast<std::uint64_t>(INT64_MAX))
    return std::unexpected(CrashError{CrashError::Kind::Encode, {}});
  std::string out;
  out.reserve(256);
  toml_text::line(out, "schema", std::uint64_t{r.schema});
  toml_text::line(out, "kind", r.kind == CrashKind::Panic ? "panic" : "startup_failed");
  toml_text::line(out, "component", r.component);
  toml_text::line(out, "version", r.version);
  toml_text::line(out, "channel", r.channel);
  toml_text::line(out, "os", r.os);
  toml_text::line(out, "arch", r.arch);
  if (r.location) toml_text::line(out, "location", *r.location);
  toml_text::line(out, "thread", r.thread == ThreadKind::Main ? "main" : "other");
  if (r.cause) toml_text::line(out, "cause", *r.cause);
  toml_text::line(out, "hour", r.hour);
  return out;
}

// Strict about form: an unknown key, a value of the wrong type or a missing required key gives
// nothing at all. The contents are not judged here, so callers still need validate_crash_report.
std::optional<CrashReport> parse_crash_report(std::string_view text) {
  auto table = toml_text::parse(text);
  if (!table) return std::nullopt;
  CrashReport r;
  unsigned seen = 0;
  for (const auto& [key, node] : *table) {
    const auto at = std::find(kReportKeys.begin(), kReportKeys.end(), key.str());
    if (at == kReportKeys.end()) return std::nullopt;
    const auto index = static_cast<unsigned>(at - kReportKeys.begin());
    // Sets one bit for each key found, compared with the required set after the loop.
    seen |= 1u << index;
    const auto* str = node.as_string();
    auto text_of = [&](std::string& out) {
      if (str == nullptr) return false;
      out = str->get();
      return true;
    };
    bool ok = true;
    switch (index) {
      case 0: {
        const auto v = toml_text::unsigned_value(node, UINT32_MAX);
        ok = v.has_value();
        if (ok) r.schema = static_cast<std::uint32_t>(*v);
        break;
      }
      case 1: {
        const auto kind = proto::toml_variant(node, kCrashKindNames);
        ok = kind.has_value();
        if (ok) r.kind = *kind == 0 ? CrashKind::Panic : CrashKind::StartupFailed;
        break;
      }
      case 2:
        ok = text_of(r.component);
        break;
      case 3:
        ok = text_of(r.version);
        break;
      case 4:
        ok = text_of(r.channel);
        break;
      case 5:
        ok = text_of(r.os);
        break;
      case 6:
        ok = text_of(r.arch);
        break;
      case 7:
        // The field is created before its type is known; that does no harm, because a failure
        // discards the whole report.
        ok = text_of(r.location.emplace());
        break;
      case 8: {
        const auto thread = proto::toml_variant(node, kThreadKindNames);
        ok = thread.has_value();
        if (ok) r.thread = *thread == 0 ? ThreadKind::Main : ThreadKind::Other;
        break;
      }
      case 9:
        ok = text_of(r.cause.emplace());
        break;
      // Only index 10, the hour, is left for this branch.
      default: {
        const auto v = toml_text::unsigned_value(node, UINT64_MAX);
        ok = v.has_value();
        if (ok) r.hour = *v;
        break;
      }
    }
    if (!ok) return std::nullopt;
  }
  // Everything but location (7) and cause (9) is required.
  constexpr unsigned kRequired = ((1u << 11) - 1) & ~(1u << 7) & ~(1u << 9);
  // All eleven bits make 0x7FF; without bits 7 and 9 the mask is 0x57F, and each of its bits must
  // be present.
  if ((seen & kRequired) != kRequired) return std::nullopt;
  return r;
}

// Validates before touching the disk, so a refused report leaves neither a folder nor a file. An
// error from the trimming at the end can come back even though the new report has been written.
std::expected<fs::path, CrashError> write_crash_report(const fs::path& directory,
                                                       const CrashReport& report) {
  if (auto ok = validate_crash_report(report); !ok) return std::unexpected(ok.error());
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return std::unexpected(storage());
  const fs::path path = directory / report_file_name(report.hour, wall_now().nanos);
  const auto text = crash_report_to_toml(report);
  if (!text) return std::unexpected(text.error());
  write_report_file(path, *text, ec);
  if (ec) return std::unexpected(storage());
  auto files = list_report_files(directory);
  if (!files) return std::unexpected(files.error());
  if (files->size() > kMaxCrashReports) {
    // The list is sorted by name, so the files removed first are those with the lowest hours.
    const std::size_t excess = files->size() - kMaxCrashReports;
    for (std::size_t i = 0; i < excess; ++i) {
      if (!fs::remove((*files)[i], ec) || ec) return std::unexpected(storage());
    }
  }
  return path;
}

// Returns the next report file and leaves the iterator past it, so that repeated calls walk the
// folder. Nothing is returned both at the end and on an error, so the caller has to look at `ec`
// afterwards.
std::optional<fs::path> crash_report_file_next(fs::directory_iterator& it, std::error_code& ec) {
  for (const fs::directory_iterator end; !ec && it != end;) {
    fs::path path = it->path();
    // Kept apart from `ec` so that an entry whose type cannot be read is skipped without ending
    // the walk.
    std::error_code type_ec;
    const bool regular = it->is_regular_file(type_ec);
    // Advances only after the path and type have been taken, since the entry changes with the
    // iterator. If this step fails, the current file can still be returned, and the next call
    // stops on `ec`.
    it.increment(ec);
    const std::string name = path.filename().string();
    if (!type_ec && regular && is_report_name(name) && proto::is_valid_utf8(std::string_view(name)))
      return path;
  }
  return std::nullopt;
}

std::expected<std::vector<fs::path>, CrashError> list_report_files(const fs::path& directory) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) {
    // A folder that does not exist yet simply means no reports.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return std::unexpected(storage());
  }
  while (auto next = crash_report_file_next(it, ec)) out.push_back(std::move(*next));
  if (ec) return std::unexpected(storage());
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  return out;
}

// Returns the valid reports in file name order. Files that cannot be read, are not UTF-8 or fail
// parsing or validation are deleted along the way, so even asking for the status or a preview can
// remove files.
std::expected<std::vector<CrashReport>, CrashError> load_crash_reports(const fs::path& directory) {
  auto files = list_report_files(directory);
  if (!files) return std::unexpected(files.error());
  std::vector<CrashReport> out;
  for (const fs::path& path : *files) {
    const FileRead read = read_small_file(path, kMaxCrashFileBytes);
    std::optional<CrashReport> report;
    if (!read.error && proto::is_valid_utf8(std::string_view(read.bytes)))
      report = parse_crash_report(read.bytes);
    if (report && validate_crash_report(*report)) {
      out.push_back(std::move(*report));
      continue;
    }
    // A failed deletion is ignored; the file is met again on the next load.
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  return out;
}

// Sending counts as enabled only if the file holds exactly one key, "send_enabled", with the value
// true. A missing, unreadable or malformed file means false.
bool read_send_enabled(const fs::path& directory) {
  const FileRead read = read_small_file(directory / kCrashSettingsFile, kMaxCrashFileBytes);
  if (read.error || !proto::is_valid_utf8(std::string_view(read.bytes))) return false;
  const auto table = toml_text::parse(read.bytes);
  if (!table || table->size() != 1) return false;
  const auto* value = table->get("send_enabled");
  if (value == nullptr || !value->is_boolean()) return false;
  return value->as_boolean()->get();
}

std::expected<void, CrashError> write_crash_settings(const fs::path& directory, bool enabled) {
  std::string text;
  toml_text::line(text, "send_enabled", enabled);
  // A result that tests true means that the write failed.
  if (write_file_atomically(directory / kCrashSettingsFile, text))
    return std::unexpected(storage());
  return {};
}

// Writes each report as one entry of a TOML array of tables after a fixed header. A single invalid
// report makes the whole preview fail.
std::expected<std::string, CrashError> preview_text(const std::vector<CrashReport>& reports) {
  std::string out(kCrashPreviewHeader);
  for (const CrashReport& r : reports) {
    if (auto ok = validate_crash_report(r); !ok) return std::unexpected(ok.error());
    const auto text = crash_report_to_toml(r);
    if (!text) return std::unexpected(text.error());
    out.append("\n[[report]]\n").append(*text);
  }
  return out;
}

// The hook owns its copies of the folder and build facts, so it need not reach into the
// application while a panic is under way.
void install_panic_hook(fs::path directory, BuildFacts facts) {
  proto::update_panic_hook([&](proto::PanicHook previous) -> proto::PanicHook {
    return [directory = std::move(directory), facts = std::move(facts),
            previous = std::move(previous)](const proto::PanicInfo& info) {
      const WallTime now = wall_now();
      const auto& where = info.location;
      std::string location =
          reduce_source_path(where.file_name() != nullptr ? where.file_name() : "");
      // Line and column are added after the reduction, giving the "path:line:column" form that
      // location_is_valid expects.
      location.append(":").append(std::to_string(where.line()));
      location.append(":").append(std::to_string(where.column()));
      CrashReport r;
      r.kind = CrashKind::Panic;
      r.component = facts.component;
      r.version = facts.version;
      r.channel = facts.channel;
      r.os = build_os();
      r.arch = build_arch();
      r.location = std::move(location);
      r.thread = on_main_thread() ? ThreadKind::Main : ThreadKind::Other;
      // Rounds down to the full hour: 7384 - 184 = 7200. Validation refuses any other value.
      r.hour = now.secs - now.secs % kSecondsPerHour;
      // Neither an error result nor an exception from writing may keep the previous hook from
      // running.
      try {
        (void)write_crash_report(directory, r);
      } catch (...) {
      }
      if (previous) previous(info);
    };
  });
}

namespace {

// Sends uncaught exceptions down the panic path, so that the installed hook records them as well.
// The text built here goes to the panic; the hook does not copy it into the report.
[[noreturn]] void terminate_as_panic() {
  std::string what = "terminate called without an active exception";
  if (const std::exception_ptr e = std::current_exception()) {
    try {
      // Rethrowing is how the type and message of the current exception are reached; both handlers
      // catch it right here.
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = std::string("uncaught exception: ") + ex.what();
    } catch (...) {
      what = "uncaught exception of an unknown type";
    }
  }
  proto::panic(what);
}

}  // namespace

void init_crash_reports(ShellApp& app) {
  CrashState state;
  // Set even when there is no data directory, so that uncaught exceptions still become panics.
  std::set_terminate(terminate_as_panic);
  if (auto data = app_data_dir(app.identifier())) {
    state.directory = *data / kCrashReportFolder;
    install_panic_hook(*state.directory, crash_build_facts(app));
  } else {
    VANTREL_EVENT(rt::log::Level::Warn, "vantrel::shell::crash", "crash_reports_unavailable");
  }
  // Registered with or without a folder. An empty directory makes the command bodies answer
  // StorageFailed and record_startup_failure do nothing.
  app.states().add(std::make_shared<CrashState>(std::move(state)));
}

// `step` becomes the cause, so it must be 1 to 64 lower-case letters, digits or underscores.
// Anything else fails validation, and only a warning is logged.
void record_startup_failure(const CrashState& state, const BuildFacts& facts,
                            std::string_view step) {
  if (!state.directory) return;
  const WallTime now = wall_now();
  CrashReport r;
  r.kind = CrashKind::StartupFailed;
  r.component = facts.component;
  r.version = facts.version;
  r.channel = facts.channel;
  r.os = build_os();
  r.arch = build_arch();
  r.thread = ThreadKind::Main;
  r.cause = std::string(step);
  r.hour = now.secs - now.secs % kSecondsPerHour;
  if (!write_crash_report(*state.directory, r))
    VANTREL_EVENT(rt::log::Level::Warn, "vantrel::shell::crash", "crash_report_write_failed");
}

void record_startup_failure(const ShellApp& app, std::string_view step) {
  const CrashState* state = app.states().find<CrashState>();
  // Without a registered state, as before init_crash_reports has run, the failure is not recorded.
  if (state == nullptr) return;
  record_startup_failure(*state, crash_build_facts(app), step);
}

std::expected<ipc::CrashStatusView, ipc::CrashCommandError> crash_reports_status_body(
    const CrashState& state) {
  if (!state.directory) return std::unexpected(command_error(ipc::CrashFailure::StorageFailed));
  const fs::path dir = *state.directory;
  auto reports = load_crash_reports(dir);
  if (!reports) return std::unexpected(crash_command_error(reports.error()));
  ipc::CrashStatusView view;
  // Capped, so that a larger count does not wrap in the 32-bit field.
  view.pending = static_cast<std::uint32_t>(std::min<std::size_t>(reports->size(), UINT32_MAX));
  view.send_enabled = read_send_enabled(dir);
  // Fixed to false, in step with the crash_reports_send command, which answers SendFailed on each
  // call.
  view.can_send = false;
  return view;
}

std::expected<std::string, ipc::CrashCommandError> crash_reports_preview_body(
    const CrashState& state) {
  if (!state.directory) return std::unexpected(command_error(ipc::CrashFailure::StorageFailed));
  const fs::path dir = *state.directory;
  auto reports = load_crash_reports(dir);
  if (!reports) return std::unexpected(crash_command_error(reports.error()));
  // Answers with an error of its own instead of a text that holds nothing but the header.
  if (reports->empty()) return std::unexpected(command_error(ipc::CrashFailure::NothingToSend));
  auto text = preview_text(*reports);
  if (!text) return std::unexpected(crash_command_error(text.error()));
  return std::move(*text);
}

// Deletes by file name without parsing, so damaged reports go too. It stops at the first failure,
// and files already deleted stay deleted.
std::expected<void, ipc::CrashCommandError> crash_reports_clear_body(const CrashState& state) {
  if (!state.directory) return std::unexpected(command_error(ipc::CrashFailure::StorageFailed));
  const fs::path dir = *state.directory;
  auto files = list_report_files(dir);
  if (!files) return std::unexpected(crash_command_error(files.error()));
  for (const fs::path& f : *files) {
    std::error_code ec;
    fs::remove(f, ec);
    // A file that has vanished since the listing does not set `ec`, so it is no failure here.
    if (ec) return std::unexpected(command_error(ipc::CrashFailure::StorageFailed));
  }
  return {};
}

std::expected<void, ipc::CrashCommandError> crash_reports_set_sending_body(const CrashState& state,
                                                                           bool enabled) {
  if (!state.directory) return std::unexpected(command_error(ipc::CrashFailure::StorageFailed));
  if (!write_crash_settings(*state.directory, enabled))
    return std::unexpected(command_error(ipc::CrashFailure::StorageFailed));
  return {};
}

void add_crash_report_commands(CommandRegistry& registry) {
  registry.add("crash_reports_clear",
               glue_command(state<CrashState>("state"),
                            [](const CrashState& s) { return crash_reports_clear_body(s); }));
  registry.add("crash_reports_preview",
               glue_command(state<CrashState>("state"),
                            [](const CrashState& s) { return crash_reports_preview_body(s); }));
  registry.add("crash_reports_send",
               glue_command(state<CrashState>("state"), [](const CrashState&) {
                 return std::expected<void, ipc::CrashCommandError>(
                     std::unexpect, ipc::CrashCommandError{ipc::CrashFailure::SendFailed});
               }));
  registry.add("crash_reports_set_sending",
               glue_command(state<CrashState>("state"), arg<bool>("enabled"),
                            [](const CrashState& s, bool enabled) {
                              return crash_reports_set_sending_body(s, enabled);
                            }));
  registry.add("crash_reports_status",
               glue_command(state<CrashState>("state"),
                            [](const CrashState& s) { return crash_reports_status_body(s); }));
}

}  // namespace vantrel::shell
