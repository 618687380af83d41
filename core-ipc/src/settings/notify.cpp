/*
 * Checks notification preferences in two steps so that the error text fits the cause: quiet hours
 * alone on otherwise default preferences, then the whole set.
 */
#include "vantrel/ipc/settings/notify.hpp"

namespace vantrel::ipc {

std::expected<void, SettingsFailure> check_notify_settings(const proto::NotifyPrefs& s) {
  proto::NotifyPrefs quiet_only;
  quiet_only.quiet_hours = s.quiet_hours;
  if (!proto::valid_pref(quiet_only)) {
    return std::unexpected(SettingsFailure::invalid_settings(std::string(kQuietHoursText)));
  }
  if (!proto::valid_pref(s)) {
    return std::unexpected(SettingsFailure::invalid_settings(std::string(kNotifyRulesText)));
  }
  return {};
}

}  // namespace vantrel::ipc
