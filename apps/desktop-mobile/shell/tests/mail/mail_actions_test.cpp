#include <gtest/gtest.h>

#include "mail/mail_fixture.hpp"
#include "vantrel/api/mail/mail_actions.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/mail/delivery/blocking_jobs.hpp"
#include "vantrel/mail/mailbox/trees.hpp"
#include "vantrel/testing/session_world.hpp"

namespace vantrel::shell {
namespace {

using proto::FolderRef;
using testing::mail_id;
using testing::mail_item;
using testing::MailWorld;

const std::string kNotFound = R"(err:{"code":"not_found","message":"Not found."})";
const std::string kInvalidSetting =
    R"(err:{"code":"invalid_setting","message":"That setting is not one of the available choices."})";

// One running session for the suite, reached through a slot of our own.
class MailSessionSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new vantrel::testing::SessionWorld();
    auto account = world_->unlock("mailer");
    auto session = world_->start(account, world_->config(true));
    ASSERT_TRUE(session.has_value());
    session_ = *session;
    slot_ = std::make_shared<api::SessionSlot>(
        world_->dir("mailer"), [](const api::Account&) { return world_->config(true); }, nullptr);
    slot_->current = std::make_shared<api::AppSession>(
        std::move(account), session_, std::make_shared<api::SettingsService>(proto::AppSettings{}),
        nullptr, 0);
  }
  static void TearDownTestSuite() {
    slot_.reset();
    world_->stop(session_);
    session_.reset();
    delete world_;
    world_ = nullptr;
  }

  void SetUp() override { w.mail->cell->set(slot_); }

  // Changes the session's mailbox in one store job with its commit.
  template <class F>
  void change(F f) {
    auto r = world_->run(mail::mailbox_call(api::session_engine(*session_), std::move(f)));
    ASSERT_TRUE(r.has_value());
  }

  const proto::MailItem item(const proto::Id16& id) {
    proto::MailItem out;
    change([&](mail::Mailbox& m) {
      if (const auto* it = mail::mailbox_find(m, id)) out = *it;
    });
    return out;
  }

  // A conversation of `inbox` read messages in the inbox and `sent` in sent, under a new tag.
  proto::Id16 conversation(std::uint32_t inbox, std::uint32_t sent) {
    const std::uint8_t tag = next_tag_++;
    const auto thread = mail_id(0, tag);
    change([&](mail::Mailbox& m) {
      for (std::uint32_t k = 0; k < inbox + sent; ++k) {
        auto it = mail_item(mail_id(k, tag), thread, 1'000 + k,
                            FolderRef::of(k < inbox ? FolderRef::kInbox : FolderRef::kSent));
        it.read = true;
        mail::put_item(m, it);
      }
    });
    return thread;
  }

  std::string act(const std::string& command, const std::string& target,
                  const std::string& action) {
    return w.invoke(command, R"({"target":)" + target + R"(,"action":)" + action + "}");
  }
  static std::string conv(const proto::Id16& id, const std::string& scope = "") {
    return R"({"conversations":[")" + api::id_text(id) + "\"]" +
           (scope.empty() ? "" : R"(,"scope":")" + scope + "\"") + "}";
  }
  std::uint64_t now() const { return api::session_now_secs(*session_); }

  MailWorld w;
  static inline vantrel::testing::SessionWorld* world_ = nullptr;
  static inline api::SessionHandle session_;
  static inline std::shared_ptr<api::SessionSlot> slot_;
  static inline std::uint8_t next_tag_ = 0x10;
};

class MailActions : public MailSessionSuite {};

TEST_F(MailActions, Table) {
  const auto a = conversation(3, 2);
  EXPECT_EQ(act("mail_action", conv(a, "inbox"), R"({"kind":"trash"})"), "ok:3");
  EXPECT_EQ(item(mail_id(0, a[0])).folder, FolderRef::of(FolderRef::kTrash));
  EXPECT_EQ(item(mail_id(4, a[0])).folder, FolderRef::of(FolderRef::kSent));
  EXPECT_EQ(act("mail_action", conv(a), R"({"kind":"mark_unread"})"), "ok:5");

  const auto b = conversation(2, 0);
  const auto c = conversation(2, 0);
  EXPECT_EQ(act("mail_action", conv(b), R"({"kind":"move","folder":"archive"})"),
            act("mail_action", conv(c), R"({"kind":"archive"})"));
  EXPECT_EQ(item(mail_id(1, b[0])).folder, item(mail_id(1, c[0])).folder);
  EXPECT_EQ(act("mail_action", conv(b), R"({"kind":"move","folder":"drafts"})"), kInvalidSetting);
  EXPECT_EQ(act("mail_action", conv(b), R"({"kind":"add_label","label":"Work"})"), kNotFound);

  const auto t = now();
  EXPECT_EQ(
      act("mail_action", conv(c), R"({"kind":"snooze","until":)" + std::to_string(t - 1) + "}"),
      kInvalidSetting);
  EXPECT_EQ(act("mail_action", conv(c),
                R"({"kind":"snooze","until":)" + std::to_string(t + 31'622'400) + "}"),
            "ok:2");
  EXPECT_EQ(act("mail_action", conv(c),
                R"({"kind":"snooze","until":)" + std::to_string(t + 31'622'400 + 60) + "}"),
            kInvalidSetting);

  // 10,000 ids pass the count and are looked up; 10,001 are refused before any lookup.
  std::string ids;
  for (int i = 0; i < 10'000; ++i)
    ids += std::string(i ? "," : "") + "\"" + std::string(32, 'f') + "\"";
  EXPECT_EQ(act("mail_action", R"({"conversations":[)" + ids + "]}", R"({"kind":"mark_read"})"),
            kNotFound);
  ids += ",\"x\"";
  EXPECT_EQ(act("mail_action", R"({"conversations":[)" + ids + "]}", R"({"kind":"mark_read"})"),
            kInvalidSetting);
}

TEST_F(MailActions, AllOfTheInbox) {
  const auto a = conversation(2, 1);
  EXPECT_EQ(act("mail_action", conv(a), R"({"kind":"mark_unread"})"), "ok:3");
  const auto r = act("mail_action", R"({"all":"inbox"})", R"({"kind":"mark_read"})");
  ASSERT_EQ(r.rfind("ok:", 0), 0u) << r;
  EXPECT_GE(std::stoul(r.substr(3)), 2u);
  EXPECT_TRUE(item(mail_id(0, a[0])).read);
  EXPECT_TRUE(item(mail_id(1, a[0])).read);
  // Marking acts on whole conversations: the reply in sent is read too.
  EXPECT_TRUE(item(mail_id(2, a[0])).read);
  EXPECT_EQ(w.invoke("mail_locate", R"({"id":")" + api::id_text(mail_id(2, a[0])) + "\"}"),
            R"(ok:{"conversationId":")" + api::id_text(a) + R"(","folder":"sent"})");
}

class MailUndo : public MailSessionSuite {};

TEST_F(MailUndo, TokensAndRestore) {
  const auto a = conversation(3, 0);
  EXPECT_EQ(act("mail_action_undoable", conv(a), R"({"kind":"trash"})"),
            R"(ok:{"changed":3,"undo":"1"})");
  EXPECT_EQ(act("mail_action_undoable", conv(a), R"({"kind":"trash"})"),
            R"(ok:{"changed":0,"undo":null})");
  for (const char* bad : {"3a", "-3", "", "123456789012345678901", "2"}) {
    EXPECT_EQ(w.invoke("mail_undo", std::string(R"({"token":")") + bad + "\"}"), kNotFound) << bad;
  }
  EXPECT_EQ(w.invoke("mail_undo", R"({"token":"+1"})"), "ok:3");
  EXPECT_EQ(item(mail_id(2, a[0])).folder, FolderRef::of(FolderRef::kInbox));
  EXPECT_EQ(w.invoke("mail_undo", R"({"token":"1"})"), kNotFound);  // used once
}

TEST_F(MailUndo, TwentyKept) {
  const auto a = conversation(1, 0);
  for (int i = 0; i < 21; ++i) {
    const auto r = act("mail_action_undoable", conv(a),
                       i % 2 == 0 ? R"({"kind":"mark_unread"})" : R"({"kind":"mark_read"})");
    EXPECT_EQ(r, R"(ok:{"changed":1,"undo":")" + std::to_string(i + 1) + "\"}");
  }
  EXPECT_EQ(w.invoke("mail_undo", R"({"token":"1"})"), kNotFound);
  EXPECT_EQ(w.invoke("mail_undo", R"({"token":"21"})"), "ok:1");
  EXPECT_EQ(w.invoke("mail_undo", R"({"token":"2"})"), "ok:1");
}

TEST_F(MailUndo, LabelKeptWhereItWas) {
  std::uint32_t label = 0;
  change([&](mail::Mailbox& m) {
    auto l = mail::create_label(m, "Undo label " + std::to_string(next_tag_), std::nullopt,
                                std::nullopt);
    ASSERT_TRUE(l.has_value());
    label = *l;
  });
  const auto a = conversation(2, 0);
  change([&](mail::Mailbox& m) {
    auto it = *mail::mailbox_find(m, mail_id(0, a[0]));
    it.labels.insert(label);
    mail::write_item(m, it);
    mail::refresh_views(m, std::vector<proto::Id16>{it.id});
  });
  const std::string key = "label:" + std::to_string(label);
  EXPECT_EQ(act("mail_action_undoable", conv(a), R"({"kind":"add_label","label":")" + key + "\"}"),
            R"(ok:{"changed":1,"undo":"1"})");
  EXPECT_EQ(w.invoke("mail_undo", R"({"token":"1"})"), "ok:1");
  EXPECT_TRUE(item(mail_id(0, a[0])).labels.contains(label));
  EXPECT_FALSE(item(mail_id(1, a[0])).labels.contains(label));
}

TEST(MailUndoLog, LifetimeAndSessions) {
  api::UndoLog log;
  EXPECT_EQ(log.push({}, 1'000), "1");
  EXPECT_EQ(log.push({}, 1'000), "2");
  EXPECT_TRUE(log.take("1", 1'599));
  EXPECT_FALSE(log.take("2", 1'600));
  // Each session has a log of its own: a new session finds no earlier token.
  rt::Runtime runtime;
  Mail mail;
  auto first = std::make_shared<api::Session>(runtime.handle(), api::new_change_channel());
  auto second = std::make_shared<api::Session>(runtime.handle(), api::new_change_channel());
  EXPECT_EQ(mail.undo_log(first)->push({}, 5), "1");
  EXPECT_FALSE(mail.undo_log(second)->take("1", 5));
}

}  // namespace
}  // namespace vantrel::shell
