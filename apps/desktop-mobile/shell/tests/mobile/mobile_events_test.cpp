// The mobile event task: the share's text and files made into a draft, the reply and subject
// routines, and the events that wait for a session while none runs and are replayed when one is
// installed, over one running session reached through the test's own cell.

#include "vantrel/shell/mobile/mobile_events.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../support/running_session.hpp"
#include "shell/shell_fixture.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/compose/compose.hpp"
#include "vantrel/shell/mail/mail_source.hpp"
#include "vantrel/shell/mobile/mobile.hpp"
#include "vantrel/shell/session/events.hpp"
#include "vantrel/shell/startup/program.hpp"
#include "vantrel/shell/vantrel/mail_summary.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/session_contacts.hpp"

namespace vantrel::shell {
namespace {

namespace fs = std::filesystem;
using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(MobileEventRoutines, SharedTextAndSubjects) {
  const struct {
    std::optional<std::string> text;
    std::string html;
  } bodies[] = {
      {"a\n\n \nb<c", "<p>a</p><p>b&lt;c</p>"},
      {std::nullopt, ""},
      {"  indented \r\n\"q\" & <t>\x01", "<p>  indented</p><p>&quot;q&quot; &amp; &lt;t&gt;</p>"},
      {"\t\n\r\n", ""},
  };
  for (const auto& c : bodies) {
    SCOPED_TRACE(c.html);
    const auto in = share_draft_input(c.text, std::nullopt);
    EXPECT_EQ(in.html, c.html);
    EXPECT_TRUE(in.to.empty());
    EXPECT_EQ(in.subject, "");
    EXPECT_EQ(in.in_reply_to, std::nullopt);
  }
  const struct {
    std::string in;
    std::string out;
  } subjects[] = {
      {"  Trip\x07 photos\xc2\x85  ", "Trip photos"},
      {std::string(1000, 'x'), std::string(998, 'x')},
      {std::string(997, ' ') + "\xc3\xa9xyz", "\xc3\xa9"},  // 998 characters kept, then trimmed
      {"\t\n", ""},
  };
  for (const auto& c : subjects) EXPECT_EQ(draft_subject(c.in), c.out) << c.in.substr(0, 20);
  EXPECT_EQ(share_draft_input(std::nullopt, std::string(" Notes\n")).subject, "Notes");
}

TEST(MobileEventRoutines, SharedFilesAreTakenOnlyFromTheShareFolder) {
  testing::ScratchDir scratch;
  const fs::path dir = scratch.path() / "shared";
  fs::create_directories(dir / "inner");
  testing::write_file(scratch.path() / "outside.txt", "mine");
  testing::write_file(dir / "inner" / "nested.txt", "nested");
  fs::create_symlink(scratch.path() / "outside.txt", dir / "link.txt");
  testing::write_file(dir / "large.bin", "");
  fs::resize_file(dir / "large.bin", kSharedFileMaxBytes + 1);
  std::vector<mobile_event::SharedFile> entries = {
      {scratch.path() / "outside.txt", "outside.txt", "text/plain"},
      {dir / "inner" / "nested.txt", "nested.txt", ""},
      {dir / "link.txt", "link.txt", ""},
      {dir / "large.bin", "large.bin", ""},
      {dir / "missing.txt", "missing.txt", ""},
  };
  for (int i = 0; i < 25; ++i) {
    const auto name = "f" + std::to_string(i) + ".txt";
    testing::write_file(dir / name, "file " + std::to_string(i));
    entries.push_back({dir / name, name, i == 0 ? "text/plain" : ""});
  }
  const auto taken = take_shared_files(entries, dir);
  // The first twenty entries: five that are not in the folder or too large, then f0 to f14.
  ASSERT_EQ(taken.size(), 15u);
  EXPECT_EQ(taken[0].name, "f0.txt");
  EXPECT_EQ(taken[0].mime, "text/plain");
  EXPECT_EQ(std::string(taken[0].content.begin(), taken[0].content.end()), "file 0");
  EXPECT_EQ(taken[14].name, "f14.txt");
  EXPECT_EQ(taken[14].mime, "application/octet-stream");
  // Entries elsewhere are left alone (the link's target included); everything taken, too large
  // or past the twentieth entry is gone from the folder.
  EXPECT_EQ(testing::file_text(scratch.path() / "outside.txt"), "mine");
  EXPECT_TRUE(fs::exists(dir / "inner" / "nested.txt"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
  EXPECT_FALSE(fs::exists(dir / "large.bin"));
  for (int i = 0; i < 25; ++i) EXPECT_FALSE(fs::exists(dir / ("f" + std::to_string(i) + ".txt")));

  EXPECT_FALSE(file_in_dir(dir, dir));
  EXPECT_FALSE(file_in_dir(dir / "absent", dir / "f0.txt"));
  EXPECT_FALSE(file_in_dir(dir, dir / "inner" / ".." / ".." / "outside.txt"));
}

// The events over a host whose session the test attaches or not.
class MobileEventJobs : public testing::RunningSessionSuite<MobileEventJobs> {
 protected:
  void SetUp() override {
    RunningSessionSuite::SetUp();
    if (HasFatalFailure()) return;
    ::setenv("XDG_DATA_HOME", scratch_.path().c_str(), 1);
    rt::log::replace(rt::log::Filter::level(rt::log::Level::Debug), {log_});
    states_->add(std::make_shared<Slot>(Slot{cell_}));
    states_->add(mobile_);
    states_->add(std::make_shared<Drafts>(Drafts{cell_}));
    states_->add(std::make_shared<Mail>(cell_));
    app_->identifier_text = "org.example.mobile-events";
  }
  void TearDown() override {
    RunningSessionSuite::TearDown();
    rt::log::uninstall();
  }
  void run(MobileEvent e) {
    rt::block_on(runtime_.handle(), mobile_event_task(*app_, std::move(e)));
  }
  std::size_t deferred() {
    std::lock_guard lock(mobile_->events_mutex);
    return mobile_->deferred.size();
  }
  std::size_t emitted(std::string_view event, std::string_view json) {
    std::size_t n = 0;
    for (const auto& e : app_->emitted()) n += e.event == event && e.json == json;
    return n;
  }
  std::vector<ipc::MobilePendingItem> pending() {
    std::lock_guard lock(mobile_->pending_mutex);
    return mobile_->pending;
  }

  testing::ScratchDir scratch_;
  std::shared_ptr<rt::log::CaptureLayer> log_ = std::make_shared<rt::log::CaptureLayer>();
  rt::Runtime runtime_{rt::workers(2)};
  std::shared_ptr<testing::FakeShellApp> app_ = std::make_shared<testing::FakeShellApp>();
  std::shared_ptr<StateRegistry> states_ = app_->registry();
  std::shared_ptr<Mobile> mobile_ = std::make_shared<Mobile>();
};

TEST_F(MobileEventJobs, EventsWithoutASessionWaitAndAreReplayedWhenOneIsInstalled) {
  const fs::path dir = scratch_.path() / "org.example.mobile-events" / "shared";
  fs::create_directories(dir);
  testing::write_file(dir / "photo.jpg", "not really a photo");
  mobile_event::Share share;
  share.text = "Look at this";
  share.files = {{dir / "photo.jpg", "photo.jpg", "image/jpeg"}};
  share.files_too_large = 2;
  run(share);
  run(mobile_event::MarkRead{std::string(32, '0')});
  run(mobile_event::BackgroundWake{});
  run(mobile_event::BackgroundMaintenance{});
  run(mobile_event::PushToken{""});
  // Share and mark read wait; wake and maintenance are dropped; the token is kept.
  EXPECT_EQ(deferred(), 2u);
  EXPECT_EQ(log_->named("mobile_event_deferred").size(), 2u);
  EXPECT_TRUE(log_->named("background_wake").empty());
  EXPECT_TRUE(log_->named("push_registered").empty());
  EXPECT_EQ(mobile_->push_token, std::optional<std::string>(""));
  EXPECT_TRUE(fs::exists(dir / "photo.jpg"));  // untouched until the share runs

  // The session comes: the share becomes a draft offered for opening, its file taken from the
  // folder; the mark read finds no such message.
  running_->attach();
  {
    rt::Handle::EnterGuard entered{runtime_.handle().enter()};
    mobile_session_installed(*app_);
  }
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] { return pending().size() == 1 && log_->named("notification_mark_read").size() == 1; }));
  EXPECT_EQ(deferred(), 0u);
  EXPECT_EQ(pending()[0].kind, "compose");
  EXPECT_EQ(emitted("mobile_open", "null"), 1u);
  EXPECT_FALSE(pending()[0].draft_id.empty());
  EXPECT_EQ(log_->named("share_files_too_large").size(), 1u);
  EXPECT_TRUE(log_->named("share_failed").empty());
  EXPECT_FALSE(fs::exists(dir / "photo.jpg"));

  // A reply to a message the mailbox does not hold, or to an id that is not one, fails not_found.
  run(mobile_event::Reply{std::string(32, 'a')});
  run(mobile_event::Reply{"not an id"});
  const auto failed = log_->named("reply_failed");
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& f : failed) EXPECT_EQ(f.fields, (Fields{{"code", "not_found"}}));
  EXPECT_EQ(log_->named("notification_mark_read")[0].fields, (Fields{{"ok", "false"}}));
  // An invalid push token is refused; the background events run with the session.
  run(mobile_event::PushToken{"has space"});
  ASSERT_EQ(log_->named("push_registered").size(), 1u);
  EXPECT_EQ(log_->named("push_registered")[0].fields, (Fields{{"ok", "false"}}));
  run(mobile_event::BackgroundWake{});
  EXPECT_EQ(log_->named("background_wake").size(), 1u);
  run(mobile_event::BackgroundMaintenance{});
  ASSERT_EQ(log_->named("background_maintenance").size(), 1u);
  EXPECT_EQ(log_->named("background_maintenance")[0].fields, (Fields{{"ok", "true"}}));
}

// The draft is saved before the shared files are taken: a share whose draft is refused (its text
// makes a body past the compose limit) leaves its files where they were.
TEST_F(MobileEventJobs, AShareWhoseDraftIsRefusedLeavesItsFilesUntouched) {
  const fs::path dir = scratch_.path() / "org.example.mobile-events" / "shared";
  fs::create_directories(dir);
  testing::write_file(dir / "notes.txt", "kept");
  running_->attach();
  mobile_event::Share share;
  share.text = std::string(api::compose::kMaxComposeHtml + 1, 'x');
  share.files = {{dir / "notes.txt", "notes.txt", "text/plain"}};
  run(share);
  ASSERT_EQ(log_->named("share_failed").size(), 1u);
  EXPECT_EQ(log_->named("share_failed")[0].fields, (Fields{{"code", "content_too_large"}}));
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(testing::file_text(dir / "notes.txt"), "kept");
}

TEST_F(MobileEventJobs, ANotificationReplyIsSavedAsAComposeDraftAndAMarkReadMarksTheMessage) {
  proto::Id16 id{};
  id.fill(0x4D);
  const std::string sender = vantrel::testing::session_address_text(running_->session());
  auto insert = [&](mail::MailState& state, store::Store&,
                    const mail::StoreJobEnv&) -> std::expected<bool, mail::DeliveryError> {
    proto::MailItem item;
    item.id = id;
    item.message_id = id;
    item.origin = proto::MailOrigin::Received;
    item.folder = proto::FolderRef::of(proto::FolderRef::kInbox);
    item.sender = sender;
    mail::mailbox_index_insert(state.mailbox, item);
    return true;
  };
  ASSERT_TRUE(rt::block_on(runtime_.handle(),
                           mail::engine_job(api::session_engine(running_->session()), insert)));
  running_->attach();

  // The reply's draft: the sender as its one recipient, "Re: " before the (here absent) subject,
  // the message as its reference.
  auto input = reply_draft_input(*states_->find<Mail>(), id);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->to, std::vector<std::string>{sender});
  EXPECT_EQ(input->subject, "Re:");
  EXPECT_EQ(input->in_reply_to, std::optional<std::string>(api::id_text(id)));
  // It is saved as the compose window saves a draft, whose rules hold: this sender is no contact
  // of the account, so nothing is offered for opening.
  run(mobile_event::Reply{api::id_text(id)});
  EXPECT_TRUE(pending().empty());
  ASSERT_EQ(log_->named("reply_failed").size(), 1u);
  EXPECT_EQ(log_->named("reply_failed")[0].fields, (Fields{{"code", "not_a_contact"}}));

  run(mobile_event::MarkRead{api::id_text(id)});
  EXPECT_EQ(log_->named("notification_mark_read").back().fields, (Fields{{"ok", "true"}}));
  EXPECT_EQ(emitted("mail_changed", mail_changed_json("read")), 1u);
  auto summary = mail_message_summary(*states_->find<Mail>(), id);
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->read);
}

}  // namespace
}  // namespace vantrel::shell
