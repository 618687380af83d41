#include "vantrel/shell/discovery/discovery.hpp"

#include <gtest/gtest.h>

#include "shell/shell_fixture.hpp"
#include "vantrel/mail/contacts/contact_book_ops.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/shell/contacts/contacts_commands.hpp"

namespace vantrel::shell {
namespace {

class DiscoveryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    add_discovery_commands(registry_);
    app_->states().add(std::make_shared<ContactsHandle>([this] { return service_; }));
  }
  std::string call(std::string command, std::string body = "{}") {
    return testing::invoke(registry_, app_, std::move(command), std::move(body));
  }
  // An invite of the book expiring at `expires_at`, and its id.
  std::string add_invite(std::uint64_t expires_at) {
    proto::BookInvite invite;
    invite.key.bytes[0] = static_cast<std::uint8_t>(++keys_);
    invite.expires_at = expires_at;
    std::string id = mail::invite_id(invite);
    contacts_->state.write_blocking()->book.invites.push_back(std::move(invite));
    return id;
  }

  CommandRegistry registry_;
  std::shared_ptr<testing::FakeShellApp> app_ = std::make_shared<testing::FakeShellApp>();
  std::shared_ptr<mail::SharedContacts> contacts_ = std::make_shared<mail::SharedContacts>();
  std::shared_ptr<api::ContactsService> service_;
  int keys_ = 0;
};

TEST_F(DiscoveryCommands, OwnInvitesWithoutAServiceAreNotInitialized) {
  EXPECT_EQ(
      call("discovery_own_invites"),
      R"(err:{"code":"not_initialized","message":"No account has been set up on this device yet."})");
}

TEST_F(DiscoveryCommands, OwnInvitesListTheOpenOnesSoonestFirst) {
  service_ = std::make_shared<api::ContactsService>(
      contacts_, *proto::parse_user_address("ada.2222-3333-4444"), proto::Digest32{7},
      [](const mail::ContactsState&) {});
  const std::uint64_t now = proto::SystemClock().now_unix_secs();
  const std::string late = add_invite(now + 9000);
  add_invite(now - 1);  // run out
  const std::string soon = add_invite(now + 3000);
  EXPECT_EQ(call("discovery_own_invites"),
            "ok:[{\"id\":\"" + soon + "\",\"expires_at\":" + std::to_string(now + 3000) +
                "},{\"id\":\"" + late + "\",\"expires_at\":" + std::to_string(now + 9000) + "}]");
}

}  // namespace
}  // namespace vantrel::shell
