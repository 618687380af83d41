// The organisation's side of bringing a device under its policy: a member's binding text checked
// against its membership, the membership marked bound, and the identity an administrator's own
// session enrols with.

#include "vantrel/api/business/org_enrolment.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "org_parties.hpp"
#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/text/mail_address.hpp"

namespace vantrel::api::business {
namespace {

using proto::ErrorKind;
using namespace parties;  // NOLINT: the helpers of the administrator devices

constexpr std::string_view kAddress = "ann@acme.test";

// A member whose organisation and account keys are freshly generated, so the tests can sign as
// that organisation or as a stranger. `user` is computed from `account`, and members are
// initialised in the order of declaration, so `account` must stay above it.
struct BindingMember {
  crypto::IdentityKey org = crypto::generate_identity_key().value();
  crypto::IdentityKey account = crypto::generate_identity_key().value();
  proto::UserAddress user = crypto::user_fingerprint(account.public_key().view(), "ann");
  proto::BusinessState state;
  BindingMember() {
    proto::MemberState m;
    m.membership.address = proto::MailAddressText::copy(kAddress).value();
    // The membership keeps a hash of the organisation's public key, not the key itself. A binding
    // made with any other key therefore cannot match it, however well it is signed.
    m.membership.org_id = crypto::blake3_hash(proto::ByteView(org.public_key().bytes));
    state.org = proto::OrgStanding(std::move(m));
  }
  // The signer is a parameter instead of `org`, so a case can build a binding that is correctly
  // signed yet wrong in exactly one respect: key, address or user.
  std::string text(const crypto::IdentityKey& by, std::string_view address,
                   const proto::UserAddress& to) const {
    auto mail = proto::parse_mail_address(address).value();
    auto binding = crypto::sign_org_binding(by, mail, to, kOrgNow, kOrgNow + 86'400).value();
    return crypto::binding_text(binding).value();
  }
  bool bound() const { return std::get<proto::MemberState>(*state.org).membership.bound; }
};

TEST(OrgEnrolment, ABindingIsTakenOnlyByTheMemberItNames) {
  BindingMember m;
  const crypto::IdentityKey stranger = crypto::generate_identity_key().value();
  proto::UserAddress other_user = m.user;
  // One flipped bit is enough: the name part stays "ann" and the fingerprint alone tells the two
  // users apart.
  other_user.fingerprint[0] ^= 0x01;
  struct Case {
    const char* what;
    std::string text;
    ErrorKind kind;
  };
  // The first text cannot be read as a binding and answers InvalidLink. The other three are well
  // formed and signed, so they get as far as the comparison with the membership and answer
  // VerificationFailed.
  const std::vector<Case> cases = {
      {"no binding text", "vantrel-binding:AAAA", ErrorKind::InvalidLink},
      {"another organisation's key", m.text(stranger, kAddress, m.user),
       ErrorKind::VerificationFailed},
      {"another address", m.text(m.org, "bob@acme.test", m.user), ErrorKind::VerificationFailed},
      {"another user", m.text(m.org, kAddress, other_user), ErrorKind::VerificationFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto checked = check_binding(m.state, c.text, m.user);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.kind);
  }
  auto taken = check_binding(m.state, m.text(m.org, kAddress, m.user), m.user);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->mail_address.view(), kAddress);
  // A successful check leaves the membership unbound; marking it is the separate call to
  // binding_flag that follows.
  EXPECT_FALSE(m.bound());
  ASSERT_TRUE(binding_flag(m.state));
  EXPECT_TRUE(m.bound());

  // Neither a state without an organisation nor an administrator's is a membership.
  proto::BusinessState none;
  EXPECT_EQ(check_binding(none, m.text(m.org, kAddress, m.user), m.user).error(),
            ErrorKind::NotFound);
  EXPECT_EQ(binding_flag(none).error(), ErrorKind::NotFound);
  Party owner(1, "ada");
  found_acme(owner);
  EXPECT_EQ(binding_flag(owner.state).error(), ErrorKind::NotFound);
}

TEST(OrgEnrolment, TheAdministratorsSessionFollowsTheIdentityItsAnchorCarries) {
  Party owner(2, "ada");
  found_acme(owner);
  auto identity = org_identity_for_session(owner.state, *owner.chip);
  ASSERT_TRUE(identity) << proto::error_kind_name(identity.error());
  // A reference into the owner's state, so it also shows the administrator list that is assigned
  // further down.
  const proto::OrgRecord& record = owner.record();
  EXPECT_EQ(identity->org_id, record.org_id);
  EXPECT_EQ(identity->name, "Acme");
  EXPECT_EQ(identity->owner_key, record.org_key);
  ASSERT_EQ(identity->admin_keys.size(), record.admins.size());
  EXPECT_EQ(identity->admin_keys[0], record.admins[0].admin_key);
  // The shared key of the key set: the one every member derives its access value from.
  auto keys = platform::admin_signing_key(owner.state, *owner.chip).value();
  // The comparison runs over the length of `policy_key`, so the shared key must be at least that
  // long.
  EXPECT_TRUE(std::equal(identity->policy_key.bytes.begin(), identity->policy_key.bytes.end(),
                         keys.shared_key.view().begin()));
  // An auditor approves nothing: the identity names the approver keys only.
  auto admins = owner.record().admins;
  // The auditor is a copy of the first administrator with its own user, key and role. Without the
  // filter on roles its key would appear as a second entry in `admin_keys`.
  proto::OrgAdmin auditor = admins[0];
  auditor.user_id = proto::AddressText::from("audrey").value();
  auditor.admin_key = crypto::generate_identity_key().value().public_key();
  auditor.role = proto::AdminRole::Auditor;
  ASSERT_TRUE(admins.push(std::move(auditor)));
  owner.record().admins = std::move(admins);
  auto approvers = org_identity_for_session(owner.state, *owner.chip);
  ASSERT_TRUE(approvers) << proto::error_kind_name(approvers.error());
  ASSERT_EQ(approvers->admin_keys.size(), 1u);
  EXPECT_EQ(approvers->admin_keys[0], record.admins[0].admin_key);
  // A member, or no organisation: not_admin.
  BindingMember m;
  // This is the same chip that has just served the administrator, so the refusal comes from the
  // form of the state and not from the key store.
  EXPECT_EQ(org_identity_for_session(m.state, *owner.chip).error(), ErrorKind::NotAdmin);
  EXPECT_EQ(org_identity_for_session(proto::BusinessState{}, *owner.chip).error(),
            ErrorKind::NotAdmin);
}

}  // namespace
}  // namespace vantrel::api::business
