// Seeds of the account's state rows and synced values: one of each record in a filled form, and
// the short forms (no family, the too-large marker, the default offsite configuration).
#include "corpora.hpp"
#include "vantrel/proto/billing/plan_state.hpp"
#include "vantrel/proto/mail/drafts.hpp"
#include "vantrel/proto/org/archive_proof.hpp"
#include "vantrel/proto/org/family_state.hpp"
#include "vantrel/proto/org/handover.hpp"
#include "vantrel/proto/org/membership.hpp"
#include "vantrel/proto/org/offsite_rows.hpp"
#include "vantrel/proto/support/support_settings.hpp"

namespace vantrel::fuzz_seeds {

// Builds records in memory, turns them into bytes with their encoders and adds them under a seed
// name to one corpus. value_or_exit unwraps an encoder's result and takes a label for the record.
// Some forms skip the encoders and are given as literal bytes or through add_versioned. The target
// hands its whole input to every reader in turn, so no seed starts with a byte that picks one.
void state_seeds(Corpora& c) {
  using namespace proto;
  const std::string t = "fuzz-state-records";
  DraftFields<SyncedDraftAttachment> synced;
  synced.to = {"ann.0123-4567-89ab"};
  synced.subject = "Hello";
  synced.attachments.push_back(SyncedDraftAttachment{1, "a.txt", "text/plain", false, {1, 2}});
  synced.attachment_counter = 2;
  c.add(t, "synced-draft", value_or_exit(encode_synced_draft(synced), "synced draft"));
  // Spelled out by hand instead of going through encode_synced_draft, so a change to the marker's
  // format has to be repeated here.
  c.add(t, "synced-draft-marker", Bytes{0x00, 0x01});
  AppDraft app;
  app.to = synced.to;
  // The synced form above carries the bytes {1, 2} themselves; this form has a list with one Id16
  // in their place.
  app.attachments.push_back(DraftAttachment{1, "a.txt", "text/plain", true, 2, {Id16{}}});
  app.due = 100;
  c.add(t, "app-draft", value_or_exit(encode_app_draft(app), "app draft"));
  c.add(t, "forward", value_or_exit(encode_forward({ForwardRef{"a", "b", "c", 1, {}}}), "forward"));
  c.add(t, "import", value_or_exit(encode_import_state({{Id16{}, Id16{}}}), "import"));
  SupportSettings support;
  (void)support.entries.push({"Billing", 1});
  c.add(t, "support", value_or_exit(encode_support_settings(support), "support"));
  OffsiteConfig offsite = default_offsite_config();
  offsite.destination = WebDavDestination{};
  c.add(t, "offsite-config", value_or_exit(encode_offsite_config_row(offsite), "offsite config"));
  c.add(t, "offsite-status", value_or_exit(encode_offsite_status_row({}), "offsite status"));
  c.add(t, "offsite-item",
        value_or_exit(encode_offsite_item_row({Digest32{}, OffsitePending{1, 2, std::nullopt}}),
                      "offsite item"));
  c.add(t, "family-none", Bytes{0x00, 0x00});
  Member member;
  // The result of copy is dereferenced unchecked, here and below, so each literal has to fit the
  // bound named beside it.
  member.address = *BoundedString<kFamilyAddressMaxLen>::copy("kid@fam.example");
  member.organizer = *BoundedString<kFamilyUserMaxLen>::copy("ann.0123-4567-89ab");
  c.add(t, "family-member", value_or_exit(encode_family_state(FamilyState{member}), "family"));
  Organizer organizer;
  organizer.domain = *BoundedString<kFamilyDomainMaxLen>::copy("fam.example");
  organizer.seed = *FamilySeed::from(WipedBytes(kFamilySeedLen, 7));
  c.add(t, "family-organizer",
        value_or_exit(encode_family_state(FamilyState{organizer}), "family"));
  PlanState plan{SubscriptionStatus{}, true, PlanSecret{}};
  c.add(t, "plan", value_or_exit(encode_plan_row(plan), "plan"));
  // This shape has no PlanSecret, and encode_plan_row is for PlanState, so it takes the versioned
  // path.
  c.add_versioned(t, "plan-previous", PlanStatePrevious{SubscriptionStatus{}, true});
  c.add(t, "archive-proof", value_or_exit(encode_archive_proof(ArchiveProof{}), "archive proof"));
  MembershipRecord membership;
  membership.family = FamilyMembershipPart{};
  membership.sponsorship = SponsorshipMembershipPart{};
  auto membership_bytes = membership_to_bytes(membership);
  // Tested by hand instead of with value_or_exit; the dereference below relies on fail not
  // returning.
  if (!membership_bytes) Corpora::fail(t, "membership");
  c.add(t, "membership", *membership_bytes);
  c.add(t, "handover-request",
        value_or_exit(handover_request_to_bytes(HandoverRequest{}), "handover request"));
}

}  // namespace vantrel::fuzz_seeds
