#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "desktop_env.hpp"
#include "vantrel/shell/linux/desktop_services.hpp"
#include "vantrel/shell/linux/process_start.hpp"
#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/eventually.hpp"

namespace {

using namespace vantrel::shell;
using vantrel::shell::testing::ScratchDesktop;

constexpr std::string_view kAddress = "alice.0123-4567-89ab";

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

#define REQUIRE_PROGRAM(name)                                                          \
  if (!::vantrel::testing::program_installed(name)) {                                  \
    if (std::getenv("CI") != nullptr && std::string_view(std::getenv("CI")) == "true") \
      FAIL() << name " is not installed";                                              \
    GTEST_SKIP() << name " is not installed (apt-get install xdg-utils)";              \
  }

TEST(Autostart, OnWritesOneHiddenArgumentOffRemovesHiddenTrueReadsOff) {
  ScratchDesktop desk;
  auto a = linux_host::make_autostart("dev.vantrel.test", "/opt/Quen vale/vantrel");
  const auto file = desk.dir("config") / "autostart" / "dev.vantrel.test.desktop";
  EXPECT_EQ(a->enabled(), false);
  ASSERT_TRUE(a->set(true));
  EXPECT_EQ(a->enabled(), true);
  const std::string text = slurp(file);
  const auto exec = text.find("\nExec=");
  ASSERT_NE(exec, std::string::npos);
  const std::string line = text.substr(exec + 1, text.find('\n', exec + 1) - exec - 1);
  EXPECT_EQ(line, "Exec=\"/opt/Quen vale/vantrel\" --hidden");
  ASSERT_TRUE(a->set(false));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(a->enabled(), false);
  ASSERT_TRUE(a->set(true));
  std::ofstream(file, std::ios::app) << "Hidden=true\n";
  EXPECT_EQ(a->enabled(), false);
}

TEST(DesktopEntries, ShowTheProductNameOnOneLine) {
  ScratchDesktop desk;
  // A name with a line end cannot add a key of its own.
  auto a = linux_host::make_autostart("dev.vantrel.test", "/bin/true", "Quenvale\nHidden=true");
  ASSERT_TRUE(a->set(true));
  const std::string text = slurp(desk.dir("config") / "autostart" / "dev.vantrel.test.desktop");
  EXPECT_NE(text.find("\nName=Quenvale Hidden=true\n"), std::string::npos) << text;
  EXPECT_EQ(a->enabled(), true);
  auto links =
      linux_host::make_deep_links("dev.vantrel.test", "/bin/true", {"vantrel"}, "Quenvale");
  // xdg-mime may be missing: the file is written before it runs.
  (void)links->register_schemes({"vantrel"});
  const std::string entry = slurp(desk.dir("data") / "applications" / "dev.vantrel.test.desktop");
  EXPECT_NE(entry.find("\nName=Quenvale\n"), std::string::npos) << entry;
}

TEST(Autostart, WithoutAnyHomeTheErrorIsText) {
  ScratchDesktop desk;
  ::unsetenv("XDG_CONFIG_HOME");
  desk.set("HOME", "relative");
  auto a = linux_host::make_autostart("dev.vantrel.test", "/bin/true");
  auto r = a->set(true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("HOME"), std::string::npos);
}

TEST(DeepLinkRegistration, DesktopFileMimeDefaultAndLaunchThroughXdgOpen) {
  REQUIRE_PROGRAM("xdg-mime");
  REQUIRE_PROGRAM("gio");
  ScratchDesktop desk;
  auto links = linux_host::make_deep_links(
      "vantrel-probe", vantrel::testing::beside_test(VANTREL_INSTANCE_PROBE), {"vantrel"});
  ASSERT_TRUE(links->register_schemes({"vantrel"}));
  const std::string text = slurp(desk.dir("data") / "applications" / "vantrel-probe.desktop");
  // The build folder's path has no reserved character, so it stands bare.
  EXPECT_EQ(text, "[Desktop Entry]\nType=Application\nName=vantrel-probe\nExec=" +
                      vantrel::testing::beside_test(VANTREL_INSTANCE_PROBE) +
                      " %u\nMimeType=x-scheme-handler/vantrel;\nNoDisplay=true\n");

  vantrel::testing::ChildProcess query;
  ASSERT_TRUE(query.start({"xdg-mime", "query", "default", "x-scheme-handler/vantrel"}));
  EXPECT_EQ(query.read_line(std::chrono::seconds(5)), "vantrel-probe.desktop");

  // xdg-open starts the program for the link; its second instance hands it to the running one.
  vantrel::testing::ChildProcess first;
  ASSERT_TRUE(first.start({vantrel::testing::beside_test(VANTREL_INSTANCE_PROBE)}));
  ASSERT_EQ(first.read_line(std::chrono::seconds(5)), "first");
  const std::string link = "vantrel://contact/" + std::string(kAddress);
  // Both of xdg-open's ways: in a GNOME session it hands the link to gio, which reads the Exec
  // line as the desktop file format defines it; with no desktop environment (openbox alone) its
  // own generic reader takes the line's first blank-separated word as the program.
  for (const char* desktop : {"GNOME", ""}) {
    SCOPED_TRACE(std::string("XDG_CURRENT_DESKTOP=") + desktop);
    desk.set("XDG_CURRENT_DESKTOP", desktop);
    for (const char* other : {"DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
      desk.set(other, "");
    // The generic reader asks the scheme's handler only when some display is named; the probe
    // itself opens none.
    if (*desktop == '\0') desk.set("DISPLAY", ":97");
    auto opened = linux_host::run_and_wait({"xdg-open", link});
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, 0);
    std::optional<std::string> line;
    bool navigated = false;
    while ((line = first.read_line(std::chrono::seconds(10))))
      if (line->starts_with("event navigate ")) {
        EXPECT_EQ(*line, "event navigate {\"screen\":\"contact_add\",\"user_id\":\"" +
                             std::string(kAddress) + "\"}");
        navigated = true;
        break;
      }
    EXPECT_TRUE(navigated);
  }
}

TEST(DeepLinkRegistration, AFailingXdgMimeIsTheFirstError) {
  ScratchDesktop desk;
  desk.add_program("xdg-mime", "#!/bin/sh\necho refused >&2\nexit 3\n");
  auto links = linux_host::make_deep_links("vantrel-probe", "/bin/true", {"vantrel"});
  auto r = links->register_schemes({"vantrel", "other"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("vantrel"), std::string::npos);
  EXPECT_NE(r.error().find("exit status 3"), std::string::npos);
}

TEST(SingleInstance, SecondLaunchHandsItsLinkOverAndExitsZero) {
  ScratchDesktop desk;
  vantrel::testing::ChildProcess first;
  ASSERT_TRUE(first.start({vantrel::testing::beside_test(VANTREL_INSTANCE_PROBE)}));
  ASSERT_EQ(first.read_line(std::chrono::seconds(5)), "first");
  const auto dir = desk.dir("run") / "vantrel-probe";
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  const auto started = std::chrono::steady_clock::now();
  auto rc = linux_host::run_and_wait({vantrel::testing::beside_test(VANTREL_INSTANCE_PROBE),
                                      "vantrel://contact/" + std::string(kAddress)});
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0);
  // A second launch that kept running as its own instance would never return; the bound only
  // guards against that, loosely enough for a loaded machine under the sanitizers.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  // The link shows the window and then navigates; the hand-over shows the window once more.
  EXPECT_EQ(first.read_line(std::chrono::seconds(5)), "shown");
  EXPECT_EQ(
      first.read_line(std::chrono::seconds(5)),
      "event navigate {\"screen\":\"contact_add\",\"user_id\":\"" + std::string(kAddress) + "\"}");
  EXPECT_EQ(first.read_line(std::chrono::seconds(5)), "shown");
}

// An instance whose main loop has ended stops taking launches while it still holds the lock: a
// launch then is not acknowledged by it (it would be lost with the ending process) but finds no
// running instance, and becomes the first one once the ending instance has gone.
TEST(SingleInstance, AnEndingInstanceTakesNoLaunchAndTheNextStartsOnceItIsGone) {
  ScratchDesktop desk;
  const auto dir = desk.dir("run") / "vantrel-probe";
  std::vector<std::vector<std::string>> taken;
  auto first =
      linux_host::make_single_instance(dir, [](std::move_only_function<void()> fn) { fn(); });
  auto claimed = first->claim({"vantrel"}, "/");
  ASSERT_TRUE(claimed) << claimed.error();
  ASSERT_EQ(*claimed, host::InstanceRole::First);
  first->on_second_instance(
      [&](std::vector<std::string> arguments, std::string) { taken.push_back(arguments); });
  first->stop_taking_launches();

  const std::vector<std::string> launch = {"vantrel", "vantrel://contact/" + std::string(kAddress)};
  auto second = linux_host::make_single_instance(dir, {});
  // Held and not listening: the launch is refused once its hand-over's wait is over.
  auto refused = second->claim(launch, "/");
  EXPECT_FALSE(refused);
  first.reset();
  auto again = second->claim(launch, "/");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, host::InstanceRole::First);
  EXPECT_TRUE(taken.empty());
}

TEST(SingleInstance, AKilledInstanceLeavesNoBlockingSocket) {
  ScratchDesktop desk;
  {
    vantrel::testing::ChildProcess first;
    ASSERT_TRUE(first.start({vantrel::testing::beside_test(VANTREL_INSTANCE_PROBE)}));
    ASSERT_EQ(first.read_line(std::chrono::seconds(5)), "first");
    first.kill();
  }
  ASSERT_TRUE(std::filesystem::exists(desk.dir("run") / "vantrel-probe" / "instance.sock"));
  vantrel::testing::ChildProcess next;
  ASSERT_TRUE(next.start({vantrel::testing::beside_test(VANTREL_INSTANCE_PROBE)}));
  EXPECT_EQ(next.read_line(std::chrono::seconds(5)), "first");
  auto rc = linux_host::run_and_wait({vantrel::testing::beside_test(VANTREL_INSTANCE_PROBE)});
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0);
  // A launch without links only shows the window.
  EXPECT_EQ(next.read_line(std::chrono::seconds(5)), "shown");
}

TEST(Opener, ArgumentsArriveWholeAndRefusedOnesStartNothing) {
  ScratchDesktop desk;
  const auto log = desk.root() / "opened.log";
  desk.add_program("xdg-open",
                   "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" + log.string() + "'\n");
  auto opener = linux_host::make_opener();
  const std::string url = "https://example.test/a b?q=\"x\"&y='z'";
  ASSERT_TRUE(opener->open_url(url));
  ASSERT_TRUE(opener->open_path("/tmp/some file & more.txt"));
  ASSERT_TRUE(vantrel::testing::eventually([&] {
    const auto t = slurp(log);
    return std::count(t.begin(), t.end(), '\n') == 2;
  }));
  const auto t = slurp(log);
  EXPECT_NE(t.find("1|" + url + "\n"), std::string::npos) << t;
  EXPECT_NE(t.find("1|/tmp/some file & more.txt\n"), std::string::npos) << t;

  struct Refused {
    bool url;
    std::string text;
  };
  for (const Refused& r :
       {Refused{false, "/tmp/a\"b"}, Refused{false, "-rf"}, Refused{false, "relative/file.txt"},
        Refused{true, "--help"}, Refused{false, "/tmp/\xff"}}) {
    auto res = r.url ? opener->open_url(r.text) : opener->open_path(r.text);
    ASSERT_FALSE(res) << r.text;
    EXPECT_EQ(res.error().kind, host::OpenError::Kind::InvalidInput) << r.text;
  }
  EXPECT_EQ(slurp(log), t);
}

TEST(Opener, AnOpenerThatFindsNoProgramIsTheStartError) {
  ScratchDesktop desk;
  // As xdg-open ends when no browser is there to take the link.
  desk.add_program("xdg-open", "#!/bin/sh\necho 'no method available for opening' >&2\nexit 3\n");
  auto r = linux_host::make_opener()->open_url("https://example.test/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, host::OpenError::Kind::StartFailed);
  EXPECT_NE(r.error().message.find("exit status 3"), std::string::npos) << r.error().message;
  // One that stays while the browser it started runs has opened the link.
  desk.add_program("xdg-open", "#!/bin/sh\nexec sleep 4\n");
  EXPECT_TRUE(linux_host::make_opener()->open_url("https://example.test/"));
}

TEST(Opener, AMissingOpenerIsTheStartError) {
  ScratchDesktop desk;
  desk.set("PATH", desk.dir("bin"));
  auto r = linux_host::make_opener()->open_url("https://example.test/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, host::OpenError::Kind::StartFailed);
}

}  // namespace

#undef REQUIRE_PROGRAM
