#pragma once
// The notification settings as the interface reads and writes them: the stored record as it is.
// Unknown keys are skipped; quiet hours are null when off; the per-contact and per-folder rules
// are objects in ascending key order.

#include <array>
#include <span>
#include <string_view>
#include <tuple>

#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/proto/account/settings_sections.hpp"

namespace vantrel::ipc {

template <>
struct Json<proto::ContactRule> : Enum<proto::ContactRule> {
  static constexpr std::string_view name = "ContactRule";
  static constexpr std::array<std::string_view, 3> table = {"default", "vip", "muted"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<proto::FolderRule> : Enum<proto::FolderRule> {
  static constexpr std::string_view name = "FolderRule";
  static constexpr std::array<std::string_view, 3> table = {"default", "notify", "muted"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<proto::QuietHours> : Record<proto::QuietHours> {
  static constexpr std::string_view name = "QuietHours";
  static inline const auto members = std::tuple{
      member("start", &proto::QuietHours::start),
      member("end", &proto::QuietHours::end),
  };
};

template <>
struct Json<proto::NotifyPrefs> : Record<proto::NotifyPrefs> {
  using R = proto::NotifyPrefs;
  static constexpr std::string_view name = "NotifySettings";
  static inline const auto members = std::tuple{
      member("enabled", &R::enabled),
      member("showPreviews", &R::show_previews),
      member("quietHours", &R::quiet_hours),
      member("vipBreaksQuietHours", &R::vip_breaks_quiet_hours),
      member("contacts", &R::contacts),
      member("folders", &R::folders),
  };
};

}  // namespace vantrel::ipc
