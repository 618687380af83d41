#pragma once
// The app settings as they travel between the account's devices: twelve section records under
// "app/" and the custom theme under "theme/custom", adopted from the sync log into the settings
// service and pushed from it. A key the log holds always wins over the local value (the log has
// already chosen among the devices); a local value is offered only for a key the log never held
// and only when it differs from the default.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/proto/account/app_settings.hpp"
#include "vantrel/runtime/channel.hpp"

namespace vantrel::api::own_state {

inline constexpr std::string_view kAppPrefix = "app/";
inline constexpr std::string_view kThemePrefix = "theme/";
inline constexpr std::string_view kCustomThemeKey = "custom";
inline constexpr std::string_view kSettingsLog = "vantrel::api::settings_service";

// One synced settings value: the log's key is prefix + key; no value: none (no custom theme).
struct SyncedSettingRecord {
  std::string prefix;
  std::string key;
  std::optional<proto::Bytes> value;
  friend bool operator==(const SyncedSettingRecord&, const SyncedSettingRecord&) = default;
};
using SettingsBatch = std::vector<SyncedSettingRecord>;

// The 13 records of the settings: the twelve sections in their order, then the custom theme as
// its theme file text (TOML; no value without one).
SettingsBatch settings_sync_records(const proto::AppSettings& settings);

// The records of `after` that differ from those of `before`, in the records' order: the batch a
// saved change sends to the other devices.
SettingsBatch settings_changed_records(const proto::AppSettings& before,
                                       const proto::AppSettings& after);

// Applies each record on its own to a copy (a section through its merge, the theme replaced or
// cleared: read as a theme file, or as the JSON earlier builds wrote, and checked as the
// settings commands check a theme they store) and keeps it only when the whole settings stay
// valid; a record that does not apply is
// skipped and logged as "settings_sync_refused". Saves once when the result differs; true then.
KindResult<bool> settings_adopt_records(SettingsService& service, const SettingsBatch& records);

// Writes the records of "app/", then of "theme/", each prefix in one batch; a failure is logged
// as "settings_sync_failed" and the other prefix is still written.
rt::awaitable<void> settings_push_records(SessionHandle session, SettingsBatch records);

// The settings half of an adoption pass: the log's "app/" and "theme/" entries adopted, then the
// local non-default values of keys the log lacks pushed. A failed read ends it
// ("settings_sync_read_failed"); a failed adoption is logged ("settings_adopt_failed") and the
// push still runs. True when the settings changed.
rt::awaitable<bool> adopt_settings(AppSession& app);

// The side effects of changed settings on the running session, each when its section is among
// the changed keys: the reputation look-ups (content), the show-online-status choice handed to
// the engine (presence), and the receive limits, spam filter and spam purge (safety).
rt::awaitable<void> apply_settings_effects(AppSession& app, const SettingsBatch& changed);

// Pushes each batch the settings commands send, after its side effects; ends when the channel
// closes or the app session is gone.
rt::awaitable<void> own_state_command_task(std::weak_ptr<AppSession> app,
                                           rt::Receiver<SettingsBatch> batches);

// The command task of the app session: the settings service's change listener sends each saved
// change's differing records on an unbounded channel that the task receives (values adopted
// from the other devices are not sent). None without the app session or its settings.
std::vector<rt::TaskHandle<void>> start_own_state_command_task(const std::weak_ptr<AppSession>& app,
                                                               Session& session);
// Registers it as the app session's own-state commands starter.
void install_own_state_command_starter();

}  // namespace vantrel::api::own_state
