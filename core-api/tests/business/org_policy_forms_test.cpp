// The plain policy forms on a real organisation: the basic form read and applied back, its
// refusals, a protected value waiting for the second owner; the organisation signature set
// through the policy change and shown with the joined seats.

#include "vantrel/api/business/org_policy_forms.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "org_parties.hpp"
#include "vantrel/ipc/shared_records.hpp"
#include "vantrel/scan/images/reencode.hpp"
#include "vantrel/testing/org_records.hpp"

namespace vantrel::api::business {
namespace {

using proto::AdminRole;
using proto::ErrorKind;
using namespace parties;  // NOLINT: the helpers of the administrator devices

// Both devices start as owners of one organisation. Ben joins without approvers, so ann's proposal
// must take effect at once; if it came back waiting, make_admin would fail on its empty approver
// list. The grant gives ben a record of his own, and later changes on one side reach the other
// through sync_copy.
struct OrgForms : ::testing::Test {
  Party ann{1, "ann"};
  Party ben{2, "ben"};
  void SetUp() override {
    found_acme(ann);
    make_admin(ann, ben, AdminRole::Owner);
  }
};
struct BasicPoliciesForm : OrgForms {
  // The form is invalid_settings, converted alone and as a policy change, which leaves the state.
  void expect_refused(const ipc::BasicPolicies& form) {
    // The conversion is tried alone first, on the record and without the key store, so a refusal
    // here comes from the form's values and not from signing or approval.
    auto applied = basic_policies_apply(ann.record(), form);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), ErrorKind::InvalidSettings);
    // The whole state is copied, so a pending change or a raised version left behind by the
    // refused call would show up as well as a changed policy.
    const auto before = ann.state;
    auto set = set_org_policies(ann.state, *ann.chip, form, kOrgNow);
    // A failed ASSERT leaves this helper but not the calling test, so a loop over cases still goes
    // on to its next entry.
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), ErrorKind::InvalidSettings);
    EXPECT_EQ(ann.state, before);
  }
};
struct OrgSignatureSettings : OrgForms {};

TEST_F(BasicPoliciesForm, ViewThenApplyGivesTheDocumentBack) {
  // The braced list holds copies, so the founded organisation's document survives as the expected
  // value while the loop body overwrites the record it came from.
  for (const auto& document : {ann.record().policy.document, vantrel::testing::sample_policy()}) {
    // The document is written straight into the record, past set_org_policies, so no signature or
    // second approval comes into this round trip.
    ann.record().policy.document = document;
    auto form = basic_policies_view(ann.state);
    ASSERT_TRUE(form);
    auto applied = basic_policies_apply(ann.record(), *form);
    ASSERT_TRUE(applied) << proto::error_kind_name(applied.error());
    EXPECT_EQ(*applied, document);
  }
  // A state without an organisation has no policy to show and is answered with NotAdmin, not with
  // an empty form.
  EXPECT_EQ(basic_policies_view(proto::BusinessState{}).error(), ErrorKind::NotAdmin);
}

TEST_F(BasicPoliciesForm, EachValueOutsideItsSetOrBoundsIsInvalidSettings) {
  const ipc::BasicPolicies base = basic_policies_view(ann.state).value();
  struct Case {
    const char* name;
    std::function<void(ipc::BasicPolicies&)> edit;
  };
  // Each entry breaks one rule on an otherwise valid form. The retention case sets both ends, 20
  // over 10, because the rule compares the two values and neither has to be wrong alone.
  const std::vector<Case> cases = {
      {"an attachment class", [](auto& f) { f.blocked_types = {"spreadsheets-and-more"}; }},
      {"a lock type", [](auto& f) { f.app_lock_type = "retina"; }},
      {"an external-contacts choice", [](auto& f) { f.external_contacts = "sometimes"; }},
      {"a device kind", [](auto& f) { f.allowed_device_kinds = {{"toaster"}}; }},
      {"a minimum over the maximum",
       [](auto& f) {
         f.retention_max_days = 10;
         f.retention_min_days = 20;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh copy of the base form; edits made on a shared form would pile up,
    // and a later case could be refused for an earlier one's fault.
    ipc::BasicPolicies form = base;
    c.edit(form);
    expect_refused(form);
  }
}

TEST_F(BasicPoliciesForm, AProtectedValueWaitsForTheSecondOwner) {
  ipc::BasicPolicies form = basic_policies_view(ann.state).value();
  // The founded policy has no minimum retention, so going from none to 30 days is the one
  // difference between this form and the stored document.
  form.retention_min_days = 30;
  auto proposed = set_org_policies(ann.state, *ann.chip, form, kOrgNow);
  ASSERT_TRUE(proposed) << proto::error_kind_name(proposed.error());
  // The result holds two answers: an error when the change is refused, and a bool that is true
  // when it took effect and false when it waits for another owner.
  EXPECT_FALSE(*proposed);
  EXPECT_EQ(basic_policies_view(ann.state)->retention_min_days, std::nullopt);
  // Approval works on the approver's own state, so the pending change has to travel to ben's
  // record before he can find its id there.
  sync_copy(ann, ben);
  // The id is read from ben's synced copy, where only_pending_id expects exactly one waiting
  // change. The approval is dated one second after the proposal.
  ASSERT_TRUE(approve_change(ben.state, *ben.chip, only_pending_id(ben), kOrgNow + 1).value());
  // The value is read on ben's side because his approval changed his record; ann would see 30 days
  // only after a sync back.
  EXPECT_EQ(basic_policies_view(ben.state)->retention_min_days, 30u);
}

struct OrgOffsiteForm : BasicPoliciesForm {};

// The enforced configuration passes the check a member's own settings pass: a path template
// that a member's device could not lay copies out by, a destination signing in through Entra ID
// without an application, or delete days out of bounds refuse the whole form and leave the
// state; the bounds themselves are accepted.
TEST_F(OrgOffsiteForm, TheEnforcedConfigurationPassesTheMembersSettingsCheck) {
  // This baseline has to be valid by itself: a destination that needs no application, one rule,
  // and a template of known placeholders. The edits below then decide each outcome.
  ipc::OffsiteForm enforced;
  enforced.destination = ipc::dest::WebDav{"https://dav.acme.test/mail", "backup"};
  enforced.rules = {{ipc::select::All{}, true, true, true}};
  enforced.path_template = "{year}/{month}/{folder}";
  struct Case {
    const char* what;
    std::function<void(ipc::OffsiteForm&)> edit;
    bool accepted;
  };
  // The unedited first case shows that the baseline passes. Limits are tried from both sides:
  // seven letters plus {day} make eight segments and pass, eight letters plus {day} make nine and
  // fail; 36,500 days pass while 0 and 36,501 fail.
  const std::vector<Case> cases = {
      {"as it is", [](auto&) {}, true},
      {"an unknown placeholder", [](auto& f) { f.path_template = "{year}/{hour}"; }, false},
      {"a parent segment", [](auto& f) { f.path_template = "{year}/../{folder}"; }, false},
      {"a backslash", [](auto& f) { f.path_template = "{year}\\{month}"; }, false},
      {"a stray brace", [](auto& f) { f.path_template = "{year/{month}"; }, false},
      {"eight segments", [](auto& f) { f.path_template = "a/b/c/d/e/f/g/{day}"; }, true},
      {"nine segments", [](auto& f) { f.path_template = "a/b/c/d/e/f/g/h/{day}"; }, false},
      {"OneDrive without an application",
       [](auto& f) { f.destination = ipc::dest::OneDrive{"Mail"}; }, false},
      {"OneDrive with an application",
       [](auto& f) {
         // The destination is the same as in the case before; the added application id is what
         // turns the refusal into an acceptance.
         f.destination = ipc::dest::OneDrive{"Mail"};
         f.entra = ipc::EntraForm{"acme", "app-1"};
       },
       true},
      {"no rule", [](auto& f) { f.rules.clear(); }, false},
      {"deleted after 0 days", [](auto& f) { f.delete_local_after_days = 0; }, false},
      {"deleted after 36,500 days", [](auto& f) { f.delete_local_after_days = 36'500; }, true},
      {"deleted after 36,501 days", [](auto& f) { f.delete_local_after_days = 36'501; }, false},
  };
  const ipc::BasicPolicies base = basic_policies_view(ann.state).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ipc::BasicPolicies form = base;
    // The optional must be filled before the edit, which dereferences it.
    form.offsite.enforced = enforced;
    c.edit(*form.offsite.enforced);
    if (!c.accepted) {
      expect_refused(form);
      continue;
    }
    // Accepted forms are only converted, never stored, so ann's record stays the same for the
    // cases that follow.
    auto applied = basic_policies_apply(ann.record(), form);
    ASSERT_TRUE(applied) << proto::error_kind_name(applied.error());
    ASSERT_TRUE(applied->offsite.enforced);
    EXPECT_EQ(applied->offsite.enforced->settings.path_template.str(),
              form.offsite.enforced->path_template);
  }
}

std::string logo_picture(std::uint8_t shade) {
  scan::images::RgbImage img;
  img.width = 4;
  img.height = 4;
  // Three bytes per pixel make 4 x 4 x 3 = 48 bytes. One value for all of them gives a plain grey,
  // and a different shade gives different picture content.
  img.rgb.assign(4 * 4 * 3, shade);
  return ipc::data_url("image/png", scan::images::encode_rgb_png(img).value());
}

TEST_F(OrgSignatureSettings, SetAtOnceAndShownWithTheJoinedSeats) {
  ipc::OrgSignatureInput input;
  // The reference after "cid:" has to match the name given to the image below, since that is how
  // the template and the picture are joined.
  input.template_html = "<p>{name}, {title}</p><img src=\"cid:logo\">";
  input.images = {{"logo", logo_picture(40)}};
  // No address is filled in here, so the one checked in the view below can't have come from this
  // input.
  ipc::MemberDetailsView details;
  details.user_id = ben.user_text();
  details.name = "Ben";
  details.title = "Engineer";
  input.members = {details};
  auto set = set_org_signature(ann.state, *ann.chip, input, kOrgNow);
  ASSERT_TRUE(set) << proto::error_kind_name(set.error());
  EXPECT_TRUE(*set);  // the signature is outside the protected part
  EXPECT_TRUE(ann.record().pending.empty());

  auto view = org_signature_get(ann.state);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->images.size(), 1u);
  // The input called the picture "logo"; the view gives the stored name with its "cid:" prefix,
  // and the template must have been rewritten to the same name.
  EXPECT_TRUE(view->images[0].cid.starts_with("cid:org-")) << view->images[0].cid;
  EXPECT_NE(view->template_html.find(view->images[0].cid), std::string::npos);
  // Ben's seat is the directory: his entry carries his seat's address.
  ASSERT_EQ(view->members.size(), 1u);
  EXPECT_EQ(view->members[0].user_id, ben.user_text());
  EXPECT_EQ(view->members[0].address, ben.user.handle + "@acme.test");
  EXPECT_EQ(view->members[0].title, "Engineer");
}

TEST_F(OrgSignatureSettings, RefusalsLeaveTheStateAsItWas) {
  Party sam(3, "sam");
  // With two owners in place the proposal may need a second approval, so ben is passed along;
  // make_admin then syncs to him, lets him approve and syncs back to ann before the grant.
  make_admin(ann, sam, AdminRole::SeatAdmin, {&ben});
  ipc::OrgSignatureInput broken;
  // The template refers to the bad image, so the case does not depend on how unreferenced images
  // are treated.
  broken.template_html = "<p>x</p><img src=\"cid:a\">";
  broken.images = {{"a", "data:text/plain;base64,AAAA"}};
  struct Case {
    const char* name;
    Party* actor;
    ipc::OrgSignatureInput input;
    ErrorKind expected;
  };
  // Sam's input is empty, so his refusal rests on his role, while ann has the right role and fails
  // on the image's type.
  const std::vector<Case> cases = {
      {"a seat administrator", &sam, {}, ErrorKind::NotAdmin},
      {"an image that is no picture", &ann, broken, ErrorKind::InvalidDraft},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy is taken from the acting device, since each party holds a separate state.
    const auto before = c.actor->state;
    auto r = set_org_signature(c.actor->state, *c.actor->chip, c.input, kOrgNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected) << proto::error_kind_name(r.error());
    EXPECT_EQ(c.actor->state, before);
  }
  // Reading needs only to be an administrator.
  EXPECT_TRUE(org_signature_get(sam.state));
  EXPECT_EQ(org_signature_get(proto::BusinessState{}).error(), ErrorKind::NotAdmin);
}

}  // namespace
}  // namespace vantrel::api::business
