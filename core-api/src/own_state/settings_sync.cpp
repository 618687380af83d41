/*
 * Keeps one account's app settings and custom theme in step with records stored under two
 * prefixes. Settings are flattened into a batch of prefix, key and optional value, and such
 * batches are what gets compared, applied and written. Adoption reads the account's records,
 * applies them through the settings service, runs the side effects, then pushes local settings the
 * account lacks. Afterwards a change listener feeds a channel, and a task drains it, running the
 * effects of each batch before writing it out.
 */
#include "vantrel/api/own_state/settings_sync.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "vantrel/api/account/account_options.hpp"
#include "vantrel/api/app/open_app_session.hpp"
#include "vantrel/api/app/session_prefs.hpp"
#include "vantrel/api/own_state/own_records.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/ipc/settings/theme.hpp"
#include "vantrel/mail/delivery/status_task.hpp"
#include "vantrel/mail/sync/synced_records.hpp"
#include "vantrel/proto/account/settings_sections.hpp"
#include "vantrel/proto/account/theme_file.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api::own_state {

namespace {

std::string text_of(const proto::Bytes& b) { return std::string(b.begin(), b.end()); }

// A theme record as another device wrote it: the theme file's TOML text, or the JSON of the
// theme that earlier builds wrote (a TOML document never begins with "{"). Either is checked as
// a theme the settings commands store.
std::optional<proto::Theme> synced_theme(const proto::Bytes& value) {
  const std::string text = text_of(value);
  // Leading whitespace is skipped before the format is chosen, so "  {" gives index 2 and is read
  // as JSON. Empty or blank text gives npos and goes to the theme text parser.
  const auto first = text.find_first_not_of(" \t\r\n");
  std::optional<proto::Theme> theme;
  if (first != std::string::npos && text[first] == '{') {
    if (value.size() > proto::kSettingsSectionMaxLen) return std::nullopt;
    auto read = ipc::from_json_text<proto::Theme>(text);
    if (read) theme = std::move(*read);
  } else if (auto read = proto::theme_from_text(text)) {
    theme = std::move(*read);
  }
  if (!theme || !proto::theme_storable(*theme)) return std::nullopt;
  return theme;
}

// One record applied to `settings`; false when it does not apply or breaks the settings.
bool apply_record(proto::AppSettings& settings, const SyncedSettingRecord& record) {
  // Work happens on a copy that replaces `settings` only after the whole result validates, so a
  // refused record leaves the earlier state intact.
  proto::AppSettings next = settings;
  if (record.prefix == kAppPrefix) {
    // A section cannot be removed, so an app record without a value is refused. For the custom
    // theme below, a missing value means that the theme is cleared.
    if (!record.value) return false;
    auto applied = proto::apply_section_record(next.sections, record.key, *record.value);
    if (!applied) return false;
  } else if (record.prefix == kThemePrefix && record.key == kCustomThemeKey) {
    if (!record.value) {
      next.custom_theme.reset();
    } else {
      auto theme = synced_theme(*record.value);
      if (!theme) return false;
      next.custom_theme = std::move(*theme);
    }
  } else {
    return false;
  }
  if (!validate_app_settings(next, kept_theme)) return false;
  settings = std::move(next);
  return true;
}

// The two prefixes in the order they are read and written (a named array: the loops await).
constexpr std::string_view kPrefixes[] = {kAppPrefix, kThemePrefix};

bool holds(const SettingsBatch& batch, std::string_view prefix, std::string_view key) {
  return std::any_of(batch.begin(), batch.end(), [&](const SyncedSettingRecord& r) {
    return r.prefix == prefix && r.key == key;
  });
}

}  // namespace

// Produces one record per section key, in the order of kSectionKeys, and then the theme record,
// which is present even when no custom theme is set. The fixed count and order let
// settings_changed_records compare two batches by index.
SettingsBatch settings_sync_records(const proto::AppSettings& settings) {
  SettingsBatch out;
  out.reserve(std::size(proto::kSectionKeys) + 1);
  for (std::string_view key : proto::kSectionKeys) {
    out.push_back({std::string(kAppPrefix), std::string(key),
                   proto::encode_settings_section(settings.sections, key)});
  }
  // The value stays empty when there is no custom theme, which apply_record reads as an
  // instruction to clear it.
  SyncedSettingRecord theme{std::string(kThemePrefix), std::string(kCustomThemeKey), std::nullopt};
  if (settings.custom_theme) {
    const std::string text = proto::theme_to_toml(*settings.custom_theme);
    theme.value = proto::Bytes(text.begin(), text.end());
  }
  out.push_back(std::move(theme));
  return out;
}

SettingsBatch settings_changed_records(const proto::AppSettings& before,
                                       const proto::AppSettings& after) {
  SettingsBatch was = settings_sync_records(before);
  SettingsBatch now = settings_sync_records(after);
  SettingsBatch out;
  for (std::size_t i = 0; i < now.size(); ++i) {
    // If only one section differs, the result holds that single record with its new value.
    // Dropping a custom theme yields a theme record without a value, so the removal is passed on
    // too.
    if (!(now[i] == was[i])) out.push_back(std::move(now[i]));
  }
  return out;
}

// Applies records in order inside the service's adopt callback. A refused record is logged and
// skipped while the rest still apply.
KindResult<bool> settings_adopt_records(SettingsService& service, const SettingsBatch& records) {
  bool changed = false;
  auto r = service.adopt([&](proto::AppSettings& settings) -> KindResult<bool> {
    const proto::AppSettings before = settings;
    for (const auto& record : records) {
      if (!apply_record(settings, record)) {
        VANTREL_EVENT(rt::log::Level::Warn, kSettingsLog, "settings_sync_refused");
      }
    }
    // Compares the end state with the start, so records that repeat the current values do not
    // count as a change.
    changed = !(settings == before);
    return changed;
  });
  if (!r) return std::unexpected(r.error());
  return changed;
}

// Takes the batch by value because the record values are moved out into the entries. Each prefix
// is written as its own batch, and a failed write is logged without stopping the next prefix.
rt::awaitable<void> settings_push_records(SessionHandle session, SettingsBatch records) {
  if (session == nullptr) co_return;
  for (std::string_view prefix : kPrefixes) {
    std::vector<mail::PrefixEntry> entries;
    for (auto& r : records) {
      if (r.prefix == prefix) entries.emplace_back(r.key, std::move(r.value));
    }
    if (entries.empty()) continue;
    std::string p(prefix);
    auto written = co_await mail::sync_write_prefix_batch(session_engine(*session), std::move(p),
                                                          std::move(entries));
    if (!written) {
      VANTREL_EVENT(rt::log::Level::Warn, kOwnStateLog, "settings_sync_failed",
                    rt::log::code(session_job_error_kind(written.error())));
    }
  }
}

// The account's records win over local ones. For example, a local "content" section that differs
// from the default is pushed only if the account has no "content" key; otherwise the account's
// value is applied. Returns true only when adoption changed the settings.
rt::awaitable<bool> adopt_settings(AppSession& app) {
  if (!app.settings || !app.session) co_return false;
  const SettingsBatch current = settings_sync_records(app.settings->current());
  const SettingsBatch defaults = settings_sync_records(proto::default_app_settings());
  SettingsBatch incoming;
  SettingsBatch outgoing;
  for (std::string_view prefix : kPrefixes) {
    std::string p(prefix);
    auto listed = co_await mail::sync_list_prefix(session_engine(*app.session), std::move(p));
    if (!listed) {
      // Leaving here also discards what an earlier prefix returned, so nothing is applied or
      // pushed from a partial read.
      VANTREL_EVENT(rt::log::Level::Warn, kOwnStateLog, "settings_sync_read_failed");
      co_return false;
    }
    if (!*listed) co_return false;  // the account keeps no sync state
    std::set<std::string> read;
    for (auto& [key, value] : **listed) {
      // Keys without a value are noted as well, so a theme cleared on the account is not pushed
      // back from this device.
      read.insert(key);
      std::optional<proto::Bytes> bytes;
      if (value) bytes = proto::Bytes(value->view().begin(), value->view().end());
      incoming.push_back({std::string(prefix), key, std::move(bytes)});
    }
    for (const auto& record : current) {
      if (record.prefix != prefix || !record.value) continue;
      // The match covers prefix, key and value, so settings still at their defaults are not
      // written to the account.
      if (std::find(defaults.begin(), defaults.end(), record) != defaults.end()) continue;
      if (read.contains(record.key)) continue;
      outgoing.push_back(record);
    }
  }
  bool changed = false;
  // The save waits on the account's store: on the blocking pool, never on a runtime worker.
  auto adopt_job = [service = app.settings, records = incoming] {
    return settings_adopt_records(*service, records);
  };
  if (auto adopted = co_await rt::spawn_blocking(std::move(adopt_job)); !adopted) {
    VANTREL_EVENT(rt::log::Level::Warn, kOwnStateLog, "settings_adopt_failed",
                  rt::log::code(adopted.error()));
  } else if (*adopted) {
    changed = true;
    co_await apply_settings_effects(app, incoming);
  }
  // Runs even when adoption failed, since these records concern keys the account did not list.
  co_await settings_push_records(app.session, std::move(outgoing));
  co_return changed;
}

rt::awaitable<void> apply_settings_effects(AppSession& app, const SettingsBatch& changed) {
  if (!app.settings || !app.session) co_return;
  if (holds(changed, kAppPrefix, "content")) apply_content_setting(app);
  if (holds(changed, kAppPrefix, "presence")) {
    // Reads the current setting, not the batch's value, so a batch that waited in the queue
    // publishes the latest choice.
    const bool show = app.settings->current().sections.presence.on;
    const mail::EngineHandle& engine = session_engine(*app.session);
    if (engine) co_await mail::publish_status(engine, show);
  }
  if (holds(changed, kAppPrefix, "safety")) co_await apply_spam_settings(app);
}

std::vector<rt::TaskHandle<void>> start_own_state_command_task(const std::weak_ptr<AppSession>& app,
                                                               Session& session) {
  auto held = app.lock();
  if (!held || !held->settings) return {};
  auto [sender, receiver] = rt::unbounded_channel<SettingsBatch>();
  held->settings->set_change_listener(
      [sender](const proto::AppSettings& before, const proto::AppSettings& after) {
        // The listener only computes the difference and queues it; the effects and the account
        // writes happen in the task.
        SettingsBatch changed = settings_changed_records(before, after);
        if (!changed.empty()) (void)sender.try_send(std::move(changed));
      });
  std::vector<rt::TaskHandle<void>> tasks;
  tasks.push_back(session.runtime.spawn("own_state_command_task",
                                        own_state_command_task(app, std::move(receiver))));
  return tasks;
}

void install_own_state_command_starter() {
  set_session_task_starter(
      SessionTaskKind::OwnStateCommands,
      [](const std::weak_ptr<AppSession>& app, Session& session, const Account&) {
        return start_own_state_command_task(app, session);
      });
}

rt::awaitable<void> own_state_command_task(std::weak_ptr<AppSession> app,
                                           rt::Receiver<SettingsBatch> batches) {
  // The loop ends when the channel yields no more batches. The session is locked anew for each
  // batch, so waiting for the next one does not keep it alive, and batches arriving after it is
  // gone are dropped.
  for (;;) {
    auto batch = co_await batches.recv();
    if (!batch) co_return;
    auto held = app.lock();
    if (!held) continue;
    // Must come before the push, which moves the batch away.
    co_await apply_settings_effects(*held, *batch);
    co_await settings_push_records(held->session, std::move(*batch));
  }
}

}  // namespace vantrel::api::own_state
