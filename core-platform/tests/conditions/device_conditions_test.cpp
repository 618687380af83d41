#include "vantrel/platform/conditions/device_conditions.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/private_bus.hpp"
#include "vantrel/testing/python.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

fs::path scratch_dir(const std::string& name) {
  const auto dir =
      fs::temp_directory_path() / ("vantrel-conditions-" + std::to_string(::getpid()) + "-" + name);
  // Process ids are reused, so a folder left by an earlier run could otherwise add its files to
  // this one.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

using Supply = std::map<std::string, std::string>;  // attribute file -> content

// Each supply becomes a folder and each attribute a file ending in a newline, so the reader has to
// cope with that newline. With no supplies the root is left as it is, which is how the "desktop"
// case gets an existing but empty tree.
void write_tree(const fs::path& root, const std::map<std::string, Supply>& supplies) {
  for (const auto& [name, attributes] : supplies) {
    fs::create_directories(root / name);
    for (const auto& [file, content] : attributes)
      std::ofstream(root / name / file) << content << "\n";
  }
}

TEST(DeviceConditions, PowerFromSupplyTrees) {
  const Supply ac_on = {{"type", "Mains"}, {"online", "1"}};
  const Supply ac_off = {{"type", "Mains"}, {"online", "0"}};
  const auto battery = [](const std::string& status) {
    return Supply{{"type", "Battery"}, {"present", "1"}, {"scope", "System"}, {"status", status}};
  };
  // A peripheral's battery: present and discharging, but its Device scope must keep it from
  // counting as the computer's own.
  const Supply mouse = {
      {"type", "Battery"}, {"present", "1"}, {"scope", "Device"}, {"status", "Discharging"}};
  struct Case {
    const char* name;
    std::map<std::string, Supply> supplies;
    PowerStatus want;
  };
  // A line that is online wins over the battery's status: "laptop-usb-c" is discharging yet on
  // mains. With the line off and a battery present the answer is battery, even when there is no
  // status file. With no line at all the status decides: Discharging means battery, Full and Not
  // charging mean mains, and Unknown stays unknown. Without a system battery the answer is mains,
  // even with the line off.
  const std::vector<Case> cases = {
      {"desktop", {}, {PowerSource::Mains, BatteryPresence::NoBattery}},
      {"desktop-line-off", {{"AC", ac_off}}, {PowerSource::Mains, BatteryPresence::NoBattery}},
      {"laptop-on-mains",
       {{"AC", ac_on}, {"BAT0", battery("Charging")}},
       {PowerSource::Mains, BatteryPresence::Present}},
      {"laptop-on-battery",
       {{"AC", ac_off}, {"BAT0", battery("Discharging")}},
       {PowerSource::Battery, BatteryPresence::Present}},
      {"laptop-usb-c",
       {{"ucsi-0", {{"type", "USB"}, {"online", "1"}}}, {"BAT0", battery("Discharging")}},
       {PowerSource::Mains, BatteryPresence::Present}},
      {"no-line-discharging",
       {{"BAT0", battery("Discharging")}},
       {PowerSource::Battery, BatteryPresence::Present}},
      {"no-line-full", {{"BAT0", battery("Full")}}, {PowerSource::Mains, BatteryPresence::Present}},
      {"no-line-not-charging",
       {{"BAT0", battery("Not charging")}},
       {PowerSource::Mains, BatteryPresence::Present}},
      {"no-line-status-unknown",
       {{"BAT0", battery("Unknown")}},
       {PowerSource::Unknown, BatteryPresence::Present}},
      {"peripheral-battery-only",
       {{"hidpp_battery_0", mouse}},
       {PowerSource::Mains, BatteryPresence::NoBattery}},
      {"battery-slot-empty",
       {{"BAT0", {{"type", "Battery"}, {"present", "0"}}}},
       {PowerSource::Mains, BatteryPresence::NoBattery}},
      {"battery-without-scope",
       {{"AC", ac_off}, {"BAT1", {{"type", "Battery"}, {"present", "1"}}}},
       {PowerSource::Battery, BatteryPresence::Present}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = scratch_dir(c.name);
    write_tree(root, c.supplies);
    EXPECT_EQ(c.want, power_status_at(root));
    fs::remove_all(root);
  }
  // A tree that cannot be read is unknown, unlike an empty one, which means a desktop on mains.
  EXPECT_EQ((PowerStatus{PowerSource::Unknown, BatteryPresence::Unknown}),
            power_status_at("/nonexistent/vantrel/power_supply"));
}

TEST(DeviceConditions, FreeSpaceMatchesStatvfs) {
  const auto dir = scratch_dir("statvfs");
  const auto python = testing::find_python_with("os");
  ASSERT_TRUE(python.has_value());
  // f_bavail counts the blocks open to unprivileged users and f_frsize is their unit, so the
  // product is in bytes.
  const std::string cmd = *python + " -c \"import os; s = os.statvfs('" + dir.string() +
                          "'); print(s.f_bavail * s.f_frsize)\"";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, pipe);
  unsigned long long theirs = 0;
  ASSERT_EQ(1, std::fscanf(pipe, "%llu", &theirs));
  ::pclose(pipe);
  const auto ours = free_disk_space_at(dir.string());
  ASSERT_TRUE(ours.has_value());
  // Other processes write meanwhile: the two readings agree within 256 MiB.
  const auto diff = *ours > theirs ? *ours - theirs : theirs - *ours;
  EXPECT_LT(diff, 256ull << 20) << *ours << " vs " << theirs;
  EXPECT_GT(*ours, 0u);
  EXPECT_FALSE(free_disk_space_at((dir / "missing" / "deeper").string()).has_value());
  EXPECT_FALSE(free_disk_space_at("").has_value());
  fs::remove_all(dir);
}

// Starts the NetworkManager stand-in on `bus` with `args`; false when it did not take its name.
bool start_fake_nm(testing::ChildProcess& nm, const testing::PrivateBus& bus,
                   std::vector<std::string> args) {
  args.insert(args.begin(),
              {vantrel::testing::beside_test(VANTREL_FAKE_NETWORKMANAGER), bus.address()});
  if (!nm.start(args, true)) return false;
  // Waiting for this line keeps a query from reaching the bus before the name is taken, which
  // would read as an absent service.
  return nm.read_line(milliseconds(5000)) == std::optional<std::string>("ready");
}

TEST(DeviceConditionsE2e, MeteredFromNetworkManager) {
  VANTREL_PRIVATE_BUS(bus);
  struct Case {
    std::uint32_t metered;
    NetworkCost want;
  };
  // 1 and 3 both count as metered, 2 and 4 as unmetered. 5 and the largest 32-bit value check that
  // numbers outside that range become Unknown.
  const std::vector<Case> cases = {
      {0, NetworkCost::Unknown},           {1, NetworkCost::Metered},   {2, NetworkCost::Unmetered},
      {3, NetworkCost::Metered},           {4, NetworkCost::Unmetered}, {5, NetworkCost::Unknown},
      {0xffffffffu, NetworkCost::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metered);
    testing::ChildProcess nm;
    ASSERT_TRUE(start_fake_nm(nm, bus, {"u", std::to_string(c.metered)}));
    EXPECT_EQ(c.want, network_cost_on(bus.address()));
    EXPECT_EQ(c.want, SystemDeviceConditions("/nonexistent", bus.address()).network_cost());
    nm.stop();
  }
  testing::ChildProcess wrong_type;
  // In D-Bus type codes "s" is a string, where the cases above use "u", an unsigned 32-bit
  // integer; a value of the wrong type must read as Unknown.
  ASSERT_TRUE(start_fake_nm(wrong_type, bus, {"s"}));
  EXPECT_EQ(NetworkCost::Unknown, network_cost_on(bus.address()));
}

TEST(DeviceConditionsE2e, AbsentOrSilentServiceIsUnknown) {
  VANTREL_PRIVATE_BUS(bus);
  // Nobody owns the name.
  EXPECT_EQ(NetworkCost::Unknown, network_cost_on(bus.address()));
  // No bus at all.
  EXPECT_EQ(NetworkCost::Unknown, network_cost_on("unix:path=/nonexistent/vantrel/bus"));
  // A service that never answers is given up on after a second.
  testing::ChildProcess nm;
  ASSERT_TRUE(start_fake_nm(nm, bus, {"silent"}));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(NetworkCost::Unknown, network_cost_on(bus.address()));
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the call really waited for an answer and did not fail at once.
  EXPECT_GE(took, milliseconds(900));
  EXPECT_LT(took, milliseconds(2500));
}

// Whether the process has ended (a zombie nobody has reaped yet counts as ended).
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // With no stat file to read, the process has ended and been reaped.
  if (!std::getline(stat, line)) return true;
  // The line reads "pid (name) state ...", and the name may itself hold spaces or parentheses, so
  // the last ')' is the one that closes it. In "42 (a) b) Z 1" the state letter stands two places
  // after the second ')'.
  const auto name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'Z';
}

// The private bus ends with its test on every path: stopped, or with the test process when that
// is killed (as ctest kills one at its timeout); a fork of the test that lets go of its copy of
// the bus leaves it to the test.
TEST(PrivateBusE2e, DaemonEndsWithItsTestProcess) {
  VANTREL_PRIVATE_BUS(stopped);
  const pid_t stopped_pid = stopped.pid();
  const fs::path stopped_folder = stopped.folder();
  ASSERT_TRUE(fs::exists(stopped_folder / "bus"));
  stopped.stop();
  EXPECT_TRUE(process_gone(stopped_pid));
  EXPECT_FALSE(fs::exists(stopped_folder));

  int report[2];
  // Close-on-exec keeps the write end out of programs the holder starts. The daemon would
  // otherwise hold the pipe open, and the reader would see no end of file if the holder died
  // early.
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  // The holder plays a test process that gets killed. It starts a bus, lets a fork stop its own
  // copy, reports the daemon's pid and folder, and then waits for the kill so that it never
  // returns into the test runner.
  if (holder == 0) {
    ::close(report[0]);
    testing::PrivateBus bus;
    // A report without a space tells the parent that the bus did not start.
    std::string line = "none\n";
    if (bus.start()) {
      const pid_t copy = ::fork();
      if (copy == 0) {
        bus.stop();
        ::_exit(0);
      }
      ::waitpid(copy, nullptr, 0);
      line = std::to_string(bus.pid()) + " " + bus.folder().string() + "\n";
    }
    (void)!::write(report[1], line.data(), line.size());
    for (;;) ::pause();
  }
  ::close(report[1]);
  std::string line;
  char buf[512];
  pollfd p{report[0], POLLIN, 0};
  // A pipe may deliver the line in pieces, so reading goes on until the newline, the end of the
  // pipe, or ten seconds without data.
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10'000) == 1) {
    const ssize_t n = ::read(report[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  const auto space = line.find(' ');
  if (space == std::string::npos) {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    FAIL() << "the holder did not start its bus: " << line;
  }
  const pid_t daemon = static_cast<pid_t>(std::stol(line.substr(0, space)));
  // For "42 /tmp/x\n" the space is at 2 and the newline at 9, so the folder is the 9 - 2 - 1 = 6
  // characters after the space.
  const fs::path folder = line.substr(space + 1, line.find('\n') - space - 1);
  EXPECT_FALSE(process_gone(daemon)) << "the fork that let go of its copy stopped the bus";
  EXPECT_TRUE(fs::exists(folder / "bus"));

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // SIGKILL ran no destructors in the holder, so the daemon has to end by itself. It is not this
  // process's child and cannot be waited for, hence the polling.
  EXPECT_TRUE(testing::eventually([&] { return process_gone(daemon); }, milliseconds(5000)))
      << "dbus-daemon " << daemon << " outlived its test process";
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(folder); }, milliseconds(5000)))
      << folder << " outlived its test process";
  // The checks above do not end the test when they fail, so a surviving daemon and its folder are
  // cleared here.
  if (!process_gone(daemon)) ::kill(daemon, SIGKILL);
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace
}  // namespace vantrel::platform

#undef VANTREL_PRIVATE_BUS
