// The IPC JSON fuzz target's second file: the argument records of the commands, read, written
// and reread (ipc_json_round_trip.hpp).
#include "ipc_json_round_trip.hpp"
#include "vantrel/ipc/account/account.hpp"
#include "vantrel/ipc/backup/backup.hpp"
#include "vantrel/ipc/compose/drafts.hpp"
#include "vantrel/ipc/compose/signatures.hpp"
#include "vantrel/ipc/contacts/contacts.hpp"
#include "vantrel/ipc/json/args.hpp"
#include "vantrel/ipc/mail/actions.hpp"
#include "vantrel/ipc/mail/filters.hpp"
#include "vantrel/ipc/mail/invite_answers.hpp"
#include "vantrel/ipc/mail/listing.hpp"
#include "vantrel/ipc/org/org.hpp"
#include "vantrel/ipc/settings/notify.hpp"
#include "vantrel/ipc/settings/sections.hpp"
#include "vantrel/ipc/settings/theme.hpp"
#include "vantrel/ipc/shared_records.hpp"
#include "vantrel/ipc/shell/shell.hpp"
#include "vantrel/ipc/sso/sso.hpp"
#include "vantrel/ipc/support/support.hpp"

namespace vantrel::fuzz {

using namespace vantrel::ipc;

// Receives from check in ipc_json.cpp a value that has already parsed and tries it as one argument
// record after another. A type the value does not read as is passed over, so the order of the
// round trips does not matter. After each of the two groups some records are read once more and
// handed to the functions that check or convert them; those answers are dropped, so a refusal
// there is not a failure.
void check_argument_records(const Value& v) {
  // Compose, settings, account and contacts.
  ipc_round_trip<DraftInput>(v);
  ipc_round_trip<SendRequest>(v);
  ipc_round_trip<NewInvite>(v);
  ipc_round_trip<DefaultsView>(v);
  ipc_round_trip<SignatureSave>(v);
  ipc_round_trip<vantrel::proto::SignatureDefaults>(v);
  ipc_round_trip<vantrel::proto::Placement>(v);
  ipc_round_trip<SnippetKind>(v);
  ipc_round_trip<vantrel::proto::Theme>(v);
  ipc_round_trip<AppearanceView>(v);
  ipc_round_trip<PrivacyView>(v);
  ipc_round_trip<vantrel::proto::Discovery>(v);
  ipc_round_trip<vantrel::proto::LockMethod>(v);
  ipc_round_trip<SensitiveAction>(v);
  ipc_round_trip<VerifyWith>(v);
  ipc_round_trip<Source>(v);
  ipc_round_trip<vantrel::proto::InviteAnswer>(v);
  ipc_round_trip<LimitChoice>(v);
  ipc_round_trip<SafetyView>(v);
  ipc_round_trip<ExportFormat>(v);
  // The record is read afresh because ipc_round_trip hands nothing back, and the check runs only
  // when that read succeeded, since an empty result must not be dereferenced.
  if (auto r = from_json<NewInvite>(v)) (void)check_new_invite(*r);
  if (auto r = from_json<AppearanceView>(v)) (void)check_appearance(*r);
  // NotifyPrefs makes its round trip in check in ipc_json.cpp; here it is read only to feed its
  // check.
  if (auto r = from_json<vantrel::proto::NotifyPrefs>(v)) (void)check_notify_settings(*r);
  // Administration, backup, support, shell and sign-on arguments.
  ipc_round_trip<StartupChange>(v);
  ipc_round_trip<VantrelMode>(v);
  ipc_round_trip<NewTicket>(v);
  ipc_round_trip<FileInput>(v);
  ipc_round_trip<TicketAction>(v);
  ipc_round_trip<Diagnostics>(v);
  ipc_round_trip<OffsiteForm>(v);
  ipc_round_trip<OffsitePolicyForm>(v);
  ipc_round_trip<CredentialInput>(v);
  ipc_round_trip<BackupSetup>(v);
  ipc_round_trip<BasicPolicies>(v);
  ipc_round_trip<IdpInput>(v);
  ipc_round_trip<ArchiveSettings>(v);
  ipc_round_trip<ListingInput>(v);
  ipc_round_trip<MemberDetailsView>(v);
  ipc_round_trip<OrgSignatureInput>(v);
  // The empty braces pass a value-initialised second argument, so only the form varies with the
  // input.
  if (auto b = from_json<BasicPolicies>(v)) (void)apply_basic_policies(*b, {});
  if (auto o = from_json<OffsiteForm>(v)) (void)offsite_policy_of(*o, {});
  if (auto s = from_json<OrgSignatureInput>(v)) (void)signature_section_of(*s);
}

}  // namespace vantrel::fuzz
