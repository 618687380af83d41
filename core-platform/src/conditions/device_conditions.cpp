#include "vantrel/platform/conditions/device_conditions.hpp"

#include <sys/statvfs.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "base/call_deadline.hpp"

namespace vantrel::platform {
namespace {

// The first line of a sysfs attribute, or none when it cannot be read.
std::optional<std::string> read_attribute(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  if (!std::getline(in, line)) return std::string();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
    line.pop_back();
  return line;
}

constexpr std::chrono::milliseconds kCostDeadline{1000};

}  // namespace

PowerStatus power_status_at(const std::filesystem::path& power_supply_root) {
  std::error_code ec;
  std::filesystem::directory_iterator it(power_supply_root, ec);
  if (ec) return {PowerSource::Unknown, BatteryPresence::Unknown};

  bool battery = false;
  std::string battery_status;
  bool line_seen = false;
  bool line_online = false;
  for (const auto& entry : it) {
    const auto dir = entry.path();
    const auto type = read_attribute(dir / "type");
    if (!type) continue;
    if (*type == "Battery") {
      // A mouse's or headset's battery says scope "Device"; the machine's says "System" or nothing.
      if (read_attribute(dir / "scope").value_or("") == "Device") continue;
      if (read_attribute(dir / "present").value_or("") != "1") continue;
      if (!battery) battery_status = read_attribute(dir / "status").value_or("");
      battery = true;
    } else if (*type == "Mains" || *type == "USB") {
      line_seen = true;
      if (read_attribute(dir / "online").value_or("") == "1") line_online = true;
    }
  }
  if (!battery) return {PowerSource::Mains, BatteryPresence::NoBattery};
  if (line_online) return {PowerSource::Mains, BatteryPresence::Present};
  if (line_seen) return {PowerSource::Battery, BatteryPresence::Present};
  if (battery_status == "Discharging") return {PowerSource::Battery, BatteryPresence::Present};
  if (battery_status == "Charging" || battery_status == "Full" ||
      battery_status == "Not charging") {
    return {PowerSource::Mains, BatteryPresence::Present};
  }
  return {PowerSource::Unknown, BatteryPresence::Present};
}

std::string system_bus_address() {
  const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (env != nullptr && *env != '\0') return env;
  return "unix:path=/run/dbus/system_bus_socket";
}

NetworkCost network_cost_on(const std::string& bus_address) {
  CallDeadline deadline(kCostDeadline);
  GErrorGuard err;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, deadline.get(), &err.error);
  if (bus == nullptr) return NetworkCost::Unknown;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.NetworkManager", "Metered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(kCostDeadline.count()), deadline.get(),
      &err.error);
  NetworkCost cost = NetworkCost::Unknown;
  if (reply != nullptr) {
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    if (boxed != nullptr && g_variant_is_of_type(boxed, G_VARIANT_TYPE_UINT32)) {
      switch (g_variant_get_uint32(boxed)) {
        case 1:
        case 3:
          cost = NetworkCost::Metered;
          break;
        case 2:
        case 4:
          cost = NetworkCost::Unmetered;
          break;
        default:
          break;
      }
    }
    if (boxed != nullptr) g_variant_unref(boxed);
    g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return cost;
}

std::optional<std::uint64_t> free_disk_space_at(std::string_view path) {
  const std::string p(path);
  struct statvfs st {};
  if (p.empty() || ::statvfs(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace vantrel::platform
