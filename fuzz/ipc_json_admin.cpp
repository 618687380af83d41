// The IPC JSON target: the administration, backup, support, shell and sign-on arguments read,
// written and reread.
#include "ipc_json_checks.hpp"

namespace vantrel::fuzz_ipc {

// Tries one parsed value as each of the listed argument types; a type it does not read as is
// skipped, and one that reads must survive being written and reread. Some records are then read
// again for the functions that check or convert them, whose results are dropped.
void check_admin_records(const Value& v) {
  round_trip<StartupChange>(v);
  round_trip<VantrelMode>(v);
  round_trip<NewTicket>(v);
  round_trip<FileInput>(v);
  round_trip<TicketAction>(v);
  round_trip<Diagnostics>(v);
  round_trip<OffsiteForm>(v);
  round_trip<OffsitePolicyForm>(v);
  round_trip<CredentialInput>(v);
  round_trip<BackupSetup>(v);
  round_trip<BasicPolicies>(v);
  round_trip<IdpInput>(v);
  round_trip<ArchiveSettings>(v);
  round_trip<ListingInput>(v);
  round_trip<MemberDetailsView>(v);
  round_trip<OrgSignatureInput>(v);
  if (auto b = from_json<BasicPolicies>(v)) (void)apply_basic_policies(*b, {});
  if (auto o = from_json<OffsiteForm>(v)) (void)offsite_policy_of(*o, {});
  if (auto s = from_json<OrgSignatureInput>(v)) (void)signature_section_of(*s);
  // SearchRequest and Target are read here only for their checks; check_mail_records makes their
  // round trips.
  if (auto r = from_json<vantrel::proto::SearchRequest>(v)) (void)check_search_request(*r);
  if (auto t = from_json<Target>(v)) (void)check_target(*t);
}

}  // namespace vantrel::fuzz_ipc
