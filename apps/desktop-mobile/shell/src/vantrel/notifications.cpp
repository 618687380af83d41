/*
 * Turns arriving messages and contact requests into system notifications, and a tap on one back
 * into an opened message. An arrival travels as id text through a broadcast channel to
 * run_notifications, which has the Notifier load a summary, weigh it against the user's settings
 * and show the result. The settings sit behind a shared mutex, since commands may replace them
 * while the loop decides. A tap leaves the message id in pending_open under its own mutex and also
 * emits an event, so the interface can learn of it either way. The commands registered at the end
 * read and change the same settings and collect the pending id.
 */
#include "vantrel/shell/vantrel/notifications.hpp"

#include <ctime>

#include "vantrel/ipc/json/value.hpp"
#include "vantrel/ipc/json/writer.hpp"
#include "vantrel/ipc/settings/notify.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/proto/text/hex_digit.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/ipc/inline_rows.hpp"

namespace vantrel::shell {
namespace {

constexpr std::string_view kNotifyTarget = "vantrel::shell::vantrel";
constexpr std::string_view kProduct = "Quenvale";

// Unicode's White_Space property.
bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}
// Control characters plus the Unicode direction marks, embeddings and isolates, which could
// reorder the text around a sender's name. Tab, newline and U+0085 match here too, so callers must
// test is_white_space first or words on separate lines would run together.
bool is_dropped(char32_t c) noexcept {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// One code point and its length; a broken sequence reads as U+FFFD over one byte.
std::pair<char32_t, std::size_t> next_code_point(std::string_view s, std::size_t i) noexcept {
  const auto ch = proto::utf8_char_at(s.substr(i));
  // A length of at least one keeps the caller's loop moving past bytes that do not decode.
  if (ch.len == 0) return {0xFFFD, 1};
  return {ch.code, ch.len};
}

// Encodes as UTF-8 in one to four bytes, chosen by the size of the value. U+20AC takes the
// three-byte branch: 0xE0|0x2, 0x80|0x02, 0x80|0x2C, which is E2 82 AC.
void append_code_point(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The start minute is inside the range and the end minute outside it; equal ends mean no quiet
// time at all.
bool in_quiet_hours(const proto::NotifyPrefs& s, std::uint16_t minute) noexcept {
  if (!s.quiet_hours || s.quiet_hours->start == s.quiet_hours->end) return false;
  const auto start = s.quiet_hours->start, end = s.quiet_hours->end;
  if (start < end) return minute >= start && minute < end;
  // The range crosses midnight. With start 1320 (22:00) and end 420 (07:00), minute 1380 passes
  // the first test, minute 60 the second, and minute 720 neither.
  return minute >= start || minute < end;
}

// Matches the kinds that folder_key names inbox, folder:N and support; the other kinds stay silent
// unless the user sets a rule for them.
bool notifies_by_default(std::uint8_t kind) noexcept { return kind == 0 || kind == 6 || kind == 7; }

// The pointer is borrowed from the Vantrel state, and is null when the state or its notifier is
// absent.
Notifier* notifier_of(ShellApp& app) {
  Vantrel* v = app.states().find<Vantrel>();
  return v != nullptr ? v->notifier.get() : nullptr;
}

// Requests are held back by focus and the enabled switch alone; quiet hours and the contact and
// folder rules are not consulted here.
void notify_request(ShellApp& app, std::string_view name, bool outdated) {
  Notifier* n = notifier_of(app);
  if (n == nullptr) return;
  const proto::NotifyPrefs s = n->settings();
  if (n->app_focused() || !s.enabled) return;
  const std::string cleaned = clean_notification_text(name, 64);
  std::string body;
  if (outdated) {
    body = s.show_previews && !cleaned.empty()
               ? cleaned + " tried to add you from an older version of the app. Ask them to update."
               : "Someone tried to add you from an older version of the app. Ask them to update.";
  } else {
    body = s.show_previews && !cleaned.empty() ? cleaned + ": New contact request"
                                               : "New contact request";
  }
  // A notifier without a show callback counts as a failure. The empty third field means that no
  // message id travels with a request.
  const bool ok = n->show && n->show(ShownNotification{std::string(kProduct), body, std::nullopt});
  if (!ok) {
    if (outdated)
      VANTREL_EVENT(rt::log::Level::Info, kNotifyTarget, "outdated_request_notification_failed");
    else
      VANTREL_EVENT(rt::log::Level::Info, kNotifyTarget, "contact_request_notification_failed");
  }
}

}  // namespace

std::string_view notification_outcome_name(NotificationOutcome outcome) noexcept {
  switch (outcome) {
    case NotificationOutcome::Shown:
      return "shown";
    case NotificationOutcome::Disabled:
      return "disabled";
    case NotificationOutcome::AppFocused:
      return "app_focused";
    case NotificationOutcome::NotNew:
      return "not_new";
    case NotificationOutcome::ContactMuted:
      return "contact_muted";
    case NotificationOutcome::FolderMuted:
      return "folder_muted";
    case NotificationOutcome::QuietHours:
      return "quiet_hours";
    case NotificationOutcome::NotStored:
      return "not_stored";
    case NotificationOutcome::NotifierFailed:
      return "notifier_failed";
  }
  // Reached only by a value outside the listed enumerators.
  return "not_stored";
}

// Used until stored settings are applied, and as the answer when there is no notifier. With
// previews off, a notification names neither sender nor subject.
proto::NotifyPrefs default_notify_settings() {
  proto::NotifyPrefs s;
  s.enabled = true;
  s.show_previews = false;
  s.vip_breaks_quiet_hours = true;
  return s;
}

// Builds the key under which decide_notification looks up a folder rule. The number matters for
// kind 6 alone: number 12 gives "folder:12".
std::string folder_key(std::uint8_t kind, std::uint32_t number) {
  switch (kind) {
    case 0:
      return "inbox";
    case 1:
      return "sent";
    case 2:
      return "drafts";
    case 3:
      return "outbox";
    case 4:
      return "archive";
    case 5:
      return "trash";
    case 6:
      return "folder:" + std::to_string(number);
    case 7:
      return "support";
    case 8:
      return "spam";
    default:
      // An unknown kind shares the rule of the sent folder, and without such a rule it does not
      // notify.
      return "sent";
  }
}

// Makes one line of text: runs of white space shrink to a single blank, blanks at either end
// vanish, and unprintable characters go. The limit counts code points, not bytes, and the ellipsis
// comes on top of it, so "abcd" with max 3 gives "abc" plus the ellipsis.
std::string clean_notification_text(std::string_view text, std::size_t max) {
  std::string out;
  std::size_t written = 0;
  bool pending_blank = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, len] = next_code_point(text, i);
    i += len;
    if (is_white_space(c)) {
      // The blank is only remembered here. It is written when a visible character follows, which
      // is why leading and trailing white space leave no trace.
      pending_blank = written > 0;
      continue;
    }
    // The pending blank survives a dropped character, so words on both sides of it stay apart.
    if (is_dropped(c)) continue;
    if (pending_blank) {
      // Text that merely ends in white space at the limit is not marked as cut: with max 3, "abc "
      // gives "abc", while "abc d" gains the ellipsis.
      if (written >= max) {
        out.append("\xE2\x80\xA6");
        return out;
      }
      out.push_back(' ');
      ++written;
      pending_blank = false;
    }
    if (written >= max) {
      out.append("\xE2\x80\xA6");
      return out;
    }
    append_code_point(out, c);
    ++written;
  }
  return out;
}

// Works from its arguments alone, with the clock and focus passed in. The order of the tests
// decides which reason is reported when several apply: a muted contact writing during quiet hours
// yields ContactMuted.
std::expected<NotificationContent, NotificationOutcome> decide_notification(
    const proto::NotifyPrefs& s, const MessageSummary& m, std::uint16_t minute, bool focused) {
  if (!s.enabled) return std::unexpected(NotificationOutcome::Disabled);
  if (focused) return std::unexpected(NotificationOutcome::AppFocused);
  if (!m.received || m.read) return std::unexpected(NotificationOutcome::NotNew);
  bool vip = false;
  if (auto it = s.contacts.find(m.sender_key); it != s.contacts.end()) {
    if (it->second == proto::ContactRule::Muted)
      return std::unexpected(NotificationOutcome::ContactMuted);
    // A VIP sender skips the folder rules entirely, so even a muted folder notifies; quiet hours
    // can still stop it when vip_breaks_quiet_hours is off.
    if (it->second == proto::ContactRule::Vip) {
      if (in_quiet_hours(s, minute) && !s.vip_breaks_quiet_hours)
        return std::unexpected(NotificationOutcome::QuietHours);
      vip = true;
    }
  }
  if (!vip) {
    const auto rule = s.folders.find(folder_key(m.folder_kind, m.folder_number));
    // A folder without an entry is treated like one set to Default, which defers to
    // notifies_by_default. Any rule other than Default or Muted overrides that, so an archive
    // folder can be made to notify.
    const proto::FolderRule r = rule == s.folders.end() ? proto::FolderRule::Default : rule->second;
    if (r == proto::FolderRule::Muted) return std::unexpected(NotificationOutcome::FolderMuted);
    if (r == proto::FolderRule::Default && !notifies_by_default(m.folder_kind))
      return std::unexpected(NotificationOutcome::FolderMuted);
    if (in_quiet_hours(s, minute)) return std::unexpected(NotificationOutcome::QuietHours);
  }
  NotificationContent c;
  c.title = std::string(kProduct);
  c.message_id = m.id;
  c.previews = s.show_previews;
  if (s.show_previews) {
    const std::string sender = clean_notification_text(m.sender_name, 64);
    std::string subject = clean_notification_text(m.subject, 120);
    // Checked after cleaning, so a subject made up of white space also gets the placeholder.
    if (subject.empty()) subject = "(no subject)";
    c.body = sender.empty() ? subject : sender + ": " + subject;
  } else {
    c.body = "New message";
  }
  return c;
}

std::string message_id_text(const MessageIdBytes& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : id) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

// Inverse of message_id_text: exactly 32 hex digits, two for each byte, or nullopt. The pair "a7"
// becomes 10 * 16 + 7 = 167.
std::optional<MessageIdBytes> parse_message_id(std::string_view text) {
  // The length check keeps the index 2 * i + 1, at most 31, inside the text.
  if (text.size() != 32) return std::nullopt;
  MessageIdBytes id{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = proto::hex_digit_value(text[2 * i]),
              lo = proto::hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return id;
}

// Gives 0 to 1439, the scale that quiet hours are compared on. If the local time cannot be worked
// out, the result is 0, the same as midnight.
std::uint16_t local_minute_of_day() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) return 0;
  return static_cast<std::uint16_t>(local.tm_hour * 60 + local.tm_min);
}

Notifier::Notifier(std::shared_ptr<WindowFlags> flags)
    : flags_(std::move(flags)), settings_(default_notify_settings()) {}

proto::NotifyPrefs Notifier::settings() const {
  std::shared_lock lk(m_);
  return settings_;
}

std::expected<void, ipc::SettingsFailure> Notifier::replace(const proto::NotifyPrefs& s) {
  // Checked before the lock is taken; rejected settings leave the previous ones in force.
  if (auto ok = ipc::check_notify_settings(s); !ok) return std::unexpected(ok.error());
  std::unique_lock lk(m_);
  settings_ = s;
  return {};
}

// Returns true on failure, including when no show callback is set. The id goes along as
// "messageId", the field on_notification_action reads back after a tap.
bool Notifier::show_message_notification(const NotificationContent& content) {
  if (!show) return true;
  ShownNotification n{
      content.title, content.body,
      std::pair<std::string, std::string>("messageId", message_id_text(content.message_id))};
  return !show(n).has_value();
}

// Text that is not an id, an absent mail source and a message that cannot be found all end as
// NotStored.
NotificationOutcome Notifier::decide_and_show(std::string_view id_text) {
  auto id = parse_message_id(id_text);
  if (!id || !mail_source) return NotificationOutcome::NotStored;
  auto summary = mail_source(*id);
  if (!summary) return NotificationOutcome::NotStored;
  const std::uint16_t minute = local_minute ? local_minute() : local_minute_of_day();
  const bool focused = flags_->app_focused();
  std::expected<NotificationContent, NotificationOutcome> decided;
  {
    // The lock covers the decision only. Loading the mail and showing the notification run outside
    // it, so a slow callback does not hold up replace.
    std::shared_lock lk(m_);
    decided = decide_notification(settings_, *summary, minute, focused);
  }
  if (!decided) return decided.error();
  return show_message_notification(*decided) ? NotificationOutcome::NotifierFailed
                                             : NotificationOutcome::Shown;
}

std::expected<void, ipc::SettingsFailure> replace_notify_settings(Notifier& notifier,
                                                                  const proto::NotifyPrefs& s) {
  return notifier.replace(s);
}

void apply_stored_notify_settings(ShellApp& app, const proto::NotifyPrefs& s) {
  Notifier* n = notifier_of(app);
  if (n == nullptr) return;
  // Invalid stored settings are logged and dropped, so the notifier keeps what it had.
  if (!n->replace(s))
    VANTREL_EVENT(rt::log::Level::Warn, kNotifyTarget, "stored_notify_settings_invalid");
}

// Hands over the id and returns; run_notifications does the mail lookup and the showing. The
// result of the send is ignored, so an arrival nobody receives is simply lost.
void notify_message_arrived(ShellApp& app, const MessageIdBytes& id) {
  Vantrel* v = app.states().find<Vantrel>();
  if (v == nullptr || !v->arrivals) return;
  (void)v->arrivals->send(message_id_text(id));
}

void notify_contact_request(ShellApp& app, std::string_view name) {
  notify_request(app, name, false);
}
void notify_outdated_request(ShellApp& app, std::string_view name) {
  notify_request(app, name, true);
}

// Blocks its thread until the channel ends or the runtime stops, so it needs a thread of its own.
// app and vantrel must outlive the call.
void run_notifications(ShellApp& app, Vantrel& vantrel) {
  auto handle = vantrel.runtime;
  if (!handle || !vantrel.arrivals_receiver || !vantrel.notifier) return;
  // Moving the receiver out and clearing the field makes a later call return at once instead of
  // starting a second loop.
  rt::BroadcastReceiver<std::string> receiver = std::move(*vantrel.arrivals_receiver);
  vantrel.arrivals_receiver.reset();
  for (;;) {
    std::expected<std::string, rt::BroadcastRecvError> next;
    try {
      next = rt::block_on(*handle, receiver.recv());
    } catch (...) {
      return;  // the runtime stopped
    }
    if (!next) {
      // Falling behind loses some arrivals but leaves the channel usable; any other error ends the
      // loop.
      if (next.error().kind == rt::BroadcastRecvError::Lagged) continue;
      return;
    }
    const NotificationOutcome outcome = vantrel.notifier->decide_and_show(*next);
    VANTREL_EVENT(rt::log::Level::Info, kNotifyTarget, "message_arrived",
                  rt::log::Field("notification", notification_outcome_name(outcome)));
    // Runs whatever the outcome was, since a muted message can still change the counts in the
    // tray.
    refresh_tray_status(app);
  }
}

void on_notification_action(host::HostApp& app, std::string_view action,
                            std::string_view extra_json) {
  if (action != "tap") return;
  auto value = ipc::parse_payload(extra_json);
  if (!value || value->root().type() != ipc::JsonType::Object) return;
  const ipc::JsonRef item = value->root().find("messageId");
  if (!item.valid() || item.type() != ipc::JsonType::String) return;
  const std::string_view text = item.as_string();
  // The payload comes from outside the program, so nothing is stored or emitted until the id has
  // parsed.
  if (!parse_message_id(text)) return;
  std::string id(text);
  // Brings the id to the lower-case form that message_id_text writes, so that both compare equal
  // as text.
  for (char& ch : id)
    if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
  Vantrel* v = app.states().find<Vantrel>();
  if (v == nullptr) return;
  {
    // Stored before the window is raised and the event sent: a page that is not yet listening
    // misses the event but can still fetch the id through notification_pending_open.
    std::lock_guard lk(v->pending_open_m);
    v->pending_open = id;
  }
  if (host::Window* w = app.host().find("main")) {
    w->show();
    w->unminimize();
    w->focus();
    v->window_flags->set_shown(true);
  }
  std::string payload;
  ipc::append_json_string(payload, id);
  app.emit_to_all("open_message", std::move(payload));
  VANTREL_EVENT(rt::log::Level::Info, kNotifyTarget, "notification_clicked");
}

std::optional<std::string> notification_pending_open_body(ShellApp& app) {
  Vantrel* v = app.states().find<Vantrel>();
  if (v == nullptr) return std::nullopt;
  std::lock_guard lk(v->pending_open_m);
  // Takes the id out under the lock, so a second call gets nothing and one tap opens the message
  // once.
  return std::exchange(v->pending_open, std::nullopt);
}

void add_notification_commands(CommandRegistry& registry) {
  registry.add("set_notify_settings",
               inline_rows::set_notify_settings<Vantrel>(
                   [](App& a, Vantrel& v,
                      const proto::NotifyPrefs& s) -> std::expected<void, ipc::SettingsFailure> {
                     if (!v.notifier) return {};
                     if (auto r = v.notifier->replace(s); !r) return std::unexpected(r.error());
                     ShellApp* shell = shell_app(a);
                     if (shell != nullptr && v.save_notify_settings) {
                       // The new settings are already in force at this point. A failed save is
                       // logged and the command still succeeds, so the change then lasts only as
                       // long as this notifier.
                       if (auto saved = v.save_notify_settings(*shell, s); !saved)
                         VANTREL_EVENT(rt::log::Level::Warn, kNotifyTarget,
                                       "notify_settings_not_saved",
                                       rt::log::Field("code", saved.error()));
                     }
                     return {};
                   }));
  registry.add("notify_settings", glue_command(state<Vantrel>("vantrel"), [](Vantrel& v) {
                 return v.notifier ? v.notifier->settings() : default_notify_settings();
               }));
  registry.add("notification_pending_open", glue_command(app(), [](App& a) {
                 ShellApp* shell = shell_app(a);
                 return shell ? notification_pending_open_body(*shell) : std::nullopt;
               }));
}

}  // namespace vantrel::shell
