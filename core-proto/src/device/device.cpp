/*
 * Gives device kinds and platforms their fixed label texts. The views point at string literals, so
 * they stay valid for the whole run.
 */
#include "vantrel/proto/device/device.hpp"

namespace vantrel::proto {

std::optional<std::string_view> device_kind_label(DeviceKind k) noexcept {
  // Without a default branch, a compiler can warn about an enumerator that has no label; a value
  // outside the enum falls through to nullopt.
  switch (k) {
    case DeviceKind::Desktop:
      return "Desktop";
    case DeviceKind::Phone:
      return "Phone";
    case DeviceKind::Tablet:
      return "Tablet";
    case DeviceKind::Node:
      return "Node";
    case DeviceKind::Archive:
      return "Archive";
    case DeviceKind::Gateway:
      return "Gateway";
  }
  return std::nullopt;
}

std::optional<std::string_view> platform_label(Platform p) noexcept {
  switch (p) {
    case Platform::Windows:
      return "Windows";
    case Platform::Linux:
      return "Linux";
    case Platform::MacOs:
      return "MacOs";
    case Platform::Ios:
      return "Ios";
    case Platform::Android:
      return "Android";
  }
  return std::nullopt;
}

}  // namespace vantrel::proto
