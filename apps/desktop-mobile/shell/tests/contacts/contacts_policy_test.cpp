// The organisation's discovery rules over a running session: an invite link is made only while
// the policy leaves invite links on, and the discovery check passes every method it leaves on
// and everything without a running session.

#include <gtest/gtest.h>

#include <mutex>

#include "../support/running_session.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/proto/org/policy_document.hpp"
#include "vantrel/shell/contacts/contacts_commands.hpp"

namespace vantrel::shell {
namespace {

using proto::DiscoveryMethod;
using proto::ErrorKind;

class ContactsPolicy : public testing::RunningSessionSuite<ContactsPolicy> {
 protected:
  void hold_document(const proto::PolicyDocument& document) {
    auto& cell = *running_->session().org_state;
    std::lock_guard lock(cell.policy_mutex);
    cell.document = document;
  }
  void TearDown() override {
    hold_document(proto::PolicyDocument{});
    RunningSessionSuite::TearDown();
  }
};

TEST_F(ContactsPolicy, AnInviteLinkNeedsThePolicyToLeaveInviteLinksOn) {
  ContactsHandle h;
  h.set_session_provider([] { return running_->app(); });
  proto::PolicyDocument document;
  ASSERT_TRUE(document.contacts.discovery_off.push(DiscoveryMethod::InviteLinks));
  ASSERT_TRUE(document.contacts.discovery_off.push(DiscoveryMethod::Nearby));
  hold_document(document);
  for (const auto method : {DiscoveryMethod::InviteLinks, DiscoveryMethod::Nearby}) {
    EXPECT_EQ(discovery_policy_check(h, method), std::unexpected(ErrorKind::PolicyRestricted));
  }
  EXPECT_TRUE(discovery_policy_check(h, DiscoveryMethod::HandleLookup));
  // Refused before the contacts service is asked (this handle has none).
  EXPECT_EQ(contacts_create_invite_body(h, 3600).error(), ErrorKind::PolicyRestricted);

  // Without the rule the link is the contacts service's to make.
  hold_document(proto::PolicyDocument{});
  EXPECT_TRUE(discovery_policy_check(h, DiscoveryMethod::InviteLinks));
  EXPECT_NE(contacts_create_invite_body(h, 3600).error(), ErrorKind::PolicyRestricted);

  // Without a running session nothing is refused.
  hold_document(document);
  ContactsHandle idle;
  EXPECT_TRUE(discovery_policy_check(idle, DiscoveryMethod::InviteLinks));
}

}  // namespace
}  // namespace vantrel::shell
