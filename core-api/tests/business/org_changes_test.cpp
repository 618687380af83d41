// Changes that wait for a second administrator, over real key stores: each administrator device
// holds its own copy of the record with its secrets sealed to its own device key; copies travel
// as the sealed sync record. Proposals, approvals and the pass; the refusals that leave the state
// as it was; the changes the pass drops and the reason it logs.

#include "vantrel/api/business/org_changes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "org_parties.hpp"
#include "vantrel/api/business/org_roles.hpp"
#include "vantrel/api/business/org_sync.hpp"
#include "vantrel/api/business/org_views.hpp"
#include "vantrel/api/business/rotation.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/org/org_admin.hpp"
#include "vantrel/crypto/org/org_rekey.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/proto/org/org_admin.hpp"
#include "vantrel/proto/org/org_rekey.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/testing/swtpm.hpp"

namespace vantrel::api::business {
namespace {

using proto::AdminRole;
using proto::ErrorKind;
using namespace parties;  // NOLINT: the helpers of the administrator devices

TEST(OrgPendingChanges, TwoAdministratorDevicesOnSwtpmApproveThroughTheSyncedCopy) {
  VANTREL_SWTPM(tpm);
  const std::string tcti = tpm.tcti();
  Party ann(1, "ann", &tcti);
  Party ben(2, "ben", &tcti);
  found_acme(ann);

  // One owner: the new administrator takes effect at once (one approver, one approval needed).
  make_admin(ann, ben, AdminRole::Owner);
  for (Party* p : {&ann, &ben}) {
    auto key = p->chip->open_key(p->admin().chip_key_name.view());
    ASSERT_TRUE(key);
    EXPECT_TRUE((*key)->is_hardware_backed());
  }
  ASSERT_EQ(ann.record().admins.size(), 2u);
  EXPECT_EQ(ann.record().admins[1].user_id.view(), ben.user_text());
  EXPECT_EQ(ann.record().admins[1].address->view(), ben.user.handle + "@acme.test");

  // A protected change waits for the second owner, on the other device.
  const auto document = with_min_days(ann.record().policy.document, 30);
  auto proposed = business_policy_change(ann.state, *ann.chip, document, kOrgNow + 10);
  ASSERT_TRUE(proposed) << proto::error_kind_name(proposed.error());
  EXPECT_FALSE(*proposed);
  EXPECT_EQ(ann.record().policy.version, 0u);
  const std::string id = only_pending_id(ann);
  EXPECT_EQ(org_membership_view(ann.state, kOrgNow + 10).pending.at(0).id, id);

  // The record travels as the sync text, sealed with the organisation's second key.
  auto to_ben = org_sync_text(ann.state, *ann.chip);
  ASSERT_TRUE(to_ben) << proto::error_kind_name(to_ben.error());
  ASSERT_TRUE(import_org_sync(ben.state, *ben.chip, *to_ben));
  auto approved = approve_change(ben.state, *ben.chip, id, kOrgNow + 20);
  ASSERT_TRUE(approved) << proto::error_kind_name(approved.error());
  EXPECT_TRUE(*approved);
  EXPECT_EQ(ben.record().policy.document, document);
  EXPECT_EQ(ben.record().policy.version, 1u);
  ASSERT_EQ(ben.record().policy.approvals.size(), 2u);
  EXPECT_EQ(ben.record().policy.approvals[0].admin_key, ann.record().admins[0].admin_key);
  EXPECT_EQ(ben.record().policy.approvals[1].admin_key, ben.record().admins[1].admin_key);
  EXPECT_TRUE(ben.record().pending.empty());
  EXPECT_EQ(ben.record().changed_by.view(), ben.user_text());

  // Back on the first device: the applied policy, nothing pending, and approving again is gone.
  auto to_ann = org_sync_text(ben.state, *ben.chip);
  ASSERT_TRUE(to_ann);
  ASSERT_TRUE(import_org_sync(ann.state, *ann.chip, *to_ann));
  EXPECT_EQ(ann.record(), ben.record());
  auto again = approve_change(ann.state, *ann.chip, id, kOrgNow + 30);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ErrorKind::NotFound);
}

// Removing one of two administrators needs the removed one's approval, which puts the removal
// into effect on its own device: that device still hands on the record of its own last change,
// and nothing once another's change removed it.
TEST(OrgPendingChanges, TheApprovalThatRemovedItsOwnAdministratorIsHandedOnByItsDevice) {
  Party ann(1, "ann");
  Party ben(2, "ben");
  Party cat(3, "cat");
  found_acme(ann);
  make_admin(ann, ben, AdminRole::PolicyAdmin);
  ASSERT_FALSE(propose_remove_admin(ann.state, *ann.chip, ben.user_text(), kOrgNow).value());
  ASSERT_TRUE(import_org_sync(ben.state, *ben.chip, org_sync_text(ann.state, *ann.chip).value()));
  ASSERT_TRUE(approve_change(ben.state, *ben.chip, only_pending_id(ben), kOrgNow + 10).value());
  EXPECT_FALSE(is_org_admin(ben.state));
  auto to_ann = org_sync_text(ben.state, *ben.chip);
  ASSERT_TRUE(to_ann) << proto::error_kind_name(to_ann.error());
  ASSERT_TRUE(import_org_sync(ann.state, *ann.chip, *to_ann));
  EXPECT_EQ(ann.record(), ben.record());
  ASSERT_EQ(ann.record().admins.size(), 1u);
  EXPECT_EQ(ann.record().admins[0].user_id.view(), ann.user_text());

  // Cat, made an owner, asks for his own removal; Ann's approval puts it into effect on her
  // device, and Cat's device, which learns of it from her copy, hands out nothing.
  make_admin(ann, cat, AdminRole::Owner);
  ASSERT_FALSE(propose_remove_admin(cat.state, *cat.chip, cat.user_text(), kOrgNow + 20).value());
  ASSERT_TRUE(import_org_sync(ann.state, *ann.chip, org_sync_text(cat.state, *cat.chip).value()));
  ASSERT_TRUE(approve_change(ann.state, *ann.chip, only_pending_id(ann), kOrgNow + 30).value());
  ASSERT_TRUE(import_org_sync(cat.state, *cat.chip, org_sync_text(ann.state, *ann.chip).value()));
  EXPECT_FALSE(is_org_admin(cat.state));
  auto refused = org_sync_text(cat.state, *cat.chip);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrorKind::NotAdmin);
}

TEST(OrgPendingChanges, AnApprovalWhoseSignerWasRemovedStaysStoredAndIsNotCounted) {
  Party ann(1, "ann");
  Party ben(2, "ben");
  Party cat(3, "cat");
  found_acme(ann);
  make_admin(ann, ben, AdminRole::Owner);
  make_admin(ann, cat, AdminRole::Owner, {&ben});
  sync_copy(ann, ben);
  sync_copy(ann, cat);

  // Ann proposes a protected policy; then Ben and Cat remove Ann.
  ASSERT_FALSE(business_policy_change(ann.state, *ann.chip,
                                      with_min_days(ann.record().policy.document, 7), kOrgNow)
                   .value());
  const std::string policy_id = only_pending_id(ann);
  sync_copy(ann, ben);
  ASSERT_FALSE(propose_remove_admin(ben.state, *ben.chip, ann.user_text(), kOrgNow).value());
  sync_copy(ben, cat);
  std::string removal_id;
  for (const auto& p : cat.record().pending) {
    if (std::holds_alternative<proto::RemoveAdmin>(p.change)) removal_id = proto::id16_to_hex(p.id);
  }
  ASSERT_TRUE(approve_change(cat.state, *cat.chip, removal_id, kOrgNow + 5).value());
  ASSERT_EQ(cat.record().admins.size(), 2u);
  EXPECT_EQ(cat.record().rotation.due_since, kOrgNow + 5);

  // Ben's approval makes two stored approvals, only one of them by an administrator.
  sync_copy(cat, ben);
  EXPECT_FALSE(approve_change(ben.state, *ben.chip, policy_id, kOrgNow + 6).value());
  ASSERT_EQ(ben.record().pending.size(), 1u);
  EXPECT_EQ(ben.record().pending[0].approvals.size(), 2u);
  EXPECT_EQ(org_membership_view(ben.state, kOrgNow + 6).pending.at(0).approvals, 2u);

  // Cat's is the second that counts; the policy keeps only the approvals that counted.
  sync_copy(ben, cat);
  EXPECT_TRUE(approve_change(cat.state, *cat.chip, policy_id, kOrgNow + 7).value());
  EXPECT_EQ(cat.record().policy.version, 1u);
  ASSERT_EQ(cat.record().policy.approvals.size(), 2u);
  EXPECT_EQ(cat.record().policy.approvals[0].admin_key, ben.record().admins[0].admin_key);
  EXPECT_EQ(cat.record().policy.approvals[1].admin_key, cat.record().admins[1].admin_key);
}

TEST(OrgPendingChanges, UnprotectedEditsApplyAtOnceAndTheRotationDeadlineStopsPolicyChanges) {
  Party ann(1, "ann");
  found_acme(ann);
  auto document = ann.record().policy.document;
  document.retention.max_days = 365;
  const std::uint64_t version = ann.record().version;
  auto applied = business_policy_change(ann.state, *ann.chip, document, kOrgNow + 1);
  ASSERT_TRUE(applied) << proto::error_kind_name(applied.error());
  EXPECT_TRUE(*applied);
  EXPECT_EQ(ann.record().policy.document, document);
  EXPECT_EQ(ann.record().policy.version, 1u);
  EXPECT_EQ(ann.record().policy.issued_at, kOrgNow + 1);
  EXPECT_TRUE(ann.record().policy.approvals.empty());
  EXPECT_EQ(ann.record().version, version + 1);

  // The basic form goes the same way: a form of unprotected values applies at once.
  auto form = ipc::basic_policies_of(ann.record().policy.document);
  form.allow_print = false;
  EXPECT_TRUE(set_org_policies(ann.state, *ann.chip, form, kOrgNow + 2).value());
  EXPECT_FALSE(ann.record().policy.document.content.print);
  EXPECT_EQ(ann.record().policy.version, 2u);

  // Three days after a removal, no policy change until the keys are rotated.
  ann.record().rotation.due_since = kOrgNow;
  document.retention.max_days = 300;
  EXPECT_TRUE(business_policy_change(ann.state, *ann.chip, document, kOrgNow + 259'199).value());
  const auto before = ann.state;
  auto late = business_policy_change(ann.state, *ann.chip, document, kOrgNow + 259'200);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), ErrorKind::RotationRequired);
  EXPECT_EQ(ann.state, before);
}

// Three administrators: Ann and Ben owners, Pia policy administrator (three approvers, so the
// administrator kinds need two approvals), and Ola, an auditor.
struct OrgPendingChangesOfThree : ::testing::Test {
  Party ann{1, "ann"};
  Party ben{2, "ben"};
  Party pia{3, "pia"};
  Party ola{4, "ola"};
  void SetUp() override {
    found_acme(ann);
    make_admin(ann, ben, AdminRole::Owner);
    make_admin(ann, pia, AdminRole::PolicyAdmin, {&ben});
    make_admin(ann, ola, AdminRole::Auditor, {&ben});
    sync_copy(ann, ben);
    sync_copy(ann, pia);
    sync_copy(ann, ola);
  }
  std::string id_where(Party& p, std::string_view user) {
    for (const auto& c : p.record().pending) {
      if (std::visit(
              [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, proto::SetRole> ||
                              std::is_same_v<T, proto::RemoveAdmin>) {
                  return x.user_id.view() == user;
                } else if constexpr (std::is_same_v<T, proto::AddAdmin>) {
                  return x.request.address.view() == user;
                } else {
                  return user.empty();
                }
              },
              c.change)) {
        return proto::id16_to_hex(c.id);
      }
    }
    return {};
  }
};

// A second approval that does not verify is never counted, whatever it claims: over another
// change, id or policy version, with a flipped byte, for another organisation, made under one
// approver's key and labelled as another's, or the proposer's own again. Each leaves the change
// waiting and the record as it was; the genuine approval then puts it into effect.
TEST_F(OrgPendingChangesOfThree, ForgedApprovalsLeaveTheChangePending) {
  auto ben_key = open_admin_key(ben.state, *ben.chip);
  auto pia_key = open_admin_key(pia.state, *pia.chip);
  ASSERT_TRUE(ben_key && pia_key);
  const proto::BusinessState base = ann.state;
  const proto::OrgId org_id = ann.record().org_id;
  struct Proposal {
    const char* what;
    std::function<KindResult<bool>(Party&)> propose;
    proto::AdminChange other;  // another change of the same kind
  };
  const Proposal proposals[] = {
      {"removing Ola",
       [&](Party& p) { return propose_remove_admin(p.state, *p.chip, ola.user_text(), kOrgNow); },
       proto::RemoveAdmin{proto::AddressText::copy(pia.user_text()).value()}},
      {"Ola's role",
       [&](Party& p) {
         return propose_role(p.state, *p.chip, ola.user_text(), AdminRole::PolicyAdmin, kOrgNow);
       },
       proto::SetRole{proto::AddressText::copy(ola.user_text()).value(), AdminRole::Owner}},
      {"a protected policy",
       [&](Party& p) {
         return business_policy_change(p.state, *p.chip,
                                       with_min_days(p.record().policy.document, 7), kOrgNow);
       },
       proto::PolicyChange{with_min_days(ann.record().policy.document, 8), 1}},
  };
  using Forge = std::function<proto::ChangeApproval(const proto::PendingChange&)>;
  const auto signed_by = [&](const crypto::IdentityKey& key, const proto::OrgId& org,
                             const proto::Id16& id, const proto::AdminChange& change) {
    return sign_change_approval(key, org, id, change).value();
  };
  for (const Proposal& proposal : proposals) {
    SCOPED_TRACE(proposal.what);
    const struct {
      const char* what;
      Forge forge;
    } forgeries[] = {
        {"signed over another id (a policy: another version)",
         [&](const proto::PendingChange& c) {
           if (const auto* policy = std::get_if<proto::PolicyChange>(&c.change)) {
             // A policy approval names the version, not the change's id.
             auto a = signed_by(*ben_key, org_id, c.id,
                                proto::PolicyChange{policy->document, policy->version + 1});
             a.version = policy->version;
             return a;
           }
           proto::Id16 other_id = c.id;
           other_id[0] ^= 1;
           return signed_by(*ben_key, org_id, other_id, c.change);
         }},
        {"signed over another change",
         [&](const proto::PendingChange& c) {
           return signed_by(*ben_key, org_id, c.id, proposal.other);
         }},
        {"a flipped byte",
         [&](const proto::PendingChange& c) {
           auto a = signed_by(*ben_key, org_id, c.id, c.change);
           a.signature.bytes[a.signature.bytes.size() / 2] ^= 0x40;
           return a;
         }},
        {"another organisation's id",
         [&](const proto::PendingChange& c) {
           proto::OrgId other_org = org_id;
           other_org[5] ^= 1;
           return signed_by(*ben_key, other_org, c.id, c.change);
         }},
        {"made by Pia under Ben's key",
         [&](const proto::PendingChange& c) {
           auto a = signed_by(*pia_key, org_id, c.id, c.change);
           a.admin_key = signed_by(*ben_key, org_id, c.id, c.change).admin_key;
           return a;
         }},
        {"the proposer's own again", [&](const proto::PendingChange& c) { return c.approvals[0]; }},
    };
    for (const auto& forgery : forgeries) {
      SCOPED_TRACE(forgery.what);
      ann.state = base;
      ASSERT_FALSE(proposal.propose(ann).value());
      auto list = std::move(ann.record().pending).into_vector();
      ASSERT_EQ(list.size(), 1u);
      ASSERT_TRUE(list[0].approvals.push(forgery.forge(list[0])));
      ann.record().pending = PendingList::from(std::move(list)).value();
      const proto::OrgRecord before = ann.record();
      auto applied = apply_pending_changes(ann.state, *ann.chip, kOrgNow + 1, before.pending);
      ASSERT_TRUE(applied) << proto::error_kind_name(applied.error());
      EXPECT_FALSE(*applied);
      EXPECT_EQ(ann.record().pending, before.pending);
      EXPECT_EQ(ann.record().admins, before.admins);
      EXPECT_EQ(ann.record().policy, before.policy);
    }
    // Ben's genuine approval is the second that counts.
    ann.state = base;
    ASSERT_FALSE(proposal.propose(ann).value());
    auto list = std::move(ann.record().pending).into_vector();
    ASSERT_TRUE(list[0].approvals.push(signed_by(*ben_key, org_id, list[0].id, list[0].change)));
    ann.record().pending = PendingList::from(std::move(list)).value();
    auto applied = apply_pending_changes(ann.state, *ann.chip, kOrgNow + 1, ann.record().pending);
    ASSERT_TRUE(applied) << proto::error_kind_name(applied.error());
    EXPECT_TRUE(*applied);
    EXPECT_TRUE(ann.record().pending.empty());
  }
}

TEST_F(OrgPendingChangesOfThree, RefusalsAnswerTheirKindAndLeaveTheStateAsItWas) {
  // Fill Ann's list with a policy change so that duplicates and the full list can be tried.
  ASSERT_FALSE(business_policy_change(ann.state, *ann.chip,
                                      with_min_days(ann.record().policy.document, 9), kOrgNow)
                   .value());
  ASSERT_FALSE(
      propose_role(ann.state, *ann.chip, pia.user_text(), AdminRole::SeatAdmin, kOrgNow).value());
  const std::string policy_id = id_where(ann, "");
  Party stranger(9, "sam");
  const std::string foreign_request = [&] {
    proto::OrgId other{};
    other.fill(0x55);
    return ask_to_administer(stranger, other, kOrgNow).text;
  }();
  const std::string unseated_request =
      ask_to_administer(stranger, ann.record().org_id, kOrgNow).text;
  const std::string long_user(48, 'a');

  struct Case {
    const char* name;
    Party* actor;
    std::function<KindResult<bool>(Party&)> run;
    ErrorKind expected;
  };
  const std::vector<Case> cases = {
      {"an unknown user", &ann,
       [&](Party& p) {
         return propose_remove_admin(p.state, *p.chip, "nobody.aaaa-bbbb-cccc", kOrgNow);
       },
       ErrorKind::NotFound},
      {"a user text over 47 bytes", &ann,
       [&](Party& p) { return propose_remove_admin(p.state, *p.chip, long_user, kOrgNow); },
       ErrorKind::InvalidUserId},
      {"a policy administrator proposing an administrator change", &pia,
       [&](Party& p) { return propose_remove_admin(p.state, *p.chip, ben.user_text(), kOrgNow); },
       ErrorKind::NotAdmin},
      {"an auditor approving", &ola,
       [&](Party& p) { return approve_change(p.state, *p.chip, policy_id, kOrgNow); },
       ErrorKind::NotAdmin},
      {"an auditor changing policy", &ola,
       [&](Party& p) {
         return business_policy_change(p.state, *p.chip, p.record().policy.document, kOrgNow);
       },
       ErrorKind::NotAdmin},
      {"approving one's own change", &ann,
       [&](Party& p) { return approve_change(p.state, *p.chip, policy_id, kOrgNow); },
       ErrorKind::NeedsApproval},
      {"an id that is not 32 hexadecimal digits", &ann,
       [&](Party& p) { return approve_change(p.state, *p.chip, "0123", kOrgNow); },
       ErrorKind::NotFound},
      {"an id of no waiting change", &ann,
       [&](Party& p) { return approve_change(p.state, *p.chip, std::string(32, 'a'), kOrgNow); },
       ErrorKind::NotFound},
      {"a second policy change", &ann,
       [&](Party& p) {
         return business_policy_change(p.state, *p.chip,
                                       with_min_days(p.record().policy.document, 10), kOrgNow);
       },
       ErrorKind::NeedsApproval},
      {"a role change for a user whose role change waits", &ann,
       [&](Party& p) {
         return propose_role(p.state, *p.chip, pia.user_text(), AdminRole::Auditor, kOrgNow);
       },
       ErrorKind::NeedsApproval},
      {"a policy the validation refuses", &ann,
       [&](Party& p) {
         auto d = p.record().policy.document;
         d.retention.max_days = 5;
         d.retention.min_days = 50;
         return business_policy_change(p.state, *p.chip, d, kOrgNow);
       },
       ErrorKind::InvalidSettings},
      {"a request text that does not read", &ann,
       [&](Party& p) {
         return propose_admin(p.state, *p.chip, "vantrel-org-admin:AAAA", AdminRole::Owner,
                              kOrgNow);
       },
       ErrorKind::InvalidLink},
      {"a request for another organisation", &ann,
       [&](Party& p) {
         return propose_admin(p.state, *p.chip, foreign_request, AdminRole::Owner, kOrgNow);
       },
       ErrorKind::VerificationFailed},
      {"a request issued 15 days ago", &ann,
       [&](Party& p) {
         return propose_admin(p.state, *p.chip, unseated_request, AdminRole::Owner,
                              kOrgNow + 1'209'601);
       },
       ErrorKind::VerificationFailed},
      {"a request from a user without a seat", &ann,
       [&](Party& p) {
         return propose_admin(p.state, *p.chip, unseated_request, AdminRole::Owner, kOrgNow);
       },
       ErrorKind::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const proto::BusinessState before = c.actor->state;
    auto r = c.run(*c.actor);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected) << proto::error_kind_name(r.error());
    EXPECT_EQ(c.actor->state, before);
  }
}

TEST_F(OrgPendingChangesOfThree, OwnerRulesDuplicatesAndTheFullList) {
  // The only owner may not be removed or demoted; oneself may go while another owner stays.
  Party solo(5, "solo");
  found_acme(solo);
  for (auto* run :
       {+[](Party& p) { return propose_remove_admin(p.state, *p.chip, p.user_text(), kOrgNow); },
        +[](Party& p) {
          return propose_role(p.state, *p.chip, p.user_text(), AdminRole::SeatAdmin, kOrgNow);
        }}) {
    const auto before = solo.state;
    auto r = run(solo);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrorKind::InvalidSettings);
    EXPECT_EQ(solo.state, before);
  }
  EXPECT_FALSE(propose_remove_admin(ann.state, *ann.chip, ann.user_text(), kOrgNow).value());

  // Eight changes wait at most; the ninth is needs_approval.
  for (const auto* p : {&ben, &pia, &ola}) {
    (void)propose_role(ann.state, *ann.chip, p->user_text(), AdminRole::SeatAdmin, kOrgNow);
  }
  ASSERT_FALSE(business_policy_change(ann.state, *ann.chip,
                                      with_min_days(ann.record().policy.document, 9), kOrgNow)
                   .value());
  // Fill the rest with copies under fresh ids: the list's bound, not the duplicate rule, refuses.
  auto pending = ann.record().pending.items();
  while (pending.size() < proto::kPendingChangesMax) {
    auto copy = pending.back();
    copy.id[0] = static_cast<std::uint8_t>(copy.id[0] + 1);
    copy.change = proto::RemoveAdmin{proto::AddressText::copy("x.aaaa-bbbb-cccc").value()};
    copy.id[1] = static_cast<std::uint8_t>(pending.size());
    pending.push_back(copy);
  }
  ann.record().pending = PendingList::from(pending).value();
  const auto before = ann.state;
  auto ninth =
      propose_admin(ann.state, *ann.chip, "vantrel-org-admin:AAAA", AdminRole::Owner, kOrgNow);
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error(), ErrorKind::InvalidLink);  // the text is checked before the list
  auto ninth_removal = propose_remove_admin(ann.state, *ann.chip, ben.user_text(), kOrgNow);
  ASSERT_FALSE(ninth_removal);
  EXPECT_EQ(ninth_removal.error(), ErrorKind::NeedsApproval);
  EXPECT_EQ(ann.state, before);
}

TEST_F(OrgPendingChangesOfThree, ApprovalsCancellationAndTheUpperCaseId) {
  ASSERT_FALSE(
      propose_role(ann.state, *ann.chip, ola.user_text(), AdminRole::SeatAdmin, kOrgNow).value());
  std::string id = id_where(ann, ola.user_text());
  ASSERT_EQ(id.size(), 32u);
  sync_copy(ann, ben);

  // A second approval from the same administrator is refused; the id may be given in capitals.
  std::string upper = id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto approved = approve_change(ben.state, *ben.chip, upper, kOrgNow + 1);
  ASSERT_TRUE(approved) << proto::error_kind_name(approved.error());
  EXPECT_TRUE(*approved);
  EXPECT_EQ(proto::find_org_admin(ben.record(), ola.user_text())->role, AdminRole::SeatAdmin);
  sync_copy(ben, ann);

  // Cancelling: the proposer or an owner; a policy administrator who did not propose may not.
  ASSERT_FALSE(
      propose_role(ann.state, *ann.chip, pia.user_text(), AdminRole::SeatAdmin, kOrgNow).value());
  id = id_where(ann, pia.user_text());
  sync_copy(ann, pia);
  const auto before = pia.state;
  auto refused = cancel_change(pia.state, id, kOrgNow + 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrorKind::NotAdmin);
  EXPECT_EQ(pia.state, before);
  sync_copy(ann, ben);
  const std::uint64_t version = ben.record().version;
  ASSERT_TRUE(cancel_change(ben.state, id, kOrgNow + 3));
  EXPECT_TRUE(ben.record().pending.empty());
  EXPECT_EQ(ben.record().version, version + 1);
  auto gone = cancel_change(ben.state, id, kOrgNow + 4);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), ErrorKind::NotFound);
}

TEST_F(OrgPendingChangesOfThree, ChangesThePassDropsVanishWithTheirReasonLogged) {
  struct Case {
    const char* name;
    // Makes the change wait on Ann's copy and arranges Pia's copy; answers its id.
    std::function<std::string()> arrange;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"a policy version that moved on",
       [&] {
         EXPECT_FALSE(business_policy_change(ann.state, *ann.chip,
                                             with_min_days(ann.record().policy.document, 3),
                                             kOrgNow)
                          .value());
         sync_copy(ann, pia);
         pia.record().policy.version += 1;  // another device's copy accepted a policy meanwhile
         return id_where(pia, "");
       },
       "policy_stale"},
      {"a target that is gone",
       [&] {
         EXPECT_FALSE(propose_remove_admin(ann.state, *ann.chip, ola.user_text(), kOrgNow).value());
         sync_copy(ann, pia);
         auto admins = std::move(pia.record().admins).into_vector();
         admins.pop_back();  // Ola, removed on another copy
         pia.record().admins = decltype(pia.record().admins)::from(admins).value();
         return id_where(pia, ola.user_text());
       },
       "target_gone"},
      {"a role change that would leave no owner",
       [&] {
         EXPECT_FALSE(
             propose_role(ann.state, *ann.chip, ann.user_text(), AdminRole::SeatAdmin, kOrgNow)
                 .value());
         EXPECT_FALSE(
             propose_role(ann.state, *ann.chip, ben.user_text(), AdminRole::SeatAdmin, kOrgNow)
                 .value());
         sync_copy(ann, pia);
         EXPECT_TRUE(
             approve_change(pia.state, *pia.chip, id_where(pia, ann.user_text()), kOrgNow).value());
         return id_where(pia, ben.user_text());
       },
       "owner_lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases.front()) {
      for (auto* p : {&ann, &ben, &pia, &ola}) p->state = {};
      SetUp();
    }
    const std::string id = c.arrange();
    ASSERT_EQ(id.size(), 32u);
    const proto::PendingChange change = pia.record().pending[static_cast<std::size_t>(
        std::find_if(pia.record().pending.begin(), pia.record().pending.end(),
                     [&](const auto& p) { return proto::id16_to_hex(p.id) == id; }) -
        pia.record().pending.begin())];
    auto capture = std::make_shared<rt::log::CaptureLayer>();
    rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {capture});
    const auto admins = pia.record().admins;
    const auto policy = pia.record().policy;
    auto r = approve_change(pia.state, *pia.chip, id, kOrgNow + 1);
    rt::log::uninstall();
    ASSERT_TRUE(r) << proto::error_kind_name(r.error());
    EXPECT_FALSE(*r);
    EXPECT_EQ(pia.record().admins, admins);
    EXPECT_EQ(pia.record().policy, policy);
    for (const auto& row : org_membership_view(pia.state, kOrgNow + 1).pending) {
      EXPECT_NE(row.id, id);
    }
    const auto logged = capture->named("org_change_dropped");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, rt::log::Level::Info);
    EXPECT_EQ(logged[0].target, "vantrel::api::business");
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"kind", std::string(proto::admin_change_kind(change.change))},
        {"digest", proto::key32_to_hex(change_digest(change.change).value())},
        {"reason", c.reason}};
    EXPECT_EQ(logged[0].fields, fields);
  }
}

TEST(OrgPendingChanges, ARotationTakesEffectOnTheApprovingDeviceWithItsRecordForMembers) {
  Party ann(1, "ann");
  Party ben(2, "ben");
  Party ola(3, "ola");
  found_acme(ann);
  make_admin(ann, ola, AdminRole::Auditor);
  // An owner and an auditor: one approver is not enough.
  auto alone = propose_rotation(ann.state, *ann.chip, kOrgNow);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error(), ErrorKind::SecondAdminRequired);
  make_admin(ann, ben, AdminRole::Owner);
  sync_copy(ann, ben);
  const auto old_keys = platform::admin_signing_key(ann.state, *ann.chip).value();

  ASSERT_FALSE(propose_rotation(ann.state, *ann.chip, kOrgNow + 1).value());
  const std::string id = only_pending_id(ann);
  const auto& proposed = std::get<proto::RotateKeys>(ann.record().pending[0].change).rotation;
  EXPECT_EQ(proposed.epoch, 1u);
  EXPECT_EQ(proposed.admin_seals.size(), 3u);
  EXPECT_EQ(proposed.admin_keys.size(), 2u);  // the auditor approves nothing
  EXPECT_TRUE(rotation_fits(ann.record(), proposed));
  // A second rotation waits behind the first.
  auto twice = propose_rotation(ann.state, *ann.chip, kOrgNow + 1);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), ErrorKind::NeedsApproval);

  sync_copy(ann, ben);
  auto capture = std::make_shared<rt::log::CaptureLayer>();
  rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {capture});
  auto approved = approve_change(ben.state, *ben.chip, id, kOrgNow + 2);
  rt::log::uninstall();
  ASSERT_TRUE(approved) << proto::error_kind_name(approved.error());
  EXPECT_TRUE(*approved);
  const proto::OrgRecord& record = ben.record();
  EXPECT_EQ(record.org_key, proposed.new_key);
  EXPECT_EQ(record.rotation.epoch, 1u);
  EXPECT_EQ(record.rotation.due_since, 0u);
  EXPECT_EQ(record.policy.version, 0u);  // no policy was set, none is raised
  ASSERT_TRUE(record.rotation.progress);
  EXPECT_EQ(record.rotation.progress->signatures.size(), 2u);
  EXPECT_TRUE(record.pending.empty());
  const auto logged = capture->named("org_keys_rotated");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].fields, (std::vector<std::pair<std::string, std::string>>{{"epoch", "1"}}));

  // Ben's device now holds the new secret; the organisation key stayed.
  const auto new_keys = platform::admin_signing_key(ben.state, *ben.chip).value();
  EXPECT_EQ(new_keys.signing_key.public_key(), record.org_key);
  EXPECT_EQ(new_keys.org_key.public_key(), old_keys.org_key.public_key());
  EXPECT_FALSE(crypto::constant_time_eq(new_keys.shared_key.view(), old_keys.shared_key.view()));

  // The record for the member devices opens with the outgoing shared key, which is kept.
  const auto& progress = *record.rotation.progress;
  EXPECT_TRUE(std::equal(progress.rekey_digest.begin(), progress.rekey_digest.end(),
                         old_keys.shared_key.view().begin()));
  auto sealed = crypto::decode_sealed_rekey(progress.rekey_record.view());
  ASSERT_TRUE(sealed);
  auto opened = crypto::open_rekey(old_keys.shared_key.view(), record.org_id, *sealed);
  ASSERT_TRUE(opened) << static_cast<int>(opened.error().code());
  EXPECT_EQ(opened->body.proposal, rotation_proposal(proposed));
  EXPECT_EQ(opened->body.approvals.size(), 2u);
  EXPECT_EQ(*opened->signer_key, old_keys.org_key.public_key());

  // Its publication: the kept record and one slot per member device, addressed by the id the
  // device derives from the outgoing shared key, opening to the new shared key.
  const auto device = crypto::generate_device_key_set(kOrgNow).value();
  crypto::RekeyRecipient to;
  to.device_id = crypto::device_id(device);
  to.x25519_key =
      proto::X25519PublicKey::from(crypto::x25519_public_key(device.identity_dh_secret.view()));
  to.kem_key_id = device.kem_prekey.id;
  to.kem_key = device.kem_prekey.key_pair.public_key();
  auto chunks = approved_rotation_publications(ben.state, *ben.chip, {&to, 1}, kOrgNow + 2);
  ASSERT_TRUE(chunks) << proto::error_kind_name(chunks.error());
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_EQ((*chunks)[0].rotation, progress.rekey_record);
  ASSERT_EQ((*chunks)[0].slots.size(), 1u);
  const auto& slot = (*chunks)[0].slots[0];
  EXPECT_EQ(slot.device_id,
            crypto::rekey_slot_id(old_keys.shared_key.view(), record.org_id, to.device_id));
  auto member_slot = proto::decode_rekey_slot(slot.slot.view());
  ASSERT_TRUE(member_slot);
  auto new_shared = crypto::open_rekey_slot(device, rotation_proposal(proposed), *member_slot);
  ASSERT_TRUE(new_shared);
  EXPECT_TRUE(crypto::constant_time_eq(new_shared->view(), new_keys.shared_key.view()));
  // Ann's device has not completed the rotation: nothing to publish there.
  EXPECT_EQ(approved_rotation_publications(ann.state, *ann.chip, {}, kOrgNow + 2).error(),
            ErrorKind::NotFound);
}

// One command's steps share the secret opened once; a rotation applied between them re-seals it,
// and the next step opens and uses the new one.
TEST(OrgPendingChanges, TheSecretHeldForACommandIsOpenedAgainAfterARotationInIt) {
  Party ann(1, "ann");
  Party ben(2, "ben");
  Party cat(3, "cat");
  found_acme(ann);
  make_admin(ann, ben, AdminRole::Owner);
  sync_copy(ann, ben);
  const auto old_secret = platform::admin_org_secret(ben.state, *ben.chip).value();

  platform::HeldOrgSecret held;
  auto first = held.open(ben.state, *ben.chip);
  ASSERT_TRUE(first) << proto::error_kind_name(first.error());
  EXPECT_EQ(**first, old_secret);
  // Held: a key store that cannot open ben's seal is not asked again.
  auto again = held.open(ben.state, *cat.chip);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  ASSERT_FALSE(propose_rotation(ann.state, *ann.chip, kOrgNow + 1).value());
  sync_copy(ann, ben);
  ASSERT_TRUE(approve_change(ben.state, *ben.chip, only_pending_id(ann), kOrgNow + 2).value());
  const auto new_secret = platform::admin_org_secret(ben.state, *ben.chip).value();
  ASSERT_NE(new_secret, old_secret);
  EXPECT_FALSE(held.open(ben.state, *cat.chip));  // the changed seal is opened again
  auto rotated = held.open(ben.state, *ben.chip);
  ASSERT_TRUE(rotated) << proto::error_kind_name(rotated.error());
  EXPECT_EQ(**rotated, new_secret);

  // The copy sealed in the same command opens with the new second key only.
  auto text = org_sync_text(ben.state, *ben.chip, held);
  ASSERT_TRUE(text) << proto::error_kind_name(text.error());
  auto sealed = proto::parse_org_sync_text(*text).value();
  EXPECT_TRUE(platform::open_sealed_org_record(new_secret.second_key.view(), sealed));
  EXPECT_FALSE(platform::open_sealed_org_record(old_secret.second_key.view(), sealed));
}

TEST(OrgPendingChanges, ARotationThatNoLongerFitsFailsItsApprovalAndStaysPending) {
  Party ann(1, "ann");
  Party ben(2, "ben");
  Party cat(3, "cat");
  found_acme(ann);
  make_admin(ann, ben, AdminRole::Owner);
  sync_copy(ann, ben);
  ASSERT_FALSE(propose_rotation(ann.state, *ann.chip, kOrgNow).value());
  const std::string rotation_id = only_pending_id(ann);
  // A pending administrator change blocks a rotation proposal, not the other way round.
  make_admin(ann, cat, AdminRole::Owner, {&ben});
  sync_copy(ann, ben);
  ASSERT_EQ(ben.record().admins.size(), 3u);

  const auto before = ben.state;
  auto refused = approve_change(ben.state, *ben.chip, rotation_id, kOrgNow + 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrorKind::VerificationFailed);
  EXPECT_EQ(ben.state, before);
  EXPECT_TRUE(cancel_change(ben.state, rotation_id, kOrgNow + 2));
  EXPECT_TRUE(ben.record().pending.empty());
}

TEST(OrgPendingChanges, DigestsSameChangeAndTheApprovalStatement) {
  proto::AdminChange a =
      proto::SetRole{proto::AddressText::copy("a.aaaa-bbbb-cccc").value(), AdminRole::Owner};
  proto::AdminChange a_other_role =
      proto::SetRole{proto::AddressText::copy("a.aaaa-bbbb-cccc").value(), AdminRole::Auditor};
  proto::AdminChange b =
      proto::SetRole{proto::AddressText::copy("b.aaaa-bbbb-cccc").value(), AdminRole::Owner};
  proto::AdminChange remove_a =
      proto::RemoveAdmin{proto::AddressText::copy("a.aaaa-bbbb-cccc").value()};
  proto::AdminChange policy_1 = proto::PolicyChange{proto::default_policy_document(), 1};
  proto::AdminChange policy_2 =
      proto::PolicyChange{with_min_days(proto::default_policy_document(), 2), 2};
  EXPECT_TRUE(same_change(a, a_other_role));
  EXPECT_FALSE(same_change(a, b));
  EXPECT_FALSE(same_change(a, remove_a));
  EXPECT_TRUE(same_change(policy_1, policy_2));
  EXPECT_NE(change_digest(a).value(), change_digest(a_other_role).value());

  // The administrator kinds sign the 103-byte statement; a signature over another change's
  // digest or another id does not count.
  auto key = crypto::generate_identity_key().value();
  proto::OrgId org{};
  org.fill(7);
  proto::Id16 id{};
  id.fill(9);
  auto approval = sign_change_approval(key, org, id, a).value();
  EXPECT_EQ(approval.version, 0u);
  EXPECT_EQ(approval.admin_key, key.public_key());
  EXPECT_EQ(proto::org_approval_signing_bytes(org, id, change_digest(a).value()).size(), 103u);
  EXPECT_TRUE(crypto::verify_org_approval(key.public_key().bytes, org, id, change_digest(a).value(),
                                          approval.signature.bytes));
  EXPECT_FALSE(crypto::verify_org_approval(key.public_key().bytes, org, id,
                                           change_digest(b).value(), approval.signature.bytes));
  auto policy = sign_change_approval(key, org, id, policy_2).value();
  EXPECT_EQ(policy.version, 2u);
}

}  // namespace
}  // namespace vantrel::api::business
