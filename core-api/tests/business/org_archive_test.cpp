// The compliance archive and the wipe orders as single sections of the policy: the node card
// checked, the changes of the protected part waiting for the second owner, the refusals that
// leave the state as it was.

#include "vantrel/api/business/org_archive.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "org_parties.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/org/archive.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/testing/fixed_identity.hpp"

namespace vantrel::api::business {
namespace {

using proto::AdminRole;
using proto::ErrorKind;
using namespace parties;  // NOLINT: the helpers of the administrator devices

// Builds the text of a signed node card for the given organisation. Identity, X25519 secret and
// KEM seed come from fixed bytes, so two cards made here describe the same node and differ only
// through org_id.
std::string node_card_text(const proto::OrgId& org_id) {
  const crypto::IdentityKey identity = vantrel::testing::fixed_identity(40);
  std::array<std::uint8_t, 32> secret{};
  secret.fill(41);
  std::array<std::uint8_t, 64> kem_seed{};
  kem_seed.fill(42);
  proto::ArchiveNodeCard card;
  card.org_id = org_id;
  card.node.identity_key = identity.public_key();
  // Derived from the key that signs the card, so that device id, identity key and signature agree.
  card.node.device_id = crypto::device_id_of_key(identity.public_key());
  card.node.kind = proto::DeviceKind::Archive;
  card.x25519_key.bytes = crypto::x25519_public_key(crypto::Key32{secret}.view());
  card.kem_key = crypto::kem_keypair_from_seed(kem_seed).public_key();
  card.stamp = 5;
  return proto::encode_archive_node_text(crypto::sign_archive_node_card(identity, card).value())
      .value();
}

// Ann founds the organisation and makes Ben its second owner. Pia is constructed but holds no role
// until a test gives her one.
struct TwoOwners : ::testing::Test {
  Party ann{1, "ann"};
  Party ben{2, "ben"};
  Party pia{3, "pia"};
  void SetUp() override {
    found_acme(ann);
    // No approver is named because Ann is still the only one; once Ben is an owner, a further
    // administrator needs his approval too.
    make_admin(ann, ben, AdminRole::Owner);
    sync_copy(ann, ben);
  }
};
struct OrgArchiveSettings : TwoOwners {};
struct OrgWipeOrders : TwoOwners {};

TEST_F(OrgArchiveSettings, WaitForTheSecondOwnerAndShowAsSet) {
  const std::string card = node_card_text(ann.record().org_id);
  // The card is padded with blanks and a newline on purpose: the view further down must show it
  // without them.
  const ipc::ArchiveSettings settings{true, "  " + card + "\n", 400, 48};
  auto proposed = set_org_archive(ann.state, *ann.chip, settings, kOrgNow);
  ASSERT_TRUE(proposed) << proto::error_kind_name(proposed.error());
  // The outer result says the call succeeded, the inner bool whether the change is in effect.
  // False means it waits for another approval.
  EXPECT_FALSE(*proposed);
  EXPECT_EQ(org_archive_view(ann.state).value(), ipc::ArchiveSettings{});

  // Ben can approve only what his own copy holds, so the proposal has to travel before its id is
  // looked up there.
  sync_copy(ann, ben);
  ASSERT_TRUE(approve_change(ben.state, *ben.chip, only_pending_id(ben), kOrgNow + 1).value());
  const ipc::ArchiveSettings shown{true, card, 400, 48};
  EXPECT_EQ(org_archive_view(ben.state).value(), shown);

  // The same settings again change nothing protected: applied at once.
  EXPECT_TRUE(set_org_archive(ben.state, *ben.chip, shown, kOrgNow + 2).value());
  EXPECT_TRUE(ben.record().pending.empty());
}

TEST_F(OrgArchiveSettings, Refusals) {
  proto::OrgId other{};
  other.fill(0x43);
  // Built exactly like a good card except for the organisation, which leaves the mismatch as the
  // ground for refusal.
  const std::string foreign = node_card_text(other);
  std::string broken = node_card_text(ann.record().org_id);
  // Changes one character in the middle and keeps the length: an 'A' becomes 'B', any other
  // character becomes 'A', so the text is sure to differ.
  broken[broken.size() / 2] = broken[broken.size() / 2] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    ipc::ArchiveSettings settings;
    ErrorKind expected;
  };
  // The text that is no card comes with the archive off, so a node text is checked even then. The
  // last case has a good card, and its 169 is one hour past the limit.
  const std::vector<Case> cases = {
      {"on with a blank node", {true, "  ", 30, 24}, ErrorKind::InvalidSettings},
      {"on without a node", {true, std::nullopt, 30, 24}, ErrorKind::InvalidSettings},
      {"a card of another organisation", {true, foreign, 30, 24}, ErrorKind::InvalidSettings},
      {"a card that does not verify", {true, broken, 30, 24}, ErrorKind::InvalidSettings},
      {"a text that is no card",
       {false, "vantrel-archive:AAAA", 30, 24},
       ErrorKind::InvalidSettings},
      {"a confirmation past 168 hours",
       {true, node_card_text(ann.record().org_id), 30, 169},
       ErrorKind::InvalidSettings},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share Ann's state, so each relies on the one before having left no proposal
    // behind.
    const auto before = ann.state;
    auto r = set_org_archive(ann.state, *ann.chip, c.settings, kOrgNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected) << proto::error_kind_name(r.error());
    EXPECT_EQ(ann.state, before);
  }

  // Off without a node is the stored default: nothing protected changes, applied at once.
  EXPECT_TRUE(set_org_archive(ann.state, *ann.chip, {false, std::nullopt, 0, 0}, kOrgNow).value());

  // A sole owner cannot change the protected part; a member or none has no archive view.
  Party solo(5, "solo");
  found_acme(solo);
  const auto before = solo.state;
  // The 90 makes this a protected change, whereas the same call with 0 was applied at once for
  // Ann.
  auto alone = set_org_archive(solo.state, *solo.chip, {false, std::nullopt, 90, 0}, kOrgNow);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error(), ErrorKind::SecondAdminRequired);
  EXPECT_EQ(solo.state, before);
  EXPECT_EQ(org_archive_view(proto::BusinessState{}).error(), ErrorKind::NotAdmin);
}

TEST_F(OrgWipeOrders, ProposeOnceAndNeedTwoAdministrators) {
  const std::string device = "00112233445566778899AABBCCDDEEFF";
  // Blanks around the id and capital digits are accepted; the stored order reads back in lower
  // case.
  auto ordered = order_device_wipe(ann.state, *ann.chip, " " + device + " ", kOrgNow);
  ASSERT_TRUE(ordered) << proto::error_kind_name(ordered.error());
  EXPECT_FALSE(*ordered);
  ASSERT_EQ(ann.record().pending.size(), 1u);
  sync_copy(ann, ben);
  ASSERT_TRUE(approve_change(ben.state, *ben.chip, only_pending_id(ben), kOrgNow + 1).value());
  const auto& wipe = ben.record().policy.document.devices.wipe;
  ASSERT_EQ(wipe.size(), 1u);
  EXPECT_EQ(proto::id16_to_hex(wipe[0]), "00112233445566778899aabbccddeeff");

  // The same device again proposes nothing: the order is in effect.
  const auto before_again = ben.state;
  EXPECT_TRUE(order_device_wipe(ben.state, *ben.chip, device, kOrgNow + 2).value());
  EXPECT_EQ(ben.state, before_again);

  Party solo(5, "solo");
  found_acme(solo);
  // An owner and an auditor: the auditor approves nothing, so the order could never pass.
  Party ola(6, "ola");
  make_admin(solo, ola, AdminRole::Auditor);
  struct Case {
    const char* name;
    Party* actor;
    std::string text;
    ErrorKind expected;
  };
  // Dropping the first digit leaves 31, and putting "g" in front restores 32, so the second case
  // tests the character and not the length.
  const std::vector<Case> cases = {
      {"31 digits", &ann, device.substr(1), ErrorKind::NotFound},
      {"a letter that is no digit", &ann, "g" + device.substr(1), ErrorKind::NotFound},
      {"an owner beside an auditor", &solo, device, ErrorKind::SecondAdminRequired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = c.actor->state;
    auto r = order_device_wipe(c.actor->state, *c.actor->chip, c.text, kOrgNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected) << proto::error_kind_name(r.error());
    EXPECT_EQ(c.actor->state, before);
  }
}

TEST_F(OrgWipeOrders, OnlyOwnersAndPolicyAdministratorsOrderThemOrSetTheArchive) {
  make_admin(ann, pia, AdminRole::SeatAdmin, {&ben});
  const auto before = pia.state;
  // Both calls carry well-formed input, so the refusals come from Pia's role alone.
  EXPECT_EQ(order_device_wipe(pia.state, *pia.chip, std::string(32, 'a'), kOrgNow).error(),
            ErrorKind::NotAdmin);
  EXPECT_EQ(set_org_archive(pia.state, *pia.chip, {false, std::nullopt, 0, 0}, kOrgNow).error(),
            ErrorKind::NotAdmin);
  EXPECT_EQ(pia.state, before);
  // Reading needs no role.
  EXPECT_TRUE(org_archive_view(pia.state));
}

}  // namespace
}  // namespace vantrel::api::business
