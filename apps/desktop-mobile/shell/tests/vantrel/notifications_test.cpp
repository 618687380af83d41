/*
 * Checks which messages are announced, with what words, and what a tap on an announcement does.
 * The decision and text functions are pure and are called directly with settings, a message and a
 * minute. `Notifier` joins them to the outside through its `mail_source` and `show` callbacks,
 * which one case replaces to follow an id from lookup to the shown text. Cases that need the whole
 * program run a `StartupWorld` in `in_child` and replace callbacks on the `Vantrel` state after
 * `run`.
 */
#include <gtest/gtest.h>

#include "../startup/startup_world.hpp"
#include "vantrel/ipc/settings/notify.hpp"
#include "vantrel/shell/vantrel/notifications.hpp"

namespace vantrel::shell {
namespace {

// The baseline is a message that default settings announce at minute 600 without focus, so a case
// that changes one thing shows the effect of that thing.
MessageSummary inbox_message() {
  MessageSummary m;
  m.sender_key = "alice-key";
  m.sender_name = "Alice";
  m.subject = "Lunch";
  m.folder_kind = 0;
  m.id[0] = 0xAB;
  return m;
}

// Folds both results into one string, "shown" or the name of the refusal, so that a table row
// needs a single expected value.
std::string decided(const proto::NotifyPrefs& s, const MessageSummary& m, std::uint16_t minute,
                    bool focused = false) {
  auto r = decide_notification(s, m, minute, focused);
  return r ? "shown" : std::string(notification_outcome_name(r.error()));
}

TEST(Notifications, DecisionTable) {
  const proto::NotifyPrefs base = default_notify_settings();
  // Changes a copy of the defaults, so no row can affect another.
  auto with = [&](auto change) {
    proto::NotifyPrefs s = base;
    change(s);
    return s;
  };
  MessageSummary trash = inbox_message();
  // Kind 5 is matched by the "trash" rule. Without a rule this folder is muted, and a `Notify`
  // rule lifts that.
  trash.folder_kind = 5;
  MessageSummary read = inbox_message();
  read.read = true;
  MessageSummary sent = inbox_message();
  sent.received = false;
  // Minutes since midnight, 22:00 to 07:00. The start is later than the end, so the range wraps
  // over midnight: 1410 (23:30) and 419 (06:59) are inside, while 420 is already outside because
  // the end is exclusive.
  const auto quiet = [](proto::NotifyPrefs& s) { s.quiet_hours = proto::QuietHours{1320, 420}; };
  struct Case {
    const char* what;
    proto::NotifyPrefs settings;
    MessageSummary message;
    std::uint16_t minute;
    bool focused;
    std::string outcome;
  };
  // Where several reasons apply, the expected outcome also fixes their order. The last row is both
  // disabled and focused and must report "disabled", so the main switch is judged before the
  // focus.
  const std::vector<Case> cases = {
      {"trash without a rule", base, trash, 600, false, "folder_muted"},
      {"trash with notify",
       with([](proto::NotifyPrefs& s) { s.folders["trash"] = proto::FolderRule::Notify; }), trash,
       600, false, "shown"},
      {"vip in a muted folder", with([](proto::NotifyPrefs& s) {
         s.folders["inbox"] = proto::FolderRule::Muted;
         // A VIP sender outranks the muted folder, so the contact rule has to be weighed before
         // the folder rule can refuse.
         s.contacts["alice-key"] = proto::ContactRule::Vip;
       }),
       inbox_message(), 600, false, "shown"},
      {"muted sender",
       with([](proto::NotifyPrefs& s) { s.contacts["alice-key"] = proto::ContactRule::Muted; }),
       inbox_message(), 600, false, "contact_muted"},
      {"quiet at 1410", with(quiet), inbox_message(), 1410, false, "quiet_hours"},
      {"quiet at 419", with(quiet), inbox_message(), 419, false, "quiet_hours"},
      {"quiet ends at 420", with(quiet), inbox_message(), 420, false, "shown"},
      {"vip breaks quiet hours", with([&](proto::NotifyPrefs& s) {
         quiet(s);
         s.contacts["alice-key"] = proto::ContactRule::Vip;
       }),
       inbox_message(), 1410, false, "shown"},
      {"vip held by quiet hours", with([&](proto::NotifyPrefs& s) {
         quiet(s);
         // The row above leaves this field alone and is shown, so breaking quiet hours is the
         // default and has to be turned off here.
         s.vip_breaks_quiet_hours = false;
         s.contacts["alice-key"] = proto::ContactRule::Vip;
       }),
       inbox_message(), 1410, false, "quiet_hours"},
      {"start equals end", with([](proto::NotifyPrefs& s) {
         // Equal ends make an empty range, not a whole day: minute 600 is the start itself and is
         // still not quiet.
         s.quiet_hours = proto::QuietHours{600, 600};
       }),
       inbox_message(), 600, false, "shown"},
      {"focused", base, inbox_message(), 600, true, "app_focused"},
      {"read", base, read, 600, false, "not_new"},
      {"sent", base, sent, 600, false, "not_new"},
      {"disabled", with([](proto::NotifyPrefs& s) { s.enabled = false; }), inbox_message(), 600,
       true, "disabled"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decided(c.settings, c.message, c.minute, c.focused), c.outcome) << c.what;
}

TEST(Notifications, ValidationUsesTheSettingsRules) {
  Notifier n(std::make_shared<WindowFlags>());
  proto::NotifyPrefs late = default_notify_settings();
  // The last valid minute is 1439 (23:59), so 1440 is the first one refused.
  late.quiet_hours = proto::QuietHours{1440, 0};
  EXPECT_EQ(n.replace(late).error().message, "quiet hours must be between 00:00 and 23:59");
  proto::NotifyPrefs many = default_notify_settings();
  // Too many rules and an invalid key share one message, so the text alone does not tell which of
  // the two was hit.
  for (int i = 0; i < 10001; ++i) many.contacts["c" + std::to_string(i)] = proto::ContactRule::Vip;
  EXPECT_EQ(n.replace(many).error().message,
            "too many notification rules, or an invalid contact or folder");
  proto::NotifyPrefs empty_key = default_notify_settings();
  empty_key.folders[""] = proto::FolderRule::Muted;
  EXPECT_EQ(n.replace(empty_key).error().message,
            "too many notification rules, or an invalid contact or folder");
  // After three refusals the defaults are still in force, so `replace` must check everything
  // before it stores anything.
  EXPECT_EQ(n.settings(), default_notify_settings());
}

TEST(Notifications, Texts) {
  proto::NotifyPrefs s = default_notify_settings();
  s.show_previews = true;
  MessageSummary m = inbox_message();
  m.subject = "";
  EXPECT_EQ(decide_notification(s, m, 600, false)->body, "Alice: (no subject)");
  m.subject = "Hi";
  // A name made only of white space cleans to nothing, and the "name: " prefix goes with it.
  m.sender_name = " \t\n ";
  EXPECT_EQ(decide_notification(s, m, 600, false)->body, "Hi");
  // With previews off, neither sender nor subject may appear in the body.
  s.show_previews = false;
  EXPECT_EQ(decide_notification(s, m, 600, false)->body, "New message");

  const std::string seventy(70, 'x');
  // The limit does not count the ellipsis: 70 characters become 64 plus the mark, which is three
  // bytes in UTF-8. A text of exactly 64 stays whole.
  EXPECT_EQ(clean_notification_text(seventy, 64), std::string(64, 'x') + "\xE2\x80\xA6");
  EXPECT_EQ(clean_notification_text(std::string(64, 'y'), 64), std::string(64, 'y'));
  // U+200E is removed, and the spaces on either side of it then merge into one. In the next line
  // U+200F has no spaces around it, so the words join.
  EXPECT_EQ(clean_notification_text("Hello \xE2\x80\x8E World", 64), "Hello World");
  EXPECT_EQ(clean_notification_text("Hello\xE2\x80\x8FWorld", 64), "HelloWorld");
  // U+3000 and U+00A0 count as white space and merge with the plain space into one; the control
  // character is dropped and both ends are trimmed.
  EXPECT_EQ(clean_notification_text("  a\xE3\x80\x80\xC2\xA0 b\x07 ", 64), "a b");
}

TEST(Notifications, AnActivationOpensTheMessageOnce) {
  testing::in_child([&] {
    testing::StartupWorld w;
    w.fill_services();
    // Started hidden, so a main window that is shown later can only be due to the tap.
    ASSERT_TRUE(w.run({"vantrel", "--hidden"}));
    const std::string upper = R"({"messageId":"00112233445566778899AABBCCDDEEFF"})";
    // Three actions that must be ignored: an id that does not parse, an id that is a number, and a
    // valid id under an action other than "tap".
    on_notification_action(*w.app, "tap", R"({"messageId":"not-an-id"})");
    on_notification_action(*w.app, "tap", R"({"messageId":7})");
    on_notification_action(*w.app, "press", upper);
    EXPECT_EQ(notification_pending_open_body(*w.app), std::nullopt);
    EXPECT_FALSE(w.main_shown());

    on_notification_action(*w.app, "tap", upper);
    EXPECT_TRUE(w.main_shown());
    EXPECT_EQ(w.log->named("notification_clicked").size(), 1u);
    w.host->run_pending();
    // The id comes back in lower case although the tap carried capitals. Reading it also clears
    // it, so the second read finds nothing and the message is not opened twice.
    EXPECT_EQ(notification_pending_open_body(*w.app), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(notification_pending_open_body(*w.app), std::nullopt);
  });
}

TEST(Notifications, AnArrivalIsDecidedAndShownWithItsId) {
  testing::in_child([&] {
    testing::StartupWorld w;
    w.fill_services();
    ASSERT_TRUE(w.run());
    auto& v = w.parts.states->get<Vantrel>();
    std::vector<ShownNotification> shown;
    // Knows only ids that begin with 0xAB; for others it answers as if no such message were
    // stored.
    v.notifier->mail_source = [](const MessageIdBytes& id) -> std::optional<MessageSummary> {
      if (id[0] != 0xAB) return std::nullopt;
      MessageSummary m = inbox_message();
      m.id = id;
      return m;
    };
    v.notifier->show = [&](const ShownNotification& n) -> std::expected<void, std::string> {
      shown.push_back(n);
      return {};
    };
    MessageIdBytes id{};
    id[0] = 0xAB;
    EXPECT_EQ(v.notifier->decide_and_show(message_id_text(id)), NotificationOutcome::Shown);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Quenvale");
    // The id travels with the notification as 32 hex digits, here "ab" followed by fifteen zero
    // bytes, which is the form a tap hands back.
    EXPECT_EQ(shown[0].extra->second, "ab000000000000000000000000000000");
    EXPECT_EQ(v.notifier->decide_and_show("zz"), NotificationOutcome::NotStored);
    // Unlike "zz" this is a well-formed id, but the source does not know it. Both end in the same
    // outcome.
    EXPECT_EQ(v.notifier->decide_and_show(std::string(32, '0')), NotificationOutcome::NotStored);
    v.notifier->show = [](const ShownNotification&) -> std::expected<void, std::string> {
      return std::unexpected(std::string("no daemon"));
    };
    EXPECT_EQ(v.notifier->decide_and_show(message_id_text(id)),
              NotificationOutcome::NotifierFailed);
  });
}

TEST(Notifications, SettingsCommands) {
  testing::in_child([&] {
    testing::StartupWorld w;
    w.fill_services();
    ASSERT_TRUE(w.run());
    auto& v = w.parts.states->get<Vantrel>();
    std::optional<proto::NotifyPrefs> saved;
    v.save_notify_settings = [&](ShellApp&,
                                 const proto::NotifyPrefs& s) -> std::expected<void, std::string> {
      // Keeps what it was given and then fails, so the case can show both that saving was tried
      // and what a failed save does.
      saved = s;
      return std::unexpected(std::string("store_failed"));
    };
    auto invoke = [&](std::string command, std::string body) {
      testing::Answers answers;
      // The reply must be there when the handler returns; any count but one yields "none".
      Invocation inv = testing::json_invocation(answers, command, std::move(body), w.parts.states);
      inv.set_app(w.app);
      EXPECT_TRUE(w.parts.commands->ipc_invoke_handler(std::move(inv)));
      auto got = answers.take();
      return got.size() == 1 ? testing::reply_text(got[0].reply) : "none";
    };
    // The failed save is logged but not reported to the caller, and the new settings apply in
    // memory all the same.
    EXPECT_EQ(invoke("set_notify_settings", R"({"settings":{"enabled":false}})"), "ok:null");
    EXPECT_TRUE(saved && !saved->enabled);
    EXPECT_EQ(w.log->named("notify_settings_not_saved").size(), 1u);
    EXPECT_FALSE(v.notifier->settings().enabled);
    EXPECT_EQ(
        invoke("set_notify_settings", R"({"settings":{"quietHours":{"start":1440,"end":0}}})"),
        R"(err:{"code":"invalid_settings","message":"quiet hours must be between 00:00 and 23:59"})");
    // The first 15 characters end with the "f" of false. The refused quiet hours therefore left
    // the earlier settings in place and did not bring back the default, which is enabled.
    EXPECT_EQ(invoke("notify_settings", "{}").substr(0, 15), R"(ok:{"enabled":f)");
  });
}

}  // namespace
}  // namespace vantrel::shell
