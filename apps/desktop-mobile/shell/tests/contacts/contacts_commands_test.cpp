#include "vantrel/shell/contacts/contacts_commands.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "shell/shell_fixture.hpp"

namespace vantrel::shell {
namespace {

using testing::FakeShellApp;
using testing::WarnLog;

constexpr std::string_view kBen = "ben.abcd-efgh-jkmn";

proto::AddressText text_of(std::string_view t) { return *proto::AddressText::from(std::string(t)); }

// The commands over a contacts service on a book of its own, as the running session's.
class ContactsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    add_contacts_commands(registry_);
    handle_ = std::make_shared<ContactsHandle>([this] { return service_; });
    app_->states().add(handle_);
  }
  void start_session() {
    service_ = std::make_shared<api::ContactsService>(
        contacts_, *proto::parse_user_address("ada.2222-3333-4444"), proto::Digest32{7},
        [this](const mail::ContactsState&) { ++saves_; });
  }
  void add_ben(bool key_change) {
    proto::ContactRecord r;
    r.card.address = text_of(kBen);
    r.card.display_name = *decltype(r.card.display_name)::from("Ben");
    contacts_->state.write_blocking()->contacts.emplace(std::string(kBen), r);
    proto::ContactKeyEntry e;
    e.address = text_of(kBen);
    e.identity_key.bytes[0] = 3;
    e.device_list.version = 1;
    if (key_change) {
      proto::PendingKeyChange p;
      p.address = text_of("ben.mnpq-rstv-wxyz");
      p.device_list.version = 2;
      e.pending_change = p;
    }
    contacts_->keys.write_blocking()->emplace("ben", std::move(e));
  }
  std::string call(std::string command, std::string body) {
    return testing::invoke(registry_, app_, std::move(command), std::move(body));
  }
  std::string user_call(const char* command, std::string_view user) {
    return call(command, std::string(R"({"userId":")") + std::string(user) + "\"}");
  }

  CommandRegistry registry_;
  std::shared_ptr<FakeShellApp> app_ = std::make_shared<FakeShellApp>();
  std::shared_ptr<mail::SharedContacts> contacts_ = std::make_shared<mail::SharedContacts>();
  std::shared_ptr<api::ContactsService> service_;
  std::shared_ptr<ContactsHandle> handle_;
  int saves_ = 0;
};

const std::string kNotInitialized =
    R"(err:{"code":"not_initialized","message":"No account has been set up on this device yet."})";

TEST_F(ContactsCommands, WithoutASessionEveryCommandIsNotInitialized) {
  for (const char* command :
       {"contacts_block", "contacts_unblock", "contacts_enable", "contacts_disable",
        "contacts_mark_verified", "contacts_unverify", "contacts_accept_key_change",
        "contacts_reject_key_change", "contacts_decline_request", "contacts_detail"}) {
    EXPECT_EQ(user_call(command, kBen), kNotInitialized) << command;
  }
  EXPECT_EQ(call("contacts_send_check", R"({"recipients":[]})"), kNotInitialized);
}

TEST_F(ContactsCommands, StrangersContactsAndKeyChanges) {
  start_session();
  add_ben(/*key_change=*/true);
  const std::string stranger = "carol.0123-4567-89ab";
  const std::string not_found = R"(err:{"code":"not_found","message":)";
  struct Case {
    const char* command;
    std::string user;
    std::string reply_prefix;
  };
  const Case cases[] = {
      {"contacts_unblock", stranger, "ok:null"},
      {"contacts_enable", stranger, "ok:null"},
      {"contacts_disable", stranger, not_found},
      {"contacts_unverify", stranger, not_found},
      {"contacts_decline_request", stranger, not_found},
      {"contacts_mark_verified", std::string(kBen), R"(err:{"code":"key_change_pending")"},
      {"contacts_block", "not an address", R"(err:{"code":"invalid_user_id")"},
      {"contacts_detail", stranger, not_found},
  };
  for (const auto& c : cases) {
    const auto got = user_call(c.command, c.user);
    EXPECT_EQ(got.substr(0, c.reply_prefix.size()), c.reply_prefix) << c.command << " " << got;
  }
  // Once the change is answered (rejected: the pinned keys stay) the contact can be verified.
  EXPECT_EQ(user_call("contacts_reject_key_change", kBen), "ok:null");
  EXPECT_EQ(user_call("contacts_accept_key_change", kBen).substr(0, 22),
            R"(err:{"code":"not_found)");
  EXPECT_EQ(user_call("contacts_mark_verified", kBen), "ok:null");
  const auto detail = user_call("contacts_detail", kBen);
  EXPECT_NE(detail.find(R"("verified":true)"), std::string::npos) << detail;
  EXPECT_NE(detail.find(R"("key_change":null)"), std::string::npos) << detail;
  EXPECT_GT(saves_, 0);
}

TEST_F(ContactsCommands, SendCheckListsEachRecipient) {
  start_session();
  add_ben(/*key_change=*/true);
  EXPECT_EQ(call("contacts_send_check", R"({"recipients":[]})"),
            R"(ok:{"ok":true,"paused":[],"not_contacts":[],"deleted":[],"disabled":[]})");
  // A text that is no address is listed as it was given.
  EXPECT_EQ(
      call("contacts_send_check", R"({"recipients":["Not An Address!","ben.abcd-efgh-jkmn"]})"),
      R"(ok:{"ok":false,"paused":[{"user_id":"ben.abcd-efgh-jkmn","display_name":"Ben"}],"not_contacts":["Not An Address!"],"deleted":[],"disabled":[]})");
}

TEST_F(ContactsCommands, EnableAndDisableLogTheirOutcome) {
  start_session();
  add_ben(false);
  WarnLog log;
  EXPECT_EQ(user_call("contacts_disable", "carol.0123-4567-89ab").substr(0, 22),
            R"(err:{"code":"not_found)");
  const auto warned = log.layer->named("contact_outcome");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                  {"event", "contact_disabled"}, {"code", "not_found"}}));
  EXPECT_EQ(user_call("contacts_disable", kBen), "ok:null");
  EXPECT_EQ(
      call("contacts_send_check", R"({"recipients":["ben.abcd-efgh-jkmn"]})"),
      R"(ok:{"ok":false,"paused":[],"not_contacts":[],"deleted":[],"disabled":["ben.abcd-efgh-jkmn"]})");
  EXPECT_EQ(user_call("contacts_enable", kBen), "ok:null");
  EXPECT_EQ(log.layer->named("contact_outcome").size(), 1u);  // successes log at info
}

}  // namespace
}  // namespace vantrel::shell
