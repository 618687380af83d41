// The contact screens' nickname and notes through the registry, on Ada's running session whose
// contact is Bob: the list shows every contact with its texts, a note is set and read back, and
// each text rule, a user who is no contact and a missing session answer their kinds with the
// stored record unchanged.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mail/mail_fixture.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/testing/session_contacts.hpp"
#include "vantrel/testing/session_world.hpp"

namespace vantrel::shell {
namespace {

using ::testing::HasSubstr;

const std::string kNotFound = R"(err:{"code":"not_found","message":"Not found."})";
const std::string kInvalidSettings =
    R"(err:{"code":"invalid_settings","message":"That setting is not valid."})";

class ContactNotes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new vantrel::testing::SessionWorld();
    world_->install_own("notes-ada", "ada");
    world_->install_own("notes-bob", "bob");
    auto ada_account = world_->unlock("notes-ada");
    auto bob_account = world_->unlock("notes-bob");
    auto a = world_->start(ada_account);
    auto b = world_->start(bob_account);
    ASSERT_TRUE(a && b);
    ada_ = *a;
    bob_ = *b;
    ASSERT_TRUE(world_->run(vantrel::testing::make_contacts(ada_, bob_)));
    bob_id_ = vantrel::testing::session_address_text(*bob_);
    slot_ = std::make_shared<api::SessionSlot>(
        world_->dir("notes-ada"), [](const api::Account&) { return world_->config(); }, nullptr);
    auto app = std::make_shared<api::AppSession>(
        std::move(ada_account), ada_, std::make_shared<api::SettingsService>(proto::AppSettings{}),
        nullptr, 0);
    std::unique_lock lock(slot_->current_mutex);
    slot_->current = std::move(app);
  }
  static void TearDownTestSuite() {
    slot_.reset();
    for (auto* s : {&ada_, &bob_}) {
      if (*s) world_->stop(*s);
      s->reset();
    }
    delete world_;
  }
  void SetUp() override { w.mail->cell->set(slot_); }

  std::string set_note(const std::string& user, const std::string& nickname,
                       const std::string& notes) {
    return w.invoke("contacts_set_note", R"({"userId":")" + user + R"(","nickname":")" + nickname +
                                             R"(","notes":")" + notes + "\"}");
  }
  std::string bob_extras(const std::string& nickname, const std::string& notes) {
    return R"(ok:[{"userId":")" + bob_id_ + R"(","displayName":"bob","nickname":")" + nickname +
           R"(","notes":")" + notes + R"(","avatar":null}])";
  }

  testing::MailWorld w;
  static inline vantrel::testing::SessionWorld* world_ = nullptr;
  static inline api::SessionHandle ada_;
  static inline api::SessionHandle bob_;
  static inline std::string bob_id_;
  static inline std::shared_ptr<api::SessionSlot> slot_;
};

TEST_F(ContactNotes, ANoteIsSetAndListedAndEveryRuleAnswersItsKind) {
  const std::string before = w.invoke("contacts_extras", "{}");
  EXPECT_THAT(before, HasSubstr(R"("nickname":"","notes":"","avatar":null)")) << before;
  EXPECT_THAT(before, HasSubstr(bob_id_));

  EXPECT_EQ(set_note(bob_id_, "Bobby", "Met at the harbour.\\n\\tBrings charts."), "ok:null");
  const std::string kept = w.invoke("contacts_extras", "{}");
  EXPECT_THAT(kept,
              HasSubstr(R"("nickname":"Bobby","notes":"Met at the harbour.\n\tBrings charts.")"));

  struct Case {
    const char* what;
    std::string user, nickname, notes, reply;
  };
  std::string lines;
  for (int i = 0; i < 399; ++i) lines += "123456789\\n";
  lines += "1234567890";  // 4,000 characters
  const Case cases[] = {
      {"64 characters", bob_id_, std::string(64, 'n'), "", "ok:null"},
      {"65 characters", bob_id_, std::string(65, 'n'), "", kInvalidSettings},
      {"a line break", bob_id_, "Bob\\nby", "", kInvalidSettings},
      {"4,000 characters of notes", bob_id_, "", lines, "ok:null"},
      {"4,001 characters of notes", bob_id_, "", lines + "x", kInvalidSettings},
      {"no contact", "nobody.abcdefghjkmn", "N", "", kNotFound},
      {"not an address", "not an id", "N", "", kNotFound},
  };
  for (const auto& c : cases) EXPECT_EQ(set_note(c.user, c.nickname, c.notes), c.reply) << c.what;
  // The refused ones changed nothing: the last accepted texts stay.
  EXPECT_EQ(w.invoke("contacts_extras", "{}"), bob_extras("", lines));
  // Empty texts empty the entry.
  EXPECT_EQ(set_note(bob_id_, "", ""), "ok:null");
  EXPECT_EQ(w.invoke("contacts_extras", "{}"), bob_extras("", ""));
}

TEST_F(ContactNotes, WithoutASessionNothingIsRead) {
  testing::MailWorld locked;
  EXPECT_THAT(locked.invoke("contacts_extras", "{}"), HasSubstr("not_initialized"));
  EXPECT_THAT(locked.invoke("contacts_set_note", R"({"userId":"a","nickname":"","notes":""})"),
              HasSubstr("not_initialized"));
}

}  // namespace
}  // namespace vantrel::shell
