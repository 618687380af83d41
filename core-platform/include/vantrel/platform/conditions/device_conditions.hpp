#pragma once
// What the machine can afford right now: where its power comes from, whether the network link
// costs money, and the free disk space at a path. Every platform failure answers "unknown" (or no
// value), never an error; nothing is cached, each call asks afresh.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::platform {

enum class PowerSource : std::uint8_t { Unknown = 0, Mains = 1, Battery = 2 };
enum class BatteryPresence : std::uint8_t { NoBattery = 0, Present = 1, Unknown = 2 };
enum class NetworkCost : std::uint8_t { Unmetered = 0, Metered = 1, Unknown = 2 };

struct PowerStatus {
  PowerSource source = PowerSource::Unknown;
  BatteryPresence battery = BatteryPresence::Unknown;
  friend bool operator==(const PowerStatus&, const PowerStatus&) = default;
};

// The probe interface, in the order the core calls it.
class DeviceConditions {
 public:
  virtual ~DeviceConditions() = default;
  virtual PowerStatus power_status() = 0;
  virtual NetworkCost network_cost() = 0;
  virtual std::optional<std::uint64_t> free_disk_space(std::string_view path) = 0;
};

// Power from a power_supply class tree (/sys/class/power_supply on Linux):
//   - an unreadable tree: (unknown, unknown);
//   - no "Battery" entry whose scope is not "Device" and whose `present` reads 1: (mains, none);
//   - else mains when a "Mains" or "USB" entry is online, battery when such entries exist and all
//     are offline, otherwise by the battery's status (Discharging: battery; Charging, Full, Not
//     charging: mains; anything else: unknown).
PowerStatus power_status_at(const std::filesystem::path& power_supply_root);

// NetworkManager's "Metered" property (1, 3 metered; 2, 4 unmetered; anything else unknown), read
// over a private connection to the bus at `bus_address` within one second. No bus, no
// NetworkManager, a silent service or a property of the wrong type: unknown. NetworkManager does
// not show roaming, so a roaming mobile link reads as its guess (metered).
NetworkCost network_cost_on(const std::string& bus_address);

// The bytes available to this user at `path` (statvfs: f_bavail x f_frsize), or none.
std::optional<std::uint64_t> free_disk_space_at(std::string_view path);

// The system bus: $DBUS_SYSTEM_BUS_ADDRESS, else the standard socket.
std::string system_bus_address();

// The probe of this machine: /sys/class/power_supply, the system bus, statvfs.
class SystemDeviceConditions final : public DeviceConditions {
 public:
  SystemDeviceConditions() = default;
  // For tests: another power tree and another bus.
  SystemDeviceConditions(std::filesystem::path power_supply_root, std::string bus_address)
      : root_(std::move(power_supply_root)), bus_(std::move(bus_address)) {}

  PowerStatus power_status() override { return power_status_at(root_); }
  NetworkCost network_cost() override {
    return network_cost_on(bus_.empty() ? system_bus_address() : bus_);
  }
  std::optional<std::uint64_t> free_disk_space(std::string_view path) override {
    return free_disk_space_at(path);
  }

 private:
  std::filesystem::path root_ = "/sys/class/power_supply";
  std::string bus_;
};

}  // namespace vantrel::platform
