/*
 * Tests crash reports from the moment of a panic or failed startup, through the files on disk, to
 * the commands that show, clear or send them. Tests that really panic do so in a child process,
 * because the panic ends in SIGABRT; the parent then reads the folder the child left behind. The
 * rest write files directly and check which ones survive a load, since loading deletes the
 * unusable ones. Reports must reveal no message text and no user folder, so several tests look at
 * the raw file as well as the parsed report.
 */
#include "vantrel/shell/crash/crash_reports.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <span>
#include <thread>

#include "panic_sites.hpp"
#include "shell/shell_fixture.hpp"
#include "vantrel/proto/account/toml_variant.hpp"
#include "vantrel/proto/base/panic.hpp"
#include "vantrel/shell/shell/build_info.hpp"

namespace vantrel::shell {
namespace {

using testing::ChildEnd;
using testing::FakeShellApp;
using testing::folder_names;
using testing::run_in_child;
using testing::ScratchDir;
using testing::write_file;

const BuildFacts kFacts{"desktop", "0.1.877", "dev"};

// Gives a report that passes validation as it stands: a startup failure needs a cause, and hour
// must be a multiple of 3600. Tests that want a panic report change the kind, clear the cause and
// set a location, because a panic may not carry a cause.
CrashReport startup_report(std::uint64_t hour) {
  CrashReport r;
  r.kind = CrashKind::StartupFailed;
  r.component = "desktop";
  r.version = "0.1.877";
  r.channel = "dev";
  r.os = "linux";
  r.arch = "x86_64";
  r.thread = ThreadKind::Main;
  r.cause = "tray_setup_failed";
  r.hour = hour;
  return r;
}

// Leaves out settings.toml, which shares the folder with the reports, so that counts and
// comparisons cover report files only.
std::vector<std::string> report_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (auto& n : folder_names(dir))
    if (n.starts_with("crash-")) out.push_back(n);
  return out;
}

TEST(SourcePathReduction, ReducesToThePackageFolder) {
  // Backslashes are read as separators. With a src folder, the path is kept from the folder before
  // it: core-api/src/store/open.code. Without one only the file name stays, and a leading src with
  // nothing before it is dropped. A folder directly under home or Users becomes "_", because it
  // would name the user. Other unsuitable characters also become "_", one for each character
  // rather than each byte, so the five-byte ünï gives _n_.
  const struct {
    std::string_view path, reduced;
  } cases[] = {
      {"C:\\work\\app\\core-api\\src\\store\\open.code", "core-api/src/store/open.code"},
      {"src\\business.code", "business.code"},
      {"/home/ann/src/x.code", "_/src/x.code"},
      {"C:\\Users\\ann\\x.code", "x.code"},
      {"D:\\my lib\\src\\lib.code", "my_lib/src/lib.code"},
      {"/opt/ünï/src/a.code", "_n_/src/a.code"},
      {"./../", "_"},
  };
  for (const auto& c : cases) EXPECT_EQ(reduce_source_path(c.path), c.reduced) << c.path;
}

TEST(SourcePathLocation, AcceptsOnlyReducedShortLocations) {
  // Nine segments counting the file name, with src in second place as in an accepted location, so
  // the number of segments is the reason it is refused.
  const std::string nine = "a/src/c/d/e/f/g/h/i.code:1:1";
  const std::string long_path = std::string(152, 'x') + ".code:1:1";  // 161 bytes
  ASSERT_EQ(long_path.size(), 161u);
  const struct {
    std::string location;
    bool valid;
  } cases[] = {
      {"b.code:01234567890:1", false},
      {"b.code:4294967295:0", true},
      {"a/b.code:1:1", false},
      {nine, false},
      {long_path, false},
      {"core-api/src/store/open.code:3:9", true},
      {"_/src/x.code:1:2", true},
      {"src/x.code:1:2", false},
      {"x.code:1", false},
      {":1:2", false},
      {"x.code:1:", false},
      {"a b.code:1:1", false},
  };
  // Accepted locations have the shape that reduction produces: a bare file name, or a package
  // folder followed by src. So "a/b.code" and "src/x.code" fail although their numbers are fine. A
  // line number of 4294967295 passes, while one of eleven digits does not.
  for (const auto& c : cases) EXPECT_EQ(location_is_valid(c.location), c.valid) << c.location;
}

TEST(PanicHookCrashReports, WorkerPanicLeavesOneReducedReportAndAborts) {
  ScratchDir dir;
  const auto folder = dir.path() / "crash-reports";
  const ChildEnd end = run_in_child([&] {
    install_panic_hook(folder, kFacts);
    // The panic happens on a second thread so that the report must say Other. The process aborts
    // inside the panic, so join never returns.
    std::thread([] { testing::panic_in_user_src(); }).join();
  });
  EXPECT_TRUE(end.killed_by(SIGABRT)) << end.status;
  // The previous (default) hook still ran, with the message.
  EXPECT_NE(end.err.find("panicked at C:\\Users\\ann\\src\\main.code:12:"), std::string::npos)
      << end.err;
  EXPECT_NE(end.err.find("secret message"), std::string::npos);
  auto reports = load_crash_reports(folder);
  ASSERT_TRUE(reports);
  ASSERT_EQ(reports->size(), 1u);
  const CrashReport& r = reports->front();
  EXPECT_EQ(r.kind, CrashKind::Panic);
  ASSERT_TRUE(r.location);
  // The line is fixed at 12 but the column is left open. The user's folder has already become "_"
  // in the stored location.
  EXPECT_TRUE(std::regex_match(*r.location, std::regex(R"(_/src/main\.code:12:[0-9]+)")))
      << *r.location;
  EXPECT_EQ(r.thread, ThreadKind::Other);
  EXPECT_FALSE(r.cause);
  EXPECT_EQ(r.os, "linux");
  EXPECT_EQ(r.arch, build_arch());
  EXPECT_EQ(r.hour % 3600, 0u);
  const auto names = report_names(folder);
  ASSERT_EQ(names.size(), 1u);
  // Reads the raw file, because text that leaked into it might not show in the parsed fields. The
  // previous hook printed the message and full path to stderr, but neither may reach the disk.
  const std::string text = testing::file_text(folder / names[0]);
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find("Users"), std::string::npos);
  EXPECT_EQ(text.find("ann\\"), std::string::npos);
}

TEST(PanicHookCrashReports, MainThreadPanicSaysMain) {
  ScratchDir dir;
  const auto folder = dir.path() / "crash-reports";
  const ChildEnd end = run_in_child([&] {
    install_panic_hook(folder, kFacts);
    testing::panic_in_user_src();
  });
  EXPECT_TRUE(end.killed_by(SIGABRT));
  auto reports = load_crash_reports(folder);
  ASSERT_TRUE(reports);
  ASSERT_EQ(reports->size(), 1u);
  EXPECT_EQ(reports->front().thread, ThreadKind::Main);
}

TEST(PanicHookCrashReports, NineSegmentLocationLeavesNoReportButReachesThePreviousHook) {
  ScratchDir dir;
  const auto folder = dir.path() / "crash-reports";
  const ChildEnd end = run_in_child([&] {
    // This hook has to be set before install_panic_hook, which takes the hook it finds as the
    // previous one and passes the panic on to it. In the other order this one would replace the
    // reporting hook.
    proto::set_panic_hook(
        [](const proto::PanicInfo&) { std::fputs("previous hook ran\n", stderr); });
    install_panic_hook(folder, kFacts);
    // The location has too many segments to be valid, so no report is written. The panic must
    // still reach the previous hook and abort the process.
    testing::panic_deep_in_tree();
  });
  EXPECT_TRUE(end.killed_by(SIGABRT));
  EXPECT_NE(end.err.find("previous hook ran"), std::string::npos) << end.err;
  EXPECT_TRUE(report_names(folder).empty());
}

TEST(PanicHookCrashReports, EscapedExceptionBecomesAPanicReport) {
  ScratchDir dir;
  const ChildEnd end = run_in_child([&] {
    testing::EnvVar data("XDG_DATA_HOME", dir.path().c_str());
    FakeShellApp app;
    init_crash_reports(app);
    // An exception that leaves a thread's function calls std::terminate on that thread. The
    // handler set by init_crash_reports turns it into a panic, so the report has kind Panic and
    // thread Other. The place of the throw is not known by then, which is why the location points
    // into the handler's own source.
    std::thread([] { throw std::runtime_error("escaped"); }).join();
  });
  EXPECT_TRUE(end.killed_by(SIGABRT));
  EXPECT_NE(end.err.find("uncaught exception: escaped"), std::string::npos) << end.err;
  auto reports = load_crash_reports(dir.path() / "dev.vantrel.desktop.trial" / "crash-reports");
  ASSERT_TRUE(reports);
  ASSERT_EQ(reports->size(), 1u);
  EXPECT_EQ(reports->front().thread, ThreadKind::Other);
  ASSERT_TRUE(reports->front().location);
  // The terminate handler's own location.
  EXPECT_TRUE(std::regex_match(*reports->front().location,
                               std::regex(R"(shell/src/crash/crash_reports\.cpp:[0-9]+:[0-9]+)")))
      << *reports->front().location;
}

TEST(CrashReports, WritesArePrunedToTheTwentyNewest) {
  ScratchDir dir;
  const auto folder = dir.path() / "crash-reports";
  ASSERT_TRUE(write_crash_settings(folder, true));
  const std::string settings = testing::file_text(folder / "settings.toml");
  std::vector<std::string> written;
  // The hours run from 3600 to 75600 in steps of one hour. The 21st write goes over the limit of
  // twenty, and the report for hour 3600 is the one removed.
  for (std::uint64_t i = 0; i < 21; ++i) {
    auto path = write_crash_report(folder, startup_report((i + 1) * 3600));
    ASSERT_TRUE(path);
    written.push_back(path->filename().string());
  }
  EXPECT_TRUE(written[0].starts_with("crash-00000000000000003600-")) << written[0];
  // The length is 6 for the prefix, 20 for the hour, 1 for the dash, 9 for the part after it and 5
  // for ".toml", 41 in all. Twenty digits hold the largest 64-bit number, and the zero padding
  // makes name order the same as time order, which picking the oldest by name depends on.
  EXPECT_EQ(written[0].size(), std::string("crash-").size() + 20 + 1 + 9 + 5);
  const auto names = report_names(folder);
  ASSERT_EQ(names.size(), 20u);
  EXPECT_EQ(names, std::vector<std::string>(written.begin() + 1, written.end()));
  // Pruning must leave settings.toml alone, even though it lies in the same folder as the reports.
  EXPECT_EQ(testing::file_text(folder / "settings.toml"), settings);
  EXPECT_EQ(settings, "send_enabled = true\n");
}

TEST(CrashReportFiles, OnlyPrefixedTomlFilesWithUtf8NamesAreListed) {
  ScratchDir dir;
  const auto folder = dir.path() / "crash-reports";
  std::filesystem::create_directories(folder);
  const struct {
    std::string name;
    bool listed;
  } cases[] = {
      {"crash-.toml", true},  // nothing between prefix and suffix
      {"crash-00000000000000003600-000000001.toml", true},
      {"Crash-1.toml", false},
      {"crash-1.toml.bak", false},
      {"crash-1.txt", false},
      {"crash-\xFF.toml", false},  // not UTF-8
      {"settings.toml", false},
  };
  std::vector<std::filesystem::path> expected;
  for (const auto& c : cases) {
    write_file(folder / c.name, "x");
    if (c.listed) expected.push_back(folder / c.name);
  }
  // A directory under a report's name cannot be read as a report, but it does not stop the list.
  std::filesystem::create_directories(folder / "crash-dir.toml");
  // The list is compared in path order. "crash-.toml" comes first because "." sorts before the
  // digits.
  std::sort(expected.begin(), expected.end());
  auto listed = list_report_files(folder);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, expected);
}

TEST(CrashReports, ReportTextRoundTripsInKeyOrder) {
  CrashReport r = startup_report(7200);
  EXPECT_EQ(*crash_report_to_toml(r),
            "schema = 1\nkind = \"startup_failed\"\ncomponent = \"desktop\"\nversion = "
            "\"0.1.877\"\nchannel = \"dev\"\nos = \"linux\"\narch = \"x86_64\"\nthread = "
            "\"main\"\ncause = \"tray_setup_failed\"\nhour = 7200\n");
  EXPECT_EQ(parse_crash_report(*crash_report_to_toml(r)), r);
  r.hour = 18446744073709548000u;  // a multiple of 3600 beyond TOML's integers
  // TOML integers are signed 64-bit, so the largest is 9223372036854775807. The hour passes the
  // multiple-of-3600 rule and fails only when the text is made, hence Encode rather than Invalid.
  EXPECT_EQ(crash_report_to_toml(r).error().kind, CrashError::Kind::Encode);
  EXPECT_EQ(preview_text({r}).error().kind, CrashError::Kind::Encode);
}

TEST(CrashReports, StatusAndPreviewDeleteUnusableFilesAndCountNone) {
  ScratchDir dir;
  const auto folder = dir.path() / "crash-reports";
  CrashReport panic_report = startup_report(3600);
  panic_report.kind = CrashKind::Panic;
  panic_report.cause.reset();
  panic_report.location = "x.code:1:2";
  const std::string good = *crash_report_to_toml(startup_report(3600));
  const std::string panic_text = *crash_report_to_toml(panic_report);
  // Changes the first occurrence only. The text searched for must be present: otherwise find gives
  // npos and std::string::replace throws.
  auto replace = [](std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Each entry breaks one rule in a report that is otherwise good, so a failure points to that
  // rule. The oversized one is padded with a TOML comment, which keeps it parseable and leaves its
  // 2049 bytes as the only reason to refuse it. The schema value 4294967296 is one more than 32
  // bits can hold.
  const struct {
    std::string name, text;
  } bad[] = {
      {"too large", good + "#" + std::string(2048 - good.size(), 'x')},
      {"extra key", good + "extra = 1\n"},
      {"hour 3601", replace(good, "hour = 3600", "hour = 3601")},
      {"panic with cause", replace(panic_text, "hour", "cause = \"boom\"\nhour")},
      {"startup without cause", replace(good, "cause = \"tray_setup_failed\"\n", "")},
      {"location not reduced", replace(panic_text, "x.code:1:2", "src/x.code:1:2")},
      {"negative hour", replace(good, "hour = 3600", "hour = -3600")},
      {"schema too large", replace(good, "schema = 1", "schema = 4294967296")},
      {"kind unknown", replace(good, "startup_failed", "oops")},
      {"repeated key", good + "hour = 3600\n"},
      {"not utf-8", replace(good, "dev", "d\xff")},
  };
  ASSERT_EQ(bad[0].text.size(), 2049u);
  const CrashState state{folder};
  // Status and preview must clean up in the same way, so the files are written again for each
  // round; the first round has already deleted the bad ones.
  for (bool preview : {false, true}) {
    // The eleven bad files are numbered 10 to 20, so their names sort ahead of the two good ones
    // and are met first. A bad file must not stop the load before it reaches 98 and 99.
    std::size_t i = 0;
    for (const auto& b : bad)
      write_file(folder / ("crash-" + std::to_string(10 + i++) + ".toml"), b.text);
    write_file(folder / "crash-99-good.toml", good);
    write_file(folder / "crash-98-panic.toml", panic_text);
    if (preview) {
      auto text = crash_reports_preview_body(state);
      ASSERT_TRUE(text);
      // Reports appear in file name order, so the panic report in file 98 comes before the startup
      // report in file 99. Each has its own [[report]] heading.
      EXPECT_EQ(*text, std::string(kCrashPreviewHeader) + "\n[[report]]\n" + panic_text +
                           "\n[[report]]\n" + good);
    } else {
      auto status = crash_reports_status_body(state);
      ASSERT_TRUE(status);
      EXPECT_EQ(status->pending, 2u);
    }
    EXPECT_EQ(report_names(folder),
              (std::vector<std::string>{"crash-98-panic.toml", "crash-99-good.toml"}));
    // Clearing removes the two good reports, so the next round starts from an empty folder.
    ASSERT_TRUE(crash_reports_clear_body(state));
    EXPECT_TRUE(report_names(folder).empty());
  }
}

TEST(CrashReports, KindAndThreadReadAsTextOrAOneKeyTable) {
  CrashReport panic_report = startup_report(3600);
  panic_report.kind = CrashKind::Panic;
  panic_report.cause.reset();
  panic_report.location = "x.code:1:2";
  panic_report.thread = ThreadKind::Other;
  const std::string text = *crash_report_to_toml(panic_report);
  // Swaps the quoted value of one key for raw TOML, so a case can supply a table or a number as
  // well as a string. For thread and "{}" the line thread = "other" becomes thread = {}. It relies
  // on the base report having kind panic and thread other.
  auto with = [&](std::string_view key, std::string_view value) {
    std::string out = text;
    const std::string from = std::string(key) + " = \"" +
                             (key == "kind" ? std::string("panic") : std::string("other")) + "\"";
    out.replace(out.find(from), from.size(), std::string(key) + " = " + std::string(value));
    return out;
  };
  const struct {
    std::string_view key, value;
    bool read;
    std::string_view message;  // the reason a refused value is given
  } cases[] = {
      {"thread", "{ other = {} }", true, ""},
      {"thread", "{ other = [] }", true, ""},
      {"kind", "{ panic = {} }", true, ""},
      {"thread", "{}", false, "a variant is a table of exactly one key"},
      {"thread", "{ main = {}, other = {} }", false, "a variant is a table of exactly one key"},
      {"thread", "{ other = 1 }", false, "the value of a unit variant is empty"},
      {"thread", "{ worker = {} }", false, "unknown variant `worker`, expected `main` or `other`"},
      {"thread", "\"worker\"", false, "unknown variant `worker`, expected `main` or `other`"},
      {"kind", "\"Panic\"", false, "unknown variant `Panic`, expected `panic` or `startup_failed`"},
      {"kind", "1", false, "wanted string or table"},
  };
  const std::string_view kinds[] = {"panic", "startup_failed"};
  const std::string_view threads[] = {"main", "other"};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + std::string(c.value));
    const std::string report = with(c.key, c.value);
    auto parsed = parse_crash_report(report);
    EXPECT_EQ(parsed.has_value(), c.read);
    if (c.read) {
      // The table form must give the same report as the plain text form, not merely parse.
      EXPECT_EQ(*parsed, panic_report);
      continue;
    }
    auto table = toml::parse(report);
    const std::span<const std::string_view> names =
        c.key == "kind" ? std::span<const std::string_view>(kinds) : threads;
    // The reason for a refusal is checked by handing the same value straight to toml_variant. The
    // order of names matters here, because the message lists the expected variants in that order.
    auto named = proto::toml_variant(*table.get(c.key), names);
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error(), c.message);
  }

  // A stored report in the table form is kept and counted at the next load.
  ScratchDir dir;
  const auto folder = dir.path() / "crash-reports";
  write_file(folder / "crash-10.toml", with("thread", "{ other = {} }"));
  // Variant names are case-sensitive, so this report is unusable and the status call below deletes
  // it, leaving one pending.
  write_file(folder / "crash-11.toml", with("kind", "\"Panic\""));
  auto status = crash_reports_status_body(CrashState{folder});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->pending, 1u);
  EXPECT_EQ(report_names(folder), std::vector<std::string>{"crash-10.toml"});
}

TEST(CrashReports, PreviewHeaderIsFixed) {
  EXPECT_EQ(kCrashPreviewHeader.size(), 168u);
  auto empty = preview_text({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, kCrashPreviewHeader);
  CrashReport broken = startup_report(3600);
  broken.version = "0.1 877";
  // The space makes the version invalid, and the error names the offending field. Preview checks
  // the reports it is given instead of trusting that they came from a load.
  EXPECT_EQ(preview_text({broken}).error(), (CrashError{CrashError::Kind::Invalid, "version"}));
}

TEST(CrashReports, SendSettingReadsFalseUnlessExactlyOneBoolean) {
  ScratchDir dir;
  const struct {
    std::string_view text;
    bool enabled;
  } cases[] = {
      {"send_enabled = true\n", true},
      {"send_enabled = false\n", false},
      {"send_enabled = \"yes\"\n", false},
      {"send_enabled = true\nother = 1\n", false},
      {"", false},
      {"send_enabled = tru", false},
  };
  EXPECT_FALSE(read_send_enabled(dir.path()));  // no file
  for (const auto& c : cases) {
    write_file(dir.path() / "settings.toml", c.text);
    // Sending counts as enabled only when the file holds this one key with the value true. A wrong
    // type, a second key, an empty file or one cut off in mid-word all read as false, so a damaged
    // file never turns sending on.
    EXPECT_EQ(read_send_enabled(dir.path()), c.enabled) << c.text;
  }
}

// Runs the commands by name through a registry, against a fake app whose state points at folder_.
// Results come back as text, "ok:" or "err:" followed by JSON, so the tests pin the exact wire
// form. SetUp does not create the folder, which lets a test see whether a command does so itself.
class CrashCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    add_crash_report_commands(registry_);
    app_->states().add(std::make_shared<CrashState>(CrashState{folder_}));
  }
  std::string call(std::string command, std::string body = "{}") {
    return testing::invoke(registry_, app_, std::move(command), std::move(body));
  }

  // Must stay declared before folder_, whose initializer calls dir_.path(); members are
  // initialized in declaration order.
  ScratchDir dir_;
  std::filesystem::path folder_ = dir_.path() / "data" / "crash-reports";
  CommandRegistry registry_;
  std::shared_ptr<FakeShellApp> app_ = std::make_shared<FakeShellApp>();
};

TEST_F(CrashCommands, SetSendingCreatesTheFolderAndStatusReportsIt) {
  EXPECT_EQ(call("crash_reports_set_sending", R"({"enabled":true})"), "ok:null");
  EXPECT_EQ(testing::file_text(folder_ / "settings.toml"), "send_enabled = true\n");
  EXPECT_EQ(call("crash_reports_status"), R"(ok:{"pending":0,"sendEnabled":true,"canSend":false})");
}

TEST_F(CrashCommands, PreviewWithOnlyInvalidFilesHasNothingToSend) {
  write_file(folder_ / "crash-1.toml", "schema = 2\n");
  write_file(folder_ / "crash-2.toml", "not toml at all");
  // Both files are unusable, so the load behind the preview deletes them and finds no reports
  // left. The answer is an error rather than a header with nothing under it.
  EXPECT_EQ(call("crash_reports_preview"),
            R"(err:{"code":"crash_nothing_to_send","message":"There are no crash reports."})");
  EXPECT_TRUE(report_names(folder_).empty());
}

TEST_F(CrashCommands, SendAlwaysFailsAndChangesNothing) {
  ASSERT_TRUE(write_crash_settings(folder_, true));
  ASSERT_TRUE(write_crash_report(folder_, startup_report(3600)));
  // A broken file makes the difference visible: status or preview would delete it, but send must
  // leave the folder exactly as it was, even with sending enabled.
  write_file(folder_ / "crash-0-broken.toml", "broken");
  const auto before = folder_names(folder_);
  EXPECT_EQ(
      call("crash_reports_send"),
      R"(err:{"code":"crash_send_failed","message":"Could not open your mail app. The reports were kept."})");
  EXPECT_EQ(folder_names(folder_), before);
}

TEST(CrashCommandsUnavailable, EveryCommandButSendAnswersStorageFailed) {
  CommandRegistry registry;
  add_crash_report_commands(registry);
  auto app = std::make_shared<FakeShellApp>();
  // A CrashState without a directory stands for a data folder that could not be found. Commands
  // that need the folder report a storage error, while send still gives its own error.
  app->states().add(std::make_shared<CrashState>());
  const std::string storage =
      R"(err:{"code":"crash_storage_failed","message":"Crash reports could not be read or written."})";
  for (const char* command :
       {"crash_reports_status", "crash_reports_preview", "crash_reports_clear"})
    EXPECT_EQ(testing::invoke(registry, app, command), storage) << command;
  EXPECT_EQ(testing::invoke(registry, app, "crash_reports_set_sending", R"({"enabled":false})"),
            storage);
  EXPECT_TRUE(testing::invoke(registry, app, "crash_reports_send")
                  .starts_with(R"(err:{"code":"crash_send_failed")"));
}

TEST(CrashReportsStartup, FailedStartupRecordsItsStep) {
  ScratchDir dir;
  testing::EnvVar data("XDG_DATA_HOME", dir.path().c_str());
  FakeShellApp app;
  // This must come before record_startup_failure, which takes the folder from the state added
  // here. Nothing panics in this test, so it runs in the test process itself and has to undo the
  // handlers at the end.
  init_crash_reports(app);
  record_startup_failure(app, "deployment_invalid");
  const CrashState& state = app.states().get<CrashState>();
  ASSERT_TRUE(state.directory);
  EXPECT_EQ(*state.directory, dir.path() / "dev.vantrel.desktop.trial" / "crash-reports");
  auto reports = load_crash_reports(*state.directory);
  ASSERT_TRUE(reports);
  ASSERT_EQ(reports->size(), 1u);
  const CrashReport& r = reports->front();
  EXPECT_EQ(r.kind, CrashKind::StartupFailed);
  EXPECT_EQ(r.cause, "deployment_invalid");
  EXPECT_EQ(r.thread, ThreadKind::Main);
  EXPECT_FALSE(r.location);
  EXPECT_EQ(r.version, "0.1.877");
  // Leave the process's default hook as it was for the other tests.
  proto::set_panic_hook(nullptr);
  std::set_terminate(nullptr);
}

TEST(CrashReportsStartup, NoDataDirectoryMeansNoStateAndAWarning) {
  // Both variables are cleared because HOME serves as the fallback when XDG_DATA_HOME is not set.
  testing::EnvVar data("XDG_DATA_HOME", nullptr);
  testing::EnvVar home("HOME", nullptr);
  testing::WarnLog log;
  FakeShellApp app;
  init_crash_reports(app);
  // The state is still registered, only without a directory, so code that looks it up finds it and
  // can tell that reports are unavailable.
  EXPECT_FALSE(app.states().get<CrashState>().directory);
  EXPECT_EQ(log.layer->named("crash_reports_unavailable").size(), 1u);
  record_startup_failure(app, "deployment_invalid");  // does nothing
}

}  // namespace
}  // namespace vantrel::shell
