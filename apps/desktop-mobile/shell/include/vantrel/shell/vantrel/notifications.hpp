#pragma once
// Notifications: the settings that decide, the decision for an arrived message, the texts, the
// "notifications" thread that waits on the arrivals, and the activation that opens a message.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "vantrel/ipc/errors.hpp"
#include "vantrel/proto/account/settings_sections.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/shell/shell_app.hpp"
#include "vantrel/shell/vantrel/background.hpp"
#include "vantrel/shell/vantrel/registration.hpp"

namespace vantrel::shell {

using MessageIdBytes = std::array<std::uint8_t, 16>;

// Folder kinds: 0 inbox, 1 sent, 2 drafts, 3 outbox, 4 archive, 5 trash, 6 own folder,
// 7 support, 8 spam.
struct MessageSummary {
  std::string sender_key;
  std::string sender_name;
  std::string subject;
  std::uint8_t folder_kind = 0;
  std::uint32_t folder_number = 0;
  MessageIdBytes id{};
  bool received = true;
  bool read = false;
};

struct NotificationContent {
  std::string title;
  std::string body;
  MessageIdBytes message_id{};
  bool previews = false;
};

enum class NotificationOutcome : std::uint8_t {
  Shown,
  Disabled,
  AppFocused,
  NotNew,
  ContactMuted,
  FolderMuted,
  QuietHours,
  NotStored,
  NotifierFailed,
};
std::string_view notification_outcome_name(NotificationOutcome outcome) noexcept;

// A notification as the desktop services show it; `extra` is the "messageId" item of a message.
struct ShownNotification {
  std::string title;
  std::string body;
  std::optional<std::pair<std::string, std::string>> extra;
};

// Enabled, no previews, no quiet hours, vip senders break quiet hours, no rules.
proto::NotifyPrefs default_notify_settings();

// "inbox", "folder:<n>", ...; an unknown kind is "sent".
std::string folder_key(std::uint8_t kind, std::uint32_t number);
// Unicode white space runs become one blank (none at the ends); control and bidirectional
// formatting characters are dropped; past `max` characters the text ends with "…".
std::string clean_notification_text(std::string_view text, std::size_t max);
// The content, or why nothing is shown.
std::expected<NotificationContent, NotificationOutcome> decide_notification(
    const proto::NotifyPrefs& settings, const MessageSummary& message, std::uint16_t minute,
    bool focused);
// The 16 bytes as 32 lower-case hexadecimal digits; none for another text.
std::string message_id_text(const MessageIdBytes& id);
std::optional<MessageIdBytes> parse_message_id(std::string_view text);

// The local minute of day in the system's time zone.
std::uint16_t local_minute_of_day();

class Notifier {
 public:
  explicit Notifier(std::shared_ptr<WindowFlags> flags);

  // The message's summary from the mailbox; none when it is not stored. Empty: no mailbox in
  // this build (every arrival is "not_stored").
  std::function<std::optional<MessageSummary>(const MessageIdBytes&)> mail_source;
  // Shows through the desktop services; the system's error. Empty: showing fails.
  std::function<std::expected<void, std::string>(const ShownNotification&)> show;
  std::function<std::uint16_t()> local_minute = &local_minute_of_day;

  proto::NotifyPrefs settings() const;
  // Validated, then the whole settings replaced.
  std::expected<void, ipc::SettingsFailure> replace(const proto::NotifyPrefs& settings);

  NotificationOutcome decide_and_show(std::string_view id_text);
  // Whether showing failed.
  bool show_message_notification(const NotificationContent& content);
  bool app_focused() const { return flags_->app_focused(); }

 private:
  std::shared_ptr<WindowFlags> flags_;
  mutable std::shared_mutex m_;
  proto::NotifyPrefs settings_;
};

std::expected<void, ipc::SettingsFailure> replace_notify_settings(Notifier& notifier,
                                                                  const proto::NotifyPrefs& s);
// Invalid settings log "stored_notify_settings_invalid" and the current ones stay.
void apply_stored_notify_settings(ShellApp& app, const proto::NotifyPrefs& s);

// The id's text on the arrivals channel; nothing when no one listens.
void notify_message_arrived(ShellApp& app, const MessageIdBytes& id);
void notify_contact_request(ShellApp& app, std::string_view name);
void notify_outdated_request(ShellApp& app, std::string_view name);

// The body of the thread "notifications": waits on the arrivals until the channel closes.
void run_notifications(ShellApp& app, Vantrel& vantrel);

// An activated notification: "tap" whose extra items (a JSON object) hold a "messageId" text of
// 32 hexadecimal digits makes that id, in lower case, the pending message; "main" is shown and
// "open_message" emitted.
void on_notification_action(host::HostApp& app, std::string_view action,
                            std::string_view extra_json);
std::optional<std::string> notification_pending_open_body(ShellApp& app);

}  // namespace vantrel::shell
