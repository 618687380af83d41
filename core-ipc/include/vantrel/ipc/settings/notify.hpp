#pragma once
// The notification settings as the interface reads and writes them: the stored record as it is.
// Every key may be missing (notifications and VIPs breaking quiet hours on, previews off, no quiet
// hours, no rules) and unknown keys are skipped; quiet hours are null when off; the per-contact
// and per-folder rules are objects in ascending key order. With the check before they are kept.

#include <array>
#include <expected>
#include <span>
#include <string_view>
#include <tuple>

#include "vantrel/ipc/errors.hpp"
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
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("start", &proto::QuietHours::start),
        member("end", &proto::QuietHours::end),
    };
    return m;
  }
};

template <>
struct Json<proto::NotifyPrefs> : Record<proto::NotifyPrefs> {
  using R = proto::NotifyPrefs;
  static constexpr std::string_view name = "NotifySettings";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("enabled", &R::enabled).defaulted(true),
        member("showPreviews", &R::show_previews).defaulted(false),
        member("quietHours", &R::quiet_hours),
        member("vipBreaksQuietHours", &R::vip_breaks_quiet_hours).defaulted(true),
        member("contacts", &R::contacts).defaulted(),
        member("folders", &R::folders).defaulted(),
    };
    return m;
  }
};

inline constexpr std::string_view kQuietHoursText = "quiet hours must be between 00:00 and 23:59";
inline constexpr std::string_view kNotifyRulesText =
    "too many notification rules, or an invalid contact or folder";

// The stored section's limits, the first violation answered: quiet hours beyond minute 1,439,
// then more than 10,000 rules in either map or a key outside 1 to 256 bytes.
std::expected<void, SettingsFailure> check_notify_settings(const proto::NotifyPrefs& s);

}  // namespace vantrel::ipc
