// Ada's mail with an attachment, sent from her running session to Bob's over QUIC on
// 127.0.0.1, saved by Bob's `mail_attachment_save` into the path the save dialog answers.

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "mail_fixture.hpp"
#include "shell/shell_fixture.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/compose/session_compose.hpp"
#include "vantrel/api/mail/attachments.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/shell/host/fake_desktop_services.hpp"
#include "vantrel/shell/mail/attachment_files.hpp"
#include "vantrel/testing/session_contacts.hpp"
#include "vantrel/testing/session_world.hpp"

namespace vantrel::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two sessions that know each other; Bob's is current in the mail world's cell.
class MailAttachmentSaveE2e : public ::testing::Test {
 protected:
  // Runs once for all tests of the suite, which share both sessions. A failed assertion returns
  // early and leaves the later members null, which the teardown allows for.
  static void SetUpTestSuite() {
    world_ = new vantrel::testing::SessionWorld();
    world_->install_own("save-ada", "ada");
    world_->install_own("save-bob", "bob");
    ada_account_ = new api::Account(world_->unlock("save-ada"));
    auto bob_account = world_->unlock("save-bob");
    // Ada's clock is moved past the undo window instead of waiting it out.
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // The manual clock starts at the present time, so Ada's times are close to Bob's, whose
    // session keeps the default configuration. After that it moves only when ada_sends advances
    // it.
    ada_clock_ = std::make_shared<proto::ManualClock>(static_cast<std::uint64_t>(wall.count()));
    auto ada_config = world_->config();
    ada_config.clock = ada_clock_;
    auto a = world_->start(*ada_account_, std::move(ada_config));
    auto b = world_->start(bob_account);
    ASSERT_TRUE(a && b);
    ada_ = *a;
    bob_ = *b;
    // The two must be contacts before the first message is sent, so this comes before any test
    // runs.
    ASSERT_TRUE(world_->run(vantrel::testing::make_contacts(ada_, bob_)));
    slot_ = std::make_shared<api::SessionSlot>(
        world_->dir("save-bob"), [](const api::Account&) { return world_->config(); }, nullptr);
    auto app = std::make_shared<api::AppSession>(
        std::move(bob_account), bob_, std::make_shared<api::SettingsService>(proto::AppSettings{}),
        nullptr, 0);
    std::unique_lock lock(slot_->current_mutex);
    slot_->current = std::move(app);
  }
  static void TearDownTestSuite() {
    // The slot holds Bob's session and account, so it is dropped first. Then the sessions are
    // stopped, and only then are Ada's account and the world they ran in deleted.
    slot_.reset();
    for (auto* s : {&ada_, &bob_}) {
      if (*s) world_->stop(*s);
      s->reset();
    }
    delete ada_account_;
    delete world_;
  }
  void SetUp() override {
    // The mail world is new for each test while the slot belongs to the suite, so each test has to
    // connect the two again, along with its own fake dialogs.
    mail_.mail->cell->set(slot_);
    mail_.mail->dialogs = dialogs_;
  }

  // Ada's draft to Bob with one attachment, sent once her clock passed its 5 s undo window.
  static void ada_sends(const std::string& subject, std::string name,
                        std::vector<std::uint8_t> content) {
    // Works in three store calls: save the draft, attach the bytes to it, schedule the sending. A
    // failed assertion returns from this helper only; the test itself continues and would then
    // wait in bob_has for mail that doesn't come.
    ipc::DraftInput in;
    in.to = {vantrel::testing::session_address_text(*bob_)};
    in.subject = subject;
    in.html = "<p>For you.</p>";
    using api::compose::ComposeStore;
    auto saved = world_->run(api::compose::session_compose<ipc::DraftSaved>(
        ada_,
        [in](ComposeStore& s, std::uint64_t now) { return api::compose::save_draft(s, in, now); }));
    ASSERT_TRUE(saved);
    // The id exists only after the first save. Without it the input passed to the send step
    // wouldn't refer to the draft that carries the attachment.
    in.id = saved->id;
    auto att = world_->run(api::compose::session_compose<ipc::DraftAttachmentView>(
        ada_, [id = saved->id, name = std::move(name), c = std::move(content)](
                  ComposeStore& s, std::uint64_t) mutable {
          return api::compose::attachment_from_bytes(s, id, name, "text/plain", std::move(c),
                                                     false);
        }));
    ASSERT_TRUE(att);
    auto sent = world_->run(api::compose::session_compose<
                            ipc::SendScheduled>(ada_, [in](ComposeStore& s, std::uint64_t now) {
      return api::compose::build_outgoing_message(s, in, ipc::SendRequest{5, std::nullopt}, now);
    }));
    ASSERT_TRUE(sent);
    // Matches the 5 in the send request: 5 s = 5,000 ms, so the undo window is over as soon as
    // this returns.
    ada_clock_->advance_millis(5'000);
  }
  // The id of Bob's message with that subject, once its attachment's chunks are in.
  static std::optional<std::string> bob_has(const std::string& subject) {
    std::optional<std::string> id;
    // Polls for up to 40 seconds, because the message and its attachment arrive through the
    // network and Bob's engine in their own time.
    const bool in = vantrel::testing::eventually(
        [&] {
          auto r = world_->run(mail::engine_job(
              api::session_engine(*bob_),
              [subject](mail::MailState& state, store::Store& st, const mail::StoreJobEnv&)
                  -> std::expected<std::optional<std::string>, mail::DeliveryError> {
                // Looks at the 50 newest inbox entries. A listing that fails counts as "not yet"
                // and is tried again at the next poll.
                auto l = api::list_folder(state.mailbox, &st, "inbox", 0, 50,
                                          ipc::ListOptions{ipc::ListSort::Newest, false});
                if (!l) return std::nullopt;
                for (const auto& item : l->items) {
                  if (item.subject != subject) continue;
                  // The message can be listed before its attachment is complete, so a successful
                  // release is the sign that the content is there. The acknowledgement is given so
                  // that a mere warning isn't mistaken for missing content.
                  auto rel = api::attachment_release(state.mailbox, &st, item.id, 0,
                                                     api::AttachmentPurpose::Save, true);
                  if (rel) return item.id;
                }
                return std::nullopt;
              }));
          // The outer value tells whether the job ran, the inner one whether it found the message;
          // either one missing means another round.
          if (r && *r) id = **r;
          return id.has_value();
        },
        40s);
    if (!in) return std::nullopt;
    return id;
  }

  static inline vantrel::testing::SessionWorld* world_ = nullptr;
  static inline api::Account* ada_account_ = nullptr;
  static inline std::shared_ptr<proto::ManualClock> ada_clock_;
  static inline api::SessionHandle ada_;
  static inline api::SessionHandle bob_;
  static inline std::shared_ptr<api::SessionSlot> slot_;
  testing::MailWorld mail_;
  std::shared_ptr<testing::FakeDialogs> dialogs_ = std::make_shared<testing::FakeDialogs>();
  testing::ScratchDir dir_;
};

TEST_F(MailAttachmentSaveE2e, TheReceivedFileIsWrittenWhereTheUserChoseAndMarked) {
  const std::string text = "net 1,204\ngross 1,530\n";
  // The sender gives a Windows path as the file name. It must not reach Bob's dialog as it stands;
  // the check on the proposed name at the end expects only its last part.
  ada_sends("Totals", "C:\\reports\\totals.txt", {text.begin(), text.end()});
  auto id = bob_has("Totals");
  ASSERT_TRUE(id);
  // Plain text of this kind needs no acknowledgement, so false is enough for the save to go
  // through.
  const std::string args = R"({"messageId":")" + *id + R"(","index":0,"acknowledged":false})";

  // The user cancels: nothing written, false.
  dialogs_->save_answer.reset();
  EXPECT_EQ(mail_.invoke("mail_attachment_save", args), "ok:false");
  // The user picks a path: the bytes are there, marked, and the dialog proposed the safe name.
  const fs::path target = dir_.path() / "saved totals.txt";
  dialogs_->save_answer = target.string();
  EXPECT_EQ(mail_.invoke("mail_attachment_save", args), "ok:true");
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  char mark[64];
  // A negative result means the mark can't be read, for instance on a file system without user
  // attributes, and then only the content is checked. The value has no terminating zero, so its
  // length comes from n.
  const auto n = ::getxattr(target.c_str(), kZoneIdentifierAttribute.data(), mark, sizeof mark);
  if (n >= 0) {
    EXPECT_EQ(std::string_view(mark, static_cast<std::size_t>(n)), kZoneIdentifier);
  }
  // The cancelled call counts as well, so the accepted one is the second entry.
  ASSERT_EQ(dialogs_->saves.size(), 2u);
  EXPECT_EQ(dialogs_->saves[1].first, "totals.txt");

  // A missing attachment, a malformed id: not_found, no dialog.
  const std::string missing = R"({"messageId":")" + *id + R"(","index":1,"acknowledged":true})";
  // The message has one attachment, at index 0, so index 1 is out of range. Acknowledging changes
  // nothing about that.
  EXPECT_EQ(mail_.invoke("mail_attachment_save", missing),
            R"(err:{"code":"not_found","message":"Not found."})");
  EXPECT_EQ(
      mail_.invoke("mail_attachment_save", R"({"messageId":"xyz","index":0,"acknowledged":true})"),
      R"(err:{"code":"not_found","message":"Not found."})");
  EXPECT_EQ(dialogs_->saves.size(), 2u);
}

// While no session runs the empty store holds no message.
TEST(MailAttachmentSaveLocked, AnyIdIsNotFound) {
  // No slot is put in this world's cell, unlike in the suite above. The id below is well formed,
  // so the refusal comes from the lookup and not from reading the id.
  testing::MailWorld w;
  EXPECT_EQ(
      w.invoke("mail_attachment_save",
               R"({"messageId":"000102030405060708090a0b0c0d0e0f","index":0,"acknowledged":true})"),
      R"(err:{"code":"not_found","message":"Not found."})");
}

}  // namespace
}  // namespace vantrel::shell
