/*
 * Checks the choices that decide what happens when the main window closes or the mailbox locks,
 * and the status text shown on the tray. Most cases build a `StartupWorld` inside `in_child`, fill
 * its services, replace some of its parts and then call `run`, after which they read state back
 * through `w.parts.states`. A part that startup itself must use, such as the app, a tray error or
 * the mailbox store, has to be in place before `run`. Commands go through the registered invoke
 * handler and are compared as reply text, while the pure functions are called directly.
 */
#include <gtest/gtest.h>

#include "../startup/startup_world.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/shell/mail/mail_source.hpp"
#include "vantrel/shell/prefs/app_prefs.hpp"
#include "vantrel/shell/startup/program_services.hpp"
#include "vantrel/shell/vantrel/background.hpp"
#include "vantrel/shell/vantrel/notifications.hpp"

namespace vantrel::shell {
namespace {

using testing::StartupWorld;

// An application whose start at login is recorded.
struct Autostart {
  bool registered = false;
  int switches = 0;
  std::optional<std::string> error;
};

// Both callbacks hold `a` by reference, so it must outlive every call made through the returned
// app.
std::shared_ptr<host::HostApp> app_with(StartupWorld& w, Autostart& a) {
  host::HostAppSettings s;
  s.version = "0.1.877";
  s.identifier = "dev.vantrel.desktop.trial";
  s.states = w.parts.states;
  s.autostart_enabled = [&a]() -> std::expected<bool, std::string> { return a.registered; };
  s.set_autostart = [&a](bool on) -> std::expected<void, std::string> {
    // Counted ahead of the error check, so a refused switch counts too, while `registered` keeps
    // its old value.
    ++a.switches;
    if (a.error) return std::unexpected(*a.error);
    a.registered = on;
    return {};
  };
  return std::make_shared<host::HostApp>(*w.host, s);
}

// Returns the text of the single reply. Any other number of replies becomes text such as
// "answers:0", which fails the caller's comparison and shows the count. The replies are taken as
// soon as the handler returns, so the command must have answered by then.
std::string invoke_mode(StartupWorld& w, const std::shared_ptr<host::HostApp>& app,
                        std::string command, std::string body = "{}") {
  testing::Answers answers;
  // `command` is not moved, because the failure text below still prints it.
  Invocation inv = testing::json_invocation(answers, command, std::move(body), w.parts.states);
  inv.set_app(app);
  EXPECT_TRUE(w.parts.commands->ipc_invoke_handler(std::move(inv))) << command;
  auto got = answers.take();
  if (got.size() != 1) return "answers:" + std::to_string(got.size());
  return testing::reply_text(got[0].reply);
}

TEST(BackgroundMode, SetModeAppliesEachChoiceInOrder) {
  testing::in_child([&] {
    StartupWorld w;
    w.fill_services();
    Autostart a;
    // Starts as registered so that the first command can be seen to switch it off.
    a.registered = true;
    w.app = app_with(w, a);
    ASSERT_TRUE(w.run());
    auto& v = w.parts.states->get<Vantrel>();
    // Held across the commands: the later checks need each command to change this same object, not
    // to put a new one in its place.
    auto slot = w.parts.states->get<Slot>().slot();

    // The body names `closeToTray` alone. Start at login goes from on to off, so a choice left out
    // takes a fixed value instead of keeping its current one; for `deliverWhileLocked` that value
    // is true.
    EXPECT_EQ(invoke_mode(w, w.app, "set_vantrel_mode", R"({"mode":{"closeToTray":false}})"),
              "ok:null");
    EXPECT_FALSE(v.close_to_tray.load());
    EXPECT_TRUE(slot->deliver_while_locked.load());
    EXPECT_FALSE(a.registered);
    EXPECT_EQ(invoke_mode(w, w.app, "vantrel_mode"),
              R"(ok:{"closeToTray":false,"startAtLogin":false,"deliverWhileLocked":true})");

    // The same start at login as registered still reaches the platform.
    const int before = a.switches;
    EXPECT_EQ(invoke_mode(w, w.app, "set_vantrel_mode", R"({"mode":{"closeToTray":false}})"),
              "ok:null");
    EXPECT_EQ(a.switches, before + 1);

    // A failed switch answers its error with the other choices already applied.
    a.error = "no autostart folder";
    // The platform's own text, "no autostart folder", does not appear in the reply, which carries
    // a fixed code and message. The failure is also logged once.
    EXPECT_EQ(
        invoke_mode(
            w, w.app, "set_vantrel_mode",
            R"({"mode":{"closeToTray":true,"startAtLogin":true,"deliverWhileLocked":false}})"),
        R"(err:{"code":"autostart_failed","message":"Start at login could not be changed."})");
    EXPECT_TRUE(v.close_to_tray.load());
    EXPECT_FALSE(slot->deliver_while_locked.load());
    ASSERT_EQ(w.log->named("autostart_failed").size(), 1u);
  });
}

TEST(BackgroundMode, BothChoicesOffSurviveARestart) {
  testing::in_child([&] {
    testing::ScratchDir home;
    const std::string data = (home.path() / "data").string();
    testing::EnvVar h("HOME", home.path().c_str()), x("XDG_DATA_HOME", data.c_str());
    {
      // The enclosing block ends this world before the second one starts, so the choices have to
      // come back from the shared data folder.
      StartupWorld first;
      // Set after the world is constructed and before `run`, so that startup sees the shared
      // folder whatever the constructor did to the environment.
      testing::EnvVar h2("XDG_DATA_HOME", data.c_str());
      first.fill_services();
      Autostart a;
      first.app = app_with(first, a);
      ASSERT_TRUE(first.run());
      EXPECT_EQ(invoke_mode(first, first.app, "set_vantrel_mode",
                            R"({"mode":{"closeToTray":false,"deliverWhileLocked":false}})"),
                "ok:null");
    }
    StartupWorld second;
    testing::EnvVar h3("XDG_DATA_HOME", data.c_str());
    second.fill_services();
    ASSERT_TRUE(second.run());
    EXPECT_FALSE(second.parts.states->get<Vantrel>().close_to_tray.load());
    EXPECT_FALSE(second.parts.states->get<Slot>().slot()->deliver_while_locked.load());
    // Without a stored choice both are on, as before.
    StartupWorld fresh;
    // This world is not pointed at the shared folder after its construction, unlike the two above,
    // and must therefore find no stored choice.
    fresh.fill_services();
    ASSERT_TRUE(fresh.run());
    EXPECT_TRUE(fresh.parts.states->get<Vantrel>().close_to_tray.load());
    EXPECT_TRUE(fresh.parts.states->get<Slot>().slot()->deliver_while_locked.load());
  });
}

// The flag is needed but is not enough: with it on, 0 and 1 pass and 2 does not; with it off, 0
// and 1 fail as well.
TEST(BackgroundMode, LockKeepsReachable) {
  EXPECT_TRUE(lock_keeps_reachable(0, true));
  EXPECT_TRUE(lock_keeps_reachable(1, true));
  EXPECT_FALSE(lock_keeps_reachable(2, true));
  EXPECT_FALSE(lock_keeps_reachable(0, false));
  EXPECT_FALSE(lock_keeps_reachable(1, false));
}

TEST(BackgroundMode, ClosingMainHidesItOnlyWithATray) {
  testing::in_child([&] {
    for (bool tray : {false, true}) {
      SCOPED_TRACE(tray ? "tray" : "no tray");
      StartupWorld w;
      w.fill_services();
      // Has to be set before `run`, which is where the tray would be made.
      if (!tray) w.tray_error = "no watcher";
      ASSERT_TRUE(w.run());
      auto* main = w.host->fake("main");
      main->raise(host::WindowEvent::FocusGained);
      auto& flags = *w.parts.states->get<Vantrel>().window_flags;
      EXPECT_TRUE(flags.app_focused());
      main->raise(host::WindowEvent::FocusLost);
      // Losing the focus is not the same as being hidden: `shown` stays true until the window
      // really goes away.
      EXPECT_TRUE(flags.shown());
      EXPECT_FALSE(flags.focused());
      main->close();
      // With a tray the close is turned into a hide, logged once, and the window lives on. Without
      // one nothing could bring it back, so it is destroyed and nothing is logged.
      EXPECT_EQ(main->destroyed(), !tray);
      EXPECT_EQ(w.log->named("hidden_to_tray").size(), tray ? 1u : 0u);
      if (tray) {
        EXPECT_FALSE(main->is_visible());
        EXPECT_FALSE(flags.shown());
      }
    }
  });
}

TEST(TrayStatus, StatusLineAndTooltipByteForByte) {
  const StatusCounts online{3, 1, TrayStatus::Online};
  // The bytes C2 B7 are a middle dot and E2 80 94 an em dash in UTF-8. The space after each escape
  // also ends it, as a hex escape would otherwise swallow a following digit such as the 3.
  EXPECT_EQ(status_line(online), "Online \xC2\xB7 3 unread \xC2\xB7 1 waiting to send");
  EXPECT_EQ(tray_tooltip(online),
            "Quenvale \xE2\x80\x94 Online \xC2\xB7 3 unread \xC2\xB7 1 waiting to send");
  EXPECT_EQ(status_line({}), "Connecting");
  EXPECT_EQ(tray_tooltip({}), "Quenvale \xE2\x80\x94 Connecting");
  // A count of zero drops its whole part, separator included: 0 unread and 2 waiting leave only
  // the waiting part.
  EXPECT_EQ(status_line({0, 2, TrayStatus::Offline}), "Offline \xC2\xB7 2 waiting to send");
}

TEST(TrayStatus, RefreshPutsTheMailboxCountsOnTheTray) {
  testing::in_child([&] {
    StartupWorld w;
    w.fill_services();
    ASSERT_TRUE(w.run());
    auto& v = w.parts.states->get<Vantrel>();
    // The pair is unread first, then waiting to send, so {3, 1} must give "3 unread" and "1
    // waiting to send".
    v.mail_counts = [] { return std::optional(std::pair<std::uint32_t, std::uint32_t>{3, 1}); };
    {
      // `connection_m` guards `connection`. The block releases it before the refresh, which needs
      // the same field.
      std::lock_guard lk(v.connection_m);
      v.connection = TrayStatus::Online;
    }
    refresh_tray_status(*w.app);
    EXPECT_EQ(w.status_text, "Online \xC2\xB7 3 unread \xC2\xB7 1 waiting to send");
    EXPECT_EQ(w.tooltip, "Quenvale \xE2\x80\x94 " + w.status_text);
  });
}

// A mailbox of our own behind the `Mail` state's empty store.
class OwnMailbox final : public MailSource {
 public:
  explicit OwnMailbox(mail::Mailbox mailbox) { state_.mailbox = std::move(mailbox); }
  // The reader runs with the mutex held, so it must not call `read` on the same source again:
  // `std::mutex` is not recursive.
  std::expected<void, mail::DeliveryError> read(const MailReader& reader) override {
    std::lock_guard lock(mutex_);
    MailRead r{state_, nullptr, 0};
    reader(r);
    return {};
  }

 private:
  std::mutex mutex_;
  mail::MailState state_;
};

// Items differ by `n`, which goes into the last id byte and the date, so each item in one mailbox
// needs its own `n`. For 4 the date is 1,700,000,004.
proto::MailItem tray_item(std::uint8_t n, std::uint32_t folder, bool read) {
  proto::MailItem it;
  it.id[0] = 0xB0;
  it.id[15] = n;
  it.message_id = it.id;
  it.date = 1'700'000'000u + n;
  it.folder = proto::FolderRef::of(folder);
  it.origin = proto::MailOrigin::Received;
  it.read = read;
  it.sender = "peer.example";
  return it;
}

TEST(TrayStatus, TheCountsComeFromTheMailboxAtSetUpAndAfterEachSessionEvent) {
  testing::in_child([&] {
    StartupWorld w;
    w.fill_services();
    using proto::FolderRef;
    // Two unread and one read in the inbox, one waiting in the outbox; unread mail elsewhere
    // is not counted.
    std::vector<proto::MailItem> items = {
        tray_item(1, FolderRef::kInbox, false), tray_item(2, FolderRef::kInbox, false),
        tray_item(3, FolderRef::kInbox, true),  tray_item(4, FolderRef::kOutbox, true),
        tray_item(5, FolderRef::kTrash, false), tray_item(6, FolderRef::kArchive, false)};
    // Put in place before `run`, because the status is checked right after it with no refresh in
    // between.
    w.parts.states->get<Mail>().empty = std::make_shared<OwnMailbox>(mail::new_mailbox({}, items));
    ASSERT_TRUE(w.run());
    EXPECT_EQ(w.status_text, "Connecting \xC2\xB7 2 unread \xC2\xB7 1 waiting to send");
    EXPECT_EQ(w.tooltip, "Quenvale \xE2\x80\x94 " + w.status_text);

    // A session event passes on to the windows and then refreshes the tray from the mailbox.
    items[0].read = true;
    // Together the two changes take unread from 2 to 1 and waiting from 1 to 0, so the waiting
    // part must vanish from the text.
    items[3].folder = FolderRef::of(FolderRef::kSent);
    w.parts.states->get<Mail>().empty = std::make_shared<OwnMailbox>(mail::new_mailbox({}, items));
    std::vector<std::string> told;
    EventSink sink = tray_following_sink(*w.app, [&](std::string_view event, std::string) {
      told.emplace_back(event);
      // Proves the order: while the windows are being told, the tray must not show the new counts
      // yet.
      EXPECT_NE(w.status_text, "Connecting \xC2\xB7 1 unread");
    });
    // A presence change tells the windows only.
    sink("contact_presence_changed", "{}");
    // The store already holds the changed mailbox here, so the old text shows that this event
    // caused no refresh.
    EXPECT_EQ(w.status_text, "Connecting \xC2\xB7 2 unread \xC2\xB7 1 waiting to send");
    sink("mail_changed", R"({"reason":"received"})");
    EXPECT_EQ(told, (std::vector<std::string>{"contact_presence_changed", "mail_changed"}));
    EXPECT_EQ(w.status_text, "Connecting \xC2\xB7 1 unread");
  });
}

}  // namespace
}  // namespace vantrel::shell
