/*
 * Follows an update from the manifest to the restart: reading the manifest, checking the
 * signature, counting the download, swapping the program, then whole passes, the background loop
 * and the commands over them. A pass asks the server double for the manifest, records a newer
 * version as found or, when it may download, verifies and stages it as ready; installing or
 * quitting then consumes that record. Later tests depend on this shared UpdaterStatus, because a
 * pass does nothing while an update is ready. Restart, system installer and exit are replaced by
 * recorders, so the test program itself survives.
 */
#include "vantrel/shell/updater/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "invoke_fixture.hpp"
#include "shell/shell_fixture.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/prefs/app_prefs.hpp"
#include "vantrel/shell/shell/build_info.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/testdata.hpp"
#include "vantrel/testing/update_double.hpp"

namespace vantrel::shell {
namespace {

using vantrel::testing::ByteString;
using vantrel::testing::MinisignKey;
using vantrel::testing::TestReply;
using vantrel::testing::UpdateServerDouble;

ByteString bytes_of(std::string_view s) { return ByteString(s.begin(), s.end()); }

// A small ELF-looking program image with a marker.
ByteString program_image(std::string_view marker) {
  // The literal is split after \x7f because E is a hexadecimal digit and would otherwise be read
  // as part of the escape. These first four bytes are what makes portable_swap accept the image as
  // a Linux program.
  return bytes_of(std::string("\x7f"
                              "ELF") +
                  "\x02\x01\x01" + std::string(marker));
}

std::string target() { return update_target_for("portable"); }

// The folder matches the release address in UpdatePassTest::options, whose endpoint gets the
// target and ".json" appended. A double that answers at another path would leave the pass without
// a manifest.
std::string manifest_path(std::string_view flavour) {
  return "/releases/" + update_target_for(flavour) + ".json";
}
const std::string kManifestPath = manifest_path("portable");

// Every "update_state" event's state object, in order.
std::vector<std::string> states_of(const testing::FakeShellApp& app) {
  std::vector<std::string> out;
  for (const auto& e : app.emitted()) {
    // The searched text is 9 characters long, so at + 8 is the opening brace and the length, close
    // - at - 7, includes the closing one. The first '}' ends the object only because the state
    // objects are flat. An event without a state is returned whole, so that a comparison shows it.
    const auto at = e.json.find("\"state\":{");
    out.push_back(at == std::string::npos ? e.json
                                          : e.json.substr(at + 8, e.json.find('}', at) - at - 7));
  }
  return out;
}

// The running version is 1.2.0+7, and the build number takes part in the order: 1.2.0 is not
// newer, 1.2.0+8 is, and the pre-release 1.2.0-rc.1 is older. `name` is read as another spelling
// of `version`, so giving both is a duplicate.
TEST(UpdateManifest, VersionsPlatformsAndDates) {
  const std::string t = target();
  const std::string entry =
      R"("platforms":{")" + t + R"(":{"url":"https://u.example/p","signature":"c2ln"}})";
  // It has a platforms table without the tested target, and a download at the top level as well.
  // The table decides once it is present: version 2.0.0 is an error here and does not fall back to
  // the top-level address. With version 1.0.0 the missing platform does not matter, because
  // nothing newer is offered.
  const std::string other =
      R"("platforms":{"linux-x86_64-deb":{"url":"https://u.example/d","signature":"c2ln"}},"url":"https://u.example/top","signature":"c2ln")";
  // The two February dates differ by the leap year: 2026 has no 29th, 2028 has. The accepted one
  // also carries a fraction of a second and an offset.
  const struct {
    std::string body;
    std::string outcome;  // "none", "v:<version>" or "e:<text start>"
  } cases[] = {
      {R"({"version":"1.2.0",)" + entry + "}", "none"},
      {R"({"version":"v2.0.0",)" + entry + "}", "v:2.0.0"},
      {R"({"name":"2.0.1",)" + entry + "}", "v:2.0.1"},
      {R"({"version":"2.0.0","name":"2.0.0",)" + entry + "}", "e:duplicate field `version`"},
      {R"({"version":"1.2.0+8",)" + entry + "}", "v:1.2.0+8"},
      {R"({"version":"1.2.0-rc.1",)" + entry + "}", "none"},
      {R"({"version":"2.0.0",)" + other + "}", "e:the platform `" + t + "` was not found"},
      {R"({"version":"1.0.0",)" + other + "}", "none"},
      {R"({"version":"2.0.0","pub_date":"tuesday",)" + entry + "}",
       "e:invalid value for `pub_date`"},
      {R"({"version":"2.0.0","pub_date":"2026-02-29T10:00:00Z",)" + entry + "}",
       "e:invalid value for `pub_date`"},
      {R"({"version":"2.0.0","pub_date":"2028-02-29T10:00:00.5+01:00",)" + entry + "}", "v:2.0.0"},
      {R"({"version":"2.0.0","url":"https://u.example/top","signature":"c2ln"})", "v:2.0.0"},
      {R"({"version":"2.0.0","signature":"c2ln"})",
       "e:the `url` field was not set on the updater response"},
      {R"({"version":"2.0.0","url":"https://u.example/top"})",
       "e:the `signature` field was not set on the updater response"},
      {R"({"version":"two"})", "e:invalid value for `version`"},
      {R"([1])", "e:expected an object"},
      {"{", "e:"},
  };
  // The result has three outcomes: an error, a success holding nothing when no newer version is
  // offered, and a success holding the update. Both layers are therefore tested before the update
  // is read.
  for (const auto& c : cases) {
    auto got = read_update_manifest(c.body, "1.2.0+7", t);
    if (c.outcome == "none") {
      ASSERT_TRUE(got) << c.body << " " << got.error();
      EXPECT_FALSE(*got) << c.body;
    } else if (c.outcome.starts_with("v:")) {
      // The error is read only when there is one, since asking an expected that holds a value for
      // its error is undefined.
      ASSERT_TRUE(got && *got) << c.body << (got ? "" : " " + got.error());
      EXPECT_EQ((*got)->version, c.outcome.substr(2)) << c.body;
      EXPECT_EQ((*got)->target, t);
      // The manifest text is kept unchanged beside the fields parsed from it.
      EXPECT_EQ((*got)->manifest, c.body);
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_TRUE(got.error().starts_with(c.outcome.substr(2))) << c.body << " → " << got.error();
    }
  }
  // With both a matching platform entry and top-level fields, the address and the signature come
  // from the entry.
  auto picked = read_update_manifest(
      R"({"version":"3.0.0",)" + entry + R"(,"url":"https://u.example/top","signature":"dG9w"})",
      "1.2.0", t);
  ASSERT_TRUE(picked && *picked);
  EXPECT_EQ((*picked)->download_url, "https://u.example/p");
  EXPECT_EQ((*picked)->signature, "c2ln");
}

TEST(UpdateManifest, EndpointPlaceholders) {
  const std::string arch(build_arch());
  // The version is percent-encoded on insertion: a bare + in a query is commonly read as a space,
  // so 1.2.0+7 becomes 1.2.0%2B7.
  EXPECT_EQ(fill_update_endpoint("https://u.example/{{target}}/x?v={{current_version}}", "1.2.0+7",
                                 "linux-x86_64-portable", "unknown"),
            "https://u.example/linux-x86_64-portable/x?v=1.2.0%2B7");
  // Placeholders are also found when the braces arrive encoded as %7B and %7D, as a URL parser may
  // leave them. A repeated placeholder is filled at each place, hence "tt" for the target "t".
  EXPECT_EQ(fill_update_endpoint("https://u.example/%7B%7Barch%7D%7D/%7B%7Bbundle_type%7D%7D/"
                                 "{{target}}{{target}}",
                                 "1", "t", "deb"),
            "https://u.example/" + arch + "/deb/tt");
  // Encoding works on bytes, not characters: the control byte becomes %01 and the two-byte UTF-8
  // letter becomes %C3%A9.
  EXPECT_EQ(fill_update_endpoint("https://u.example/?v={{current_version}}", "1.0.0-\x01\xc3\xa9",
                                 "t", "unknown"),
            "https://u.example/?v=1.0.0-%01%C3%A9");
}

TEST(UpdateSignature, MinisignRules) {
  MinisignKey key;
  MinisignKey other;
  const ByteString package = program_image("2.0.0");
  // The trusted comment holds fields separated by tabs, and its version field binds the signature
  // to one release. Without that binding an older, correctly signed package could be offered under
  // a newer version number.
  const std::string good = key.sign_base64(package, "timestamp:1\tfile:u\tversion:2.0.0");
  // Each row changes one thing against the accepted first row, so its message names the check that
  // refused it. The "legacy" row signs without prehashing. "another version" keeps key, package
  // and signature and changes just the version expected, while "tampered" changes just the
  // package.
  const struct {
    std::string name;
    std::string pubkey;
    std::string signature;
    ByteString package;
    std::string version;
    std::string error;  // empty: verifies
  } cases[] = {
      {"prehashed", key.public_key_base64(), good, package, "2.0.0", ""},
      {"legacy", key.public_key_base64(), key.sign_base64(package, "version:2.0.0", false), package,
       "2.0.0", ""},
      {"signed with a v", key.public_key_base64(),
       key.sign_base64(package, "timestamp:1\tversion:v2.0.0"), package, "2.0.0", ""},
      {"no version field", key.public_key_base64(), key.sign_base64(package, "timestamp:1\tfile:u"),
       package, "2.0.0", "the update is not signed for version 2.0.0"},
      {"another version", key.public_key_base64(), good, package, "2.0.1",
       "the update is not signed for version 2.0.1"},
      {"another key", other.public_key_base64(), good, package, "2.0.0",
       "the update is signed with another key"},
      {"not base64", key.public_key_base64(), "not base64!", package, "2.0.0",
       "the update signature is not base64"},
      {"tampered", key.public_key_base64(), good, program_image("2.0.1"), "2.0.0",
       "the update's signature does not verify"},
      {"key not minisign", "aGVsbG8=", good, package, "2.0.0",
       "the update key is not a minisign key"},
  };
  for (const auto& c : cases) {
    auto got = verify_update_signature(c.pubkey, c.signature, c.package, c.version);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error();
    } else {
      // Stops here when a bad signature is accepted, because the result would then have no error
      // to read.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
  }
}

TEST(UpdateDownload, ProgressReportsOncePerStepOfFive) {
  // With a total of 1000, 10 bytes are one percent. The first add reports 1, then 2 to 4 stay
  // silent because they lie in the same step of five, and 5 reports again. That gives 1, 5, 10 and
  // so on to 100, 21 reports for 100 adds.
  DownloadProgress progress(1000);
  std::vector<int> reported;
  // The result is an optional inside an optional: the outer one says whether a report is due, the
  // inner one carries the percent. -1 would mark a report without a percent.
  for (int i = 0; i < 100; ++i)
    if (auto due = progress.add(10)) reported.push_back(due->value_or(-1));
  std::vector<int> expected = {1};
  for (int p = 5; p <= 100; p += 5) expected.push_back(p);
  EXPECT_EQ(reported, expected);
  // A body longer than announced stops at 100.
  EXPECT_FALSE(progress.add(500));

  // Without a total, or with a total of 0, nothing follows the first report.
  DownloadProgress unknown(std::nullopt);
  EXPECT_FALSE(unknown.add(10));
  // A total of 0 gives no percentage to compute, so it is treated like an unknown one.
  DownloadProgress zero(0);
  EXPECT_FALSE(zero.add(10));

  // A leading plus sign is accepted. Text that is not a plain number gives no value, which leaves
  // the download without a total.
  EXPECT_EQ(content_length_value("+42"), 42u);
  EXPECT_EQ(content_length_value("42"), 42u);
  EXPECT_FALSE(content_length_value(""));
  EXPECT_FALSE(content_length_value("4 2"));
  EXPECT_FALSE(content_length_value("-1"));
}

TEST(UpdateDownload, PortableSwapKeepsTheOldCopyAndThePermissions) {
  testing::ScratchDir dir;
  const auto exe = dir.path() / "vantrel";
  testing::write_file(exe, "old program");
  // An unusual mode, so that a replacement created with default rights would show in the check
  // below.
  std::filesystem::permissions(exe, std::filesystem::perms(0750));
  // A copy left by an earlier update: the swap must be able to replace it, not stop at the
  // existing name.
  testing::write_file(dir.path() / "vantrel.exe.old", "older program");

  // The image is examined before a file is touched, so after the refusal the folder still holds
  // the same two names, with no half-written new file.
  auto refused = portable_swap(bytes_of("MZ windows"), exe);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "update is not a Linux executable");
  EXPECT_EQ(testing::folder_names(dir.path()),
            (std::vector<std::string>{"vantrel", "vantrel.exe.old"}));

  const ByteString image = program_image("new");
  ASSERT_TRUE(portable_swap(image, exe));
  EXPECT_EQ(testing::file_text(exe), std::string(image.begin(), image.end()));
  // The backup is now the program that was just replaced. The "older program" is gone, so one
  // previous copy is kept.
  EXPECT_EQ(testing::file_text(dir.path() / "vantrel.exe.old"), "old program");
  EXPECT_EQ(std::filesystem::status(exe).permissions(), std::filesystem::perms(0750));
  // The new image is first written under this name beside the program. A swap that succeeded
  // leaves nothing there.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "vantrel.exe.new"));

  // The parent folder does not exist, so the swap already fails at writing the new file, and the
  // error names that file.
  auto missing = portable_swap(image, dir.path() / "gone" / "vantrel");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("vantrel.exe.new"), std::string::npos) << missing.error();
}

// The application, whose exit is recorded instead of ending the test program.
class ExitRecordingApp : public testing::FakeShellApp {
 public:
  // Overrides the exit of the application, so that a command which ends the program can be
  // followed by checks.
  void exit(int code) override { exit_code = code; }
  // -1 means that no exit was asked for, which a real exit with 0 could not be confused with. It
  // is atomic so that a command running on another thread may set it.
  std::atomic<int> exit_code{-1};
};

// Uses a real child process, because the rule concerns the end of a process: the child asks for
// its relaunch and lives on, and the marker file shows when the script was started.
TEST(UpdateInstall, TheRelaunchStartsTheProgramOnlyOnceThisProcessHasEnded) {
  testing::ScratchDir dir;
  const auto program = dir.path() / "program";
  const auto marker = dir.path() / "started";
  const auto early = dir.path() / "early";
  testing::write_file(program, "#!/bin/sh\necho started > '" + marker.string() + "'\n");
  std::filesystem::permissions(program, std::filesystem::perms(0755));
  // Empties the stdio buffers before the fork. Otherwise the child would hold a copy of pending
  // output, and it could appear twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The ending program: it asks for the relaunch, then goes on a while before it ends.
    const bool asked = relaunch_after_exit(program).has_value();
    // The wait opens a window in which a relaunch that does not wait for the exit would write the
    // marker.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // The file also appears when the request itself failed, so the parent's single check for
    // `early` covers both faults.
    if (!asked || std::filesystem::exists(marker)) testing::write_file(early, "early");
    // Leaves without destructors or exit handlers. The child holds copies of the parent's objects,
    // and ending normally would run their cleanup, that of the scratch folder included.
    std::_Exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  // Waits for the end of the child, since the relaunch is due only after it. The marker is then
  // polled for, as the script starts in a process this test cannot wait on.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(std::filesystem::exists(early));
  EXPECT_TRUE(vantrel::testing::eventually([&] { return std::filesystem::exists(marker); },
                                           std::chrono::seconds(20)));
  // An empty path names no program and is refused at once.
  EXPECT_FALSE(relaunch_after_exit({}));
}

// One application with its preferences and updater state, a scratch program to replace and
// the update server double on 127.0.0.1.
class UpdatePassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Replaces the process-wide logger by the capture layer, which lets the tests count named log
    // events. TearDown must undo it, or the layer would stay installed after the test.
    rt::log::replace(rt::log::Filter::level(rt::log::Level::Debug), {log});
    app = std::make_shared<ExitRecordingApp>();
    // The running version against which the manifests are compared; the tests offer 2.0.0 or
    // higher as the newer one.
    app->version_text = "1.2.0";
    // Default preferences have automatic updates on. Tests that want a find without a download
    // must switch them off or run a manual pass.
    AppPrefs prefs;
    app->states().add(std::make_shared<PrefsStore>(dir.path(), prefs));
    app->states().add(std::make_shared<UpdaterStatus>());
    exe = dir.path() / "vantrel";
    testing::write_file(exe, "running program");
  }
  void TearDown() override { rt::log::uninstall(); }

  // Builds the options for one pass over the server double. The executable is taken from `exe`, so
  // SetUp must have run before this is called.
  UpdaterOptions options(std::string flavour = "portable",
                         config::UpdateMode mode = config::UpdateMode::User) {
    UpdaterOptions o;
    // The double is reached over https with its own certificate authority, which has to be trusted
    // here for a request to succeed.
    o.trust = net::TlsTrust::with_test_ca(server.ca_pem());
    InstallContext c;
    c.flavour = std::move(flavour);
    c.source = UpdateSource{server.base_url() + "/releases/", server.key().public_key_base64()};
    c.control = mode;
    c.executable = exe;
    // The lambda holds its own copy of the context. A test that wants another address or key takes
    // the context out, changes it and installs a new lambda.
    o.context = [c] { return c; };
    o.package_dir = dir.path();
    // The restart and the system installer are recorded, with what the installer was given.
    o.relaunch = [this](const std::filesystem::path& p) -> std::expected<void, std::string> {
      // The lock lets the hook be called from a thread other than the test's.
      std::lock_guard lk(m);
      relaunched.push_back(p);
      return {};
    };
    o.open_installer = [this](const std::filesystem::path& p) -> std::expected<void, std::string> {
      std::lock_guard lk(m);
      // Contents and folder rights are read at the moment of the hand-over, so the record does not
      // depend on what happens to the package later.
      handed.push_back(
          {p, testing::file_text(p), std::filesystem::status(p.parent_path()).permissions()});
      return {};
    };
    return o;
  }
  struct Handed {
    std::filesystem::path path;
    std::string bytes;
    std::filesystem::perms folder;
  };
  // Blocks until the pass has ended, so its events, requests and files are complete when the
  // checks start. With `automatic` false a pass looks for an update without downloading it, even
  // when the preference is on.
  ipc::UpdateStatusView pass(bool automatic, UpdaterOptions o) {
    return rt::block_on(runtime.handle(), update_pass(*app, automatic, std::move(o)));
  }
  // The reference stays valid because the registry holds the state registered in SetUp.
  UpdaterStatus& status() { return *app->states().find<UpdaterStatus>(); }
  std::optional<std::uint64_t> last_checked() {
    return app->states().find<PrefsStore>()->snapshot().last_update_check;
  }

  std::shared_ptr<rt::log::CaptureLayer> log = std::make_shared<rt::log::CaptureLayer>();
  rt::Runtime runtime;
  testing::ScratchDir dir;
  std::filesystem::path exe;
  std::shared_ptr<ExitRecordingApp> app;
  UpdateServerDouble server;
  std::mutex m;
  std::vector<std::filesystem::path> relaunched;
  std::vector<Handed> handed;
};

TEST_F(UpdatePassTest, NoUpdateAndManualFindsKeepTheNewestRecord) {
  // Status 204 is the server's way to say that there is no newer version, so the pass ends as
  // up_to_date and not as a failure.
  server.answer(kManifestPath, TestReply::with_body(204, {}));
  pass(false, options());
  EXPECT_EQ(states_of(*app),
            (std::vector<std::string>{R"({"state":"checking"})", R"({"state":"up_to_date"})"}));
  EXPECT_TRUE(last_checked());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, kManifestPath);
  EXPECT_EQ(requests[0].header("Accept"), "application/json");

  const ByteString package = program_image("2.0.0");
  server.package("/p/2.0.0", package);
  server.manifest(kManifestPath, "2.0.0", target(), "/p/2.0.0", package, "2.0.0");
  const auto view = pass(false, options());
  EXPECT_EQ(std::get<ipc::update::Available>(view.state).version, "2.0.0");
  // A newer manifest between two passes: the record must move from 2.0.0 to 2.1.0. It can point to
  // the old package because no pass here downloads it.
  server.manifest(kManifestPath, "2.1.0", target(), "/p/2.0.0", package, "2.1.0");
  pass(false, options());
  EXPECT_EQ(status().take_found()->version, "2.1.0");
  EXPECT_EQ(server.count("/p/2.0.0"), 0u);  // nothing downloaded without automatic updates
  EXPECT_EQ(testing::file_text(exe), "running program");
}

// Follows one automatic pass to the end, then shows that the staged update stops further passes
// and needs no work at quit.
TEST_F(UpdatePassTest, AnAutomaticPassDownloadsVerifiesAndSwapsTheProgram) {
  const ByteString package = program_image("2.0.0");
  server.package("/p/2.0.0", package);
  server.manifest(kManifestPath, "2.0.0", target(), "/p/2.0.0", package, "2.0.0");
  const auto view = pass(true, options());
  EXPECT_EQ(std::get<ipc::update::Ready>(view.state).version, "2.0.0");
  // The package is 12 bytes, so the first piece can already complete it: the percent goes from
  // null straight to 100, and the steps between are skipped.
  EXPECT_EQ(states_of(*app),
            (std::vector<std::string>{R"({"state":"checking"})",
                                      R"({"state":"downloading","version":"2.0.0","percent":null})",
                                      R"({"state":"downloading","version":"2.0.0","percent":100})",
                                      R"({"state":"ready","version":"2.0.0"})"}));
  EXPECT_EQ(testing::file_text(exe), std::string(package.begin(), package.end()));
  EXPECT_EQ(testing::file_text(dir.path() / "vantrel.exe.old"), "running program");
  EXPECT_EQ(log->named("update_ready").size(), 1u);
  ASSERT_TRUE(status().has_ready());

  // While a staged update waits, a pass sends nothing and changes nothing.
  const auto before = server.requests().size();
  pass(true, options());
  EXPECT_EQ(server.requests().size(), before);
  EXPECT_EQ(app->emitted().size(), 4u);
  // The program swapped in place needs nothing at quit.
  install_pending_on_quit(*app, options());
  EXPECT_TRUE(log->named("update_installing_on_quit").empty());
}

// The failures are told apart by where they happen: the check, the download with its signature,
// and the staging of the package. The cases share one application, which works because none leaves
// a ready update that would silence the next pass.
TEST_F(UpdatePassTest, FailuresEndAsTheirCodesAndLeaveTheProgram) {
  const ByteString package = program_image("2.0.0");
  const struct {
    std::string name;
    std::function<void()> serve;
    std::string flavour;
    std::string code;
    std::string event;
  } cases[] = {
      {"unsigned version",
       [&] {
         // No version goes into the signed comment. The package itself is signed correctly, yet
         // the update is refused with the code "signature".
         server.package("/p", package);
         server.manifest(kManifestPath, "2.0.0", target(), "/p", package, std::nullopt);
       },
       "portable", "signature", "update_download_failed"},
      {"package gone",
       [&] {
         server.answer("/p", TestReply::with_body(404, {}));
         server.manifest(kManifestPath, "2.0.0", target(), "/p", package, "2.0.0");
       },
       "portable", "network", "update_download_failed"},
      {"no entry for this target",
       [&] { server.manifest(kManifestPath, "2.0.0", "linux-other", "/p", package, "2.0.0"); },
       "portable", "network", "update_check_failed"},
      {"server error", [&] { server.answer(kManifestPath, TestReply::with_body(500, {})); },
       "portable", "network", "update_check_failed"},
      {"not a Debian package",
       [&] {
         // Signature and version are right, but the bytes are an ELF image. With the deb flavour
         // that is noticed while staging and gives the code "install".
         server.package("/p", package);
         server.manifest(manifest_path("deb"), "2.0.0", update_target_for("deb"), "/p", package,
                         "2.0.0");
       },
       "deb", "install", ""},
  };
  for (const auto& c : cases) {
    c.serve();
    log->clear();
    const auto view = pass(true, options(c.flavour));
    ASSERT_TRUE(std::holds_alternative<ipc::update::Failed>(view.state)) << c.name;
    EXPECT_EQ(std::get<ipc::update::Failed>(view.state).code, c.code) << c.name;
    // An empty event name means that the case makes no claim about the log.
    if (!c.event.empty()) {
      EXPECT_EQ(log->named(c.event).size(), 1u) << c.name;
    }
    EXPECT_TRUE(log->named("update_install_failed").empty()) << c.name;
    EXPECT_FALSE(status().has_ready()) << c.name;
    EXPECT_EQ(testing::file_text(exe), "running program") << c.name;
  }
  // A release address that is not https is not configured, and the check time is still recorded.
  UpdaterOptions plain = options();
  InstallContext c = plain.context();
  c.source->url = "http://127.0.0.1:1/";
  plain.context = [c] { return c; };
  log->clear();
  const auto view = pass(true, plain);
  EXPECT_EQ(std::get<ipc::update::Failed>(view.state).code, "not_configured");
  EXPECT_EQ(log->named("updater_build_failed").size(), 1u);
  EXPECT_TRUE(last_checked());
}

// The percents of the "downloading" reports in order (-1: no percent), and the final state.
struct DownloadReports {
  std::vector<int> percents;
  std::string last;
};
// Reads the events from index `from` on, so a test can leave out those of earlier cases. States
// without a percent still update `last`, which ends as the outcome of the pass.
DownloadReports download_reports(const testing::FakeShellApp& app, std::size_t from) {
  DownloadReports out;
  const std::vector<std::string> states = states_of(app);
  for (std::size_t i = from; i < states.size(); ++i) {
    const std::string& state = states[i];
    out.last = state;
    constexpr std::string_view kPercent = "\"percent\":";
    const auto at = state.find(kPercent);
    if (at == std::string::npos) continue;
    const std::string value = state.substr(at + kPercent.size());
    // stoi stops at the first character that is no digit, so the closing brace behind the number
    // does no harm.
    out.percents.push_back(value.starts_with("null") ? -1 : std::stoi(value));
  }
  return out;
}

// Sends a body of 1 MiB in different ways and compares the reports. The null percent at the start
// comes in each case; what follows depends on whether a usable length was announced.
TEST_F(UpdatePassTest, ADownloadReportsItsProgressAsTheBodyArrives) {
  ByteString package = program_image("2.0.0");
  package.resize(std::size_t{1} << 20, 0x5a);
  // The length of the whole body. The case that is cut off announces it but sends only `half`, so
  // the missing bytes are noticed as a network failure.
  const std::string length = "Content-Length: " + std::to_string(package.size()) + "\r\n";
  const std::string half(package.begin(), package.begin() + package.size() / 2);
  const struct {
    std::string name;
    std::function<void()> serve;
    bool stepwise;  // a report in each step of five percent, else only the first one
    std::string last;
  } cases[] = {
      {"a length, in pieces",
       [&] {
         TestReply reply = TestReply::with_body(200, package);
         reply.drip = std::chrono::milliseconds(1);
         // The body makes 64 pieces of 16 KiB, about 1.56 percent each, so no step of five can be
         // jumped over.
         reply.piece = 16 * 1024;
         server.answer("/p", reply);
       },
       true, R"({"state":"ready","version":"2.0.0"})"},
      {"no length", [&] { server.package("/p", package, /*with_length=*/false); }, false,
       R"({"state":"ready","version":"2.0.0"})"},
      {"a length of 0",
       [&] {
         // An empty body is complete for its announced length, so the download itself succeeds and
         // the failure comes from the signature.
         server.answer("/p", TestReply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                                                  TestReply::After::Close));
       },
       false, R"({"state":"failed","code":"signature"})"},
      {"cut off halfway",
       [&] {
         server.answer("/p", TestReply::raw_bytes("HTTP/1.1 200 OK\r\n" + length + "\r\n" + half,
                                                  TestReply::After::Close));
       },
       true, R"({"state":"failed","code":"network"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have swapped the program. Both files are put back to the starting state,
    // so that the check on `exe` speaks for this case alone.
    std::filesystem::remove(dir.path() / "vantrel.exe.old");
    testing::write_file(exe, "running program");
    log->clear();
    c.serve();
    server.manifest(kManifestPath, "2.0.0", target(), "/p", package, "2.0.0");
    const std::size_t before = app->emitted().size();
    // The ready record is taken out right after the pass. If it stayed, the next case's pass would
    // send no request and report nothing.
    pass(true, options());
    (void)status().take_ready();

    const DownloadReports got = download_reports(*app, before);
    EXPECT_EQ(got.last, c.last);
    ASSERT_FALSE(got.percents.empty());
    EXPECT_EQ(got.percents[0], -1);  // the download's start
    const std::vector<int> after(got.percents.begin() + 1, got.percents.end());
    if (!c.stepwise) {
      EXPECT_TRUE(after.empty()) << ::testing::PrintToString(after);
      continue;
    }
    // One report per step of five, each carrying the first percent reached in its step (a
    // piece is at most 16 KiB, under 2 % of the body).
    ASSERT_FALSE(after.empty());
    for (std::size_t k = 0; k < after.size(); ++k) {
      // Report k must lie in step k. With full pieces the first is 1, and the fourth piece, at
      // 6.25 percent, gives 6: 6 / 5 is 1, and 6 is one above the start of its step.
      EXPECT_EQ(after[k] / 5, static_cast<int>(k)) << ::testing::PrintToString(after);
      EXPECT_LE(after[k] - 5 * static_cast<int>(k), 1) << ::testing::PrintToString(after);
    }
    if (c.last.find("ready") != std::string::npos) {
      EXPECT_EQ(after.back(), 100);
      // Steps 0 to 19 give one report each and 100 is a step of its own, which makes 21.
      EXPECT_EQ(after.size(), 21u);
      EXPECT_EQ(testing::file_text(exe), std::string(package.begin(), package.end()));
    } else {
      EXPECT_EQ(after.back(), 50);  // every byte that came was counted
      // Half of the body ends at 50 percent, which is step 10, so steps 0 to 10 give 11 reports.
      EXPECT_EQ(after.size(), 11u);
      EXPECT_EQ(log->named("update_download_failed").size(), 1u);
      EXPECT_EQ(testing::file_text(exe), "running program");
    }
  }
}

// A Debian package cannot be swapped in place: the pass stages it, and it stays ready until the
// quit hands it to the installer or a command takes it.
TEST_F(UpdatePassTest, AStagedDebianPackageIsOfferedAtQuitOnlyWithAutomaticUpdates) {
  // The start of a real package file, an ar archive with debian-binary as its first member. It is
  // enough for the staging check, since the installer is a recorder.
  ByteString package = bytes_of("!<arch>\ndebian-binary");
  server.package("/p", package, /*with_length=*/false);
  server.manifest(manifest_path("deb"), "2.0.0", update_target_for("deb"), "/p", package, "2.0.0");
  const auto view = pass(true, options("deb"));
  EXPECT_EQ(std::get<ipc::update::Ready>(view.state).version, "2.0.0");
  // Without a length the one report has no percent.
  EXPECT_EQ(states_of(*app)[1], R"({"state":"downloading","version":"2.0.0","percent":null})");
  EXPECT_EQ(states_of(*app).size(), 3u);

  // With updates switched off the quit leaves the staged package alone and keeps the record, so
  // the next call can still install it.
  install_pending_on_quit(*app, options("deb", config::UpdateMode::Off));
  EXPECT_TRUE(log->named("update_installing_on_quit").empty());
  EXPECT_TRUE(status().has_ready());
  // In User mode the stored preference decides, and its default is on. Handing the package over
  // also clears the record, so it is not offered twice.
  install_pending_on_quit(*app, options("deb"));
  EXPECT_EQ(log->named("update_installing_on_quit").size(), 1u);
  EXPECT_TRUE(log->named("update_install_failed").empty());
  EXPECT_FALSE(status().has_ready());
  // The package went to the system's installer from a folder only this user can enter.
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].bytes, std::string(package.begin(), package.end()));
  EXPECT_EQ(handed[0].path.filename(), "update.deb");
  EXPECT_EQ(handed[0].folder, std::filesystem::perms::owner_all);
  EXPECT_EQ(app->exit_code, -1);  // the quit ends the program itself
}

// Replaces the loop's sleep by a recorder, so hours of waiting are checked at once.
TEST_F(UpdatePassTest, TheLoopChecksAfterItsDelayOnlyWithAutomaticUpdates) {
  server.answer(kManifestPath, TestReply::with_body(204, {}));
  // The preference is off for both cases. User mode follows it and sends nothing, while Automatic
  // mode overrides it.
  app->states().find<PrefsStore>()->update([](AppPrefs& p) {
    p.auto_update = false;
    return true;
  });
  const struct {
    config::UpdateMode mode;
    std::size_t requests;
  } cases[] = {{config::UpdateMode::User, 0}, {config::UpdateMode::Automatic, 3}};
  for (const auto& c : cases) {
    server.answer(kManifestPath, TestReply::with_body(204, {}));
    const auto before = server.requests().size();
    std::vector<std::chrono::milliseconds> slept;
    UpdaterOptions o = options("portable", c.mode);
    o.sleep = [&slept](std::chrono::milliseconds d) {
      slept.push_back(d);
      // Returning false ends the loop. Sleeps one to three return true and are each followed by a
      // turn, the fourth stops it, hence three requests in Automatic mode.
      return slept.size() < 4;
    };
    std::thread updater([&] { updater_loop(*app, runtime.handle(), o); });
    // The join comes before the checks, because `slept` is written by the loop's thread without a
    // lock.
    updater.join();
    // The waits are the same in both modes: a loop that may not check keeps sleeping, so a later
    // change of the preference can take effect.
    EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{
                         std::chrono::seconds(30), std::chrono::hours(6), std::chrono::hours(6),
                         std::chrono::hours(6)}));
    EXPECT_EQ(server.requests().size() - before, c.requests);
  }
}

// The update commands as the interface calls them, over the same server and program.
class UpdateCommandsTest : public UpdatePassTest {
 protected:
  void SetUp() override {
    // Must come first: options() reads `exe`, which the base class sets.
    UpdatePassTest::SetUp();
    add_updater_commands(registry, options());
  }
  // Calls a command with the application's states and waits for its answer. The runtime is entered
  // for the duration, so that a command can start asynchronous work on it.
  std::string call(std::string command, std::string body = "{}") {
    auto entered = runtime.handle().enter();
    Invocation inv = testing::json_invocation(answers, command, std::move(body), app->registry());
    inv.set_app(app);
    return testing::invoke_and_wait(registry, answers, std::move(inv));
  }
  // Writes the preference straight into the store. Unlike updates_set_auto it emits no event and
  // starts no check, so the counts in the tests stay undisturbed.
  void set_auto(bool on) {
    app->states().find<PrefsStore>()->update([on](AppPrefs& p) {
      p.auto_update = on;
      return true;
    });
  }
  std::size_t manifest_requests() const { return server.count(kManifestPath); }

  CommandRegistry registry;
  testing::Answers answers;
};

TEST_F(UpdateCommandsTest, CheckNowFindsANewerVersionAndEmitsTheState) {
  // With the preference on, the same command would go on to download and stage the update.
  set_auto(false);
  const ByteString package = program_image("2.0.0");
  server.package("/p/2.0.0", package);
  server.manifest(kManifestPath, "2.0.0", target(), "/p/2.0.0", package, "2.0.0");
  const std::string reply = call("updates_check_now");
  EXPECT_NE(reply.find(R"("state":{"state":"available","version":"2.0.0"})"), std::string::npos)
      << reply;
  EXPECT_EQ(states_of(*app),
            (std::vector<std::string>{R"({"state":"checking"})",
                                      R"({"state":"available","version":"2.0.0"})"}));
  EXPECT_EQ(app->emitted().back().event, "update_state");
  EXPECT_EQ(server.count("/p/2.0.0"), 0u);
  // A second check keeps the newest record; nothing is downloaded without automatic updates.
  call("updates_check_now");
  EXPECT_EQ(manifest_requests(), 2u);
  EXPECT_EQ(testing::file_text(exe), "running program");
}

TEST_F(UpdateCommandsTest, InstallOfAFoundPortableUpdateSwapsKeepsTheOldCopyAndRestarts) {
  set_auto(false);
  const ByteString package = program_image("2.0.0");
  server.package("/p/2.0.0", package);
  server.manifest(kManifestPath, "2.0.0", target(), "/p/2.0.0", package, "2.0.0");
  call("updates_check_now");
  // The events so far belong to the check, so the install's own begin at this index.
  const std::size_t before = app->emitted().size();
  EXPECT_EQ(call("updates_install"), "ok:null");
  const std::vector<std::string> states = states_of(*app);
  // At least the start of the download and the final state. How many progress reports lie between
  // depends on how the body arrives.
  ASSERT_GE(states.size(), before + 2);
  EXPECT_EQ(states[before], R"({"state":"downloading","version":"2.0.0","percent":null})");
  EXPECT_EQ(states.back(), R"({"state":"ready","version":"2.0.0"})");
  EXPECT_EQ(testing::file_text(exe), std::string(package.begin(), package.end()));
  EXPECT_EQ(testing::file_text(dir.path() / "vantrel.exe.old"), "running program");
  // The program was swapped during the install, so the restart gets its usual path. The exit with
  // 0 makes way for it, and the record has been used up.
  EXPECT_EQ(relaunched, (std::vector<std::filesystem::path>{exe}));
  EXPECT_EQ(app->exit_code, 0);
  EXPECT_FALSE(status().has_ready());
}

TEST_F(UpdateCommandsTest, InstallRefusalsAnswerTheirCodesAndMessages) {
  const std::string not_found =
      R"(err:{"code":"not_found","message":"There is no update to install."})";
  // Nothing found and nothing staged: no state changes.
  EXPECT_EQ(call("updates_install"), not_found);
  EXPECT_TRUE(app->emitted().empty());

  // A found update whose package does not verify: failed with "signature", and the record is
  // gone.
  set_auto(false);
  const ByteString package = program_image("2.0.0");
  server.package("/p", package);
  // The manifest carries the signature of another image than the one served at /p. The check
  // cannot notice that, so the failure appears once the package is downloaded.
  server.manifest(kManifestPath, "2.0.0", target(), "/p", program_image("other"), "2.0.0");
  call("updates_check_now");
  EXPECT_EQ(
      call("updates_install"),
      R"(err:{"code":"signature","message":"The update's signature did not verify. It was not installed."})");
  EXPECT_EQ(states_of(*app).back(), R"({"state":"failed","code":"signature"})");
  // The failed install used up the found record, so a second try reports that nothing is there and
  // does not download the same package again.
  EXPECT_EQ(call("updates_install"), not_found);
  EXPECT_EQ(testing::file_text(exe), "running program");
  EXPECT_TRUE(relaunched.empty());
  EXPECT_EQ(app->exit_code, -1);
}

// Between staging and installing, the new program lies at its final path where another process can
// write it. The install must therefore verify the file again, not rely on the check made at
// download.
TEST_F(UpdateCommandsTest, AStagedProgramAlteredOnDiskBeforeInstallIsRefused) {
  namespace fs = std::filesystem;
  const ByteString package = program_image("2.0.0");
  server.package("/p", package);
  server.manifest(kManifestPath, "2.0.0", target(), "/p", package, "2.0.0");
  // Gives the program execute rights, so that both their return with the old copy and their
  // removal in the second part can be seen.
  fs::permissions(exe, fs::perms(0755));
  const fs::path old_copy = dir.path() / "vantrel.exe.old";
  // With automatic updates on, a check stages the update at once. The bytes written afterwards
  // still begin like an ELF program, so only the signature can tell them apart. The lambda can run
  // twice because the first refusal puts the old program back and clears the record.
  const auto stage_and_alter = [&] {
    EXPECT_NE(call("updates_check_now").find(R"("state":{"state":"ready","version":"2.0.0"})"),
              std::string::npos);
    EXPECT_EQ(testing::file_text(old_copy), "running program");
    // Another process writes the program file after the verified download.
    testing::write_file(exe, std::string("\x7f"
                                         "ELF"
                                         "\x02\x01\x01"
                                         "written since"));
    log->clear();
  };
  stage_and_alter();
  EXPECT_EQ(
      call("updates_install"),
      R"(err:{"code":"signature","message":"The update's signature did not verify. It was not installed."})");
  EXPECT_TRUE(relaunched.empty());
  EXPECT_EQ(app->exit_code, -1);
  EXPECT_EQ(states_of(*app).back(), R"({"state":"failed","code":"signature"})");
  EXPECT_EQ(log->named("update_install_failed").size(), 1u);
  // The previous program is back at its path, with its rights: the next start runs it.
  EXPECT_EQ(testing::file_text(exe), "running program");
  EXPECT_EQ(fs::status(exe).permissions(), fs::perms(0755));
  EXPECT_FALSE(fs::exists(old_copy));
  // The staged update is cleared: nothing is left to install, and a pass may run again.
  EXPECT_FALSE(status().has_ready());
  EXPECT_EQ(call("updates_install"),
            R"(err:{"code":"not_found","message":"There is no update to install."})");

  // Without the previous copy to put back, the refused file can no longer be run.
  stage_and_alter();
  fs::remove(old_copy);
  EXPECT_EQ(
      call("updates_install"),
      R"(err:{"code":"signature","message":"The update's signature did not verify. It was not installed."})");
  EXPECT_TRUE(relaunched.empty());
  // Masks the mode down to the three execute bits. Keeping even one would let somebody start the
  // altered file.
  EXPECT_EQ(fs::status(exe).permissions() &
                (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec),
            fs::perms::none);
}

TEST_F(UpdateCommandsTest, AStagedDebianPackageGoesToTheSystemInstaller) {
  UpdaterOptions deb = options("deb");
  // SetUp registered the commands with the portable options. A second registry with the Debian
  // options takes its place, since the options are fixed at registration.
  CommandRegistry own;
  add_updater_commands(own, deb);
  std::swap(registry, own);
  ByteString package = bytes_of("!<arch>\ndebian-binary");
  server.package("/p", package);
  server.manifest(manifest_path("deb"), "2.0.0", update_target_for("deb"), "/p", package, "2.0.0");
  call("updates_check_now");
  ASSERT_TRUE(status().has_ready());
  log->clear();
  EXPECT_EQ(call("updates_install"), "ok:null");
  EXPECT_EQ(log->named("update_installing").size(), 1u);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].bytes, std::string(package.begin(), package.end()));
  EXPECT_EQ(handed[0].folder, std::filesystem::perms::owner_all);
  // Installing by command ends the program with 0, whereas at quit no exit is asked for, because
  // the program is ending anyway.
  EXPECT_EQ(app->exit_code, 0);
}

TEST_F(UpdateCommandsTest, SetAutoStoresThePreferenceAndTheLoopFollowsIt) {
  server.answer(kManifestPath, TestReply::with_body(204, {}));
  const std::string off = call("updates_set_auto", R"({"on":false})");
  EXPECT_NE(off.find(R"("autoUpdate":false)"), std::string::npos) << off;
  EXPECT_FALSE(app->states().find<PrefsStore>()->snapshot().auto_update);
  EXPECT_EQ(server.requests().size(), 0u);  // switching off never asks the server
  ASSERT_FALSE(app->emitted().empty());
  EXPECT_EQ(app->emitted().back().event, "update_state");
  EXPECT_NE(app->emitted().back().json.find(R"("autoUpdate":false)"), std::string::npos);

  // Runs the loop until its third sleep returns false, so up to two passes fit in. It returns the
  // requests those passes made.
  const auto loop_requests = [&] {
    const std::size_t before = manifest_requests();
    int sleeps = 0;
    UpdaterOptions o = options();
    o.sleep = [&sleeps](std::chrono::milliseconds) { return ++sleeps < 3; };
    std::thread updater([&] { updater_loop(*app, runtime.handle(), o); });
    updater.join();
    return manifest_requests() - before;
  };
  EXPECT_EQ(loop_requests(), 0u);

  // Switching on checks at once, and the loop's passes run again.
  const std::string on = call("updates_set_auto", R"({"on":true})");
  EXPECT_NE(on.find(R"("autoUpdate":true)"), std::string::npos) << on;
  EXPECT_NE(on.find(R"("state":{"state":"up_to_date"})"), std::string::npos) << on;
  // The one manifest request so far is the check made by switching on; switching off and the
  // silent loop added none.
  EXPECT_EQ(manifest_requests(), 1u);
  EXPECT_EQ(loop_requests(), 2u);

  // The argument must be a JSON boolean; the text "yes" is refused.
  EXPECT_NE(call("updates_set_auto", R"({"on":"yes"})").find("err:"), std::string::npos);
}

// Debian's minisign signs the package and the trusted comment; our verifier accepts it and
// refuses the package with one byte changed.
TEST_F(UpdateCommandsTest, APackageSignedByMinisignVerifiesAndOneChangedByteFails) {
  // On a build server a missing tool must fail, or the check would quietly stop running. Elsewhere
  // the test is skipped.
  if (!vantrel::testing::program_installed("minisign")) {
    if (vantrel::testing::in_ci()) FAIL() << "minisign is not installed";
    GTEST_SKIP() << "minisign is not installed (apt-get install minisign)";
  }
  const auto folder = dir.path() / "sign";
  std::filesystem::create_directories(folder);
  const ByteString package = program_image("signed by minisign");
  testing::write_file(folder / "package", std::string(package.begin(), package.end()));
  // Opens a shell quote that each use closes after the file name, so a folder name with spaces
  // stays one argument.
  const std::string q = "'" + folder.string() + "/";
  // -G makes a key pair and -W leaves it without a password, so that the signing below needs no
  // input.
  ASSERT_EQ(
      std::system(("minisign -G -W -p " + q + "key.pub' -s " + q + "key.sec' >/dev/null").c_str()),
      0);
  // -t sets the trusted comment. printf turns the \t into a real tab, the separator of the fields,
  // and the input from /dev/null keeps the tool from waiting for an answer.
  ASSERT_EQ(
      std::system(("minisign -S -s " + q + "key.sec' -m " + q +
                   "package' -t \"$(printf 'timestamp:1\\tversion:2.0.0')\" </dev/null >/dev/null")
                      .c_str()),
      0);
  // The updater expects key and signature as base64 of the whole minisign file, comment lines
  // included.
  const auto b64 = [](const std::string& text) {
    return proto::base64_encode(
        proto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  const std::string pubkey = b64(testing::file_text(folder / "key.pub"));
  const std::string signature = b64(testing::file_text(folder / "package.minisig"));

  ByteString changed = package;
  // Flips the lowest bit of the last byte. Length and ELF header stay the same, so the signature
  // alone can refuse the package.
  changed.back() ^= 1;
  const struct {
    std::string name;
    ByteString served;
    std::string state;
  } cases[] = {
      {"as signed", package, R"({"state":"ready","version":"2.0.0"})"},
      {"one byte changed", changed, R"({"state":"failed","code":"signature"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(exe, "running program");
    std::filesystem::remove(dir.path() / "vantrel.exe.old");
    server.package("/p", c.served);
    // The manifest is written by hand because it has to carry the signature made by the tool, not
    // one made with the double's key.
    server.answer(
        kManifestPath,
        TestReply::with_body(
            200, bytes_of(R"({"version":"2.0.0","platforms":{")" + target() + R"(":{"url":")" +
                          server.base_url() + R"(/p","signature":")" + signature + R"("}}})")));
    UpdaterOptions o = options();
    InstallContext context = o.context();
    // The key in the options is replaced to match. With the double's own key both cases would be
    // refused as signed with another key.
    context.source->pubkey = pubkey;
    o.context = [context] { return context; };
    pass(true, o);
    EXPECT_EQ(states_of(*app).back(), c.state);
    (void)status().take_ready();
  }
}

}  // namespace
}  // namespace vantrel::shell
