// The IPC JSON layer on any input: parsed as a payload and as a header, read as records of every
// shape, written again, and reread to the same value; a string value written and reparsed gives
// its text back.
#include <cstdint>
#include <cstdlib>
#include <string>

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
#include "vantrel/testing/ipc_records.hpp"

namespace {

using namespace vantrel::ipc;

template <class T>
void round_trip(const Value& v) {
  auto first = from_json<T>(v);
  if (!first) return;
  const std::string text = to_json(*first);
  auto again = parse_payload(text);
  if (!again) std::abort();
  auto second = from_json<T>(*again);
  if (!second || !(*second == *first) || to_json(*second) != text) std::abort();
}

void check(const Value& v) {
  round_trip<vantrel::testing::Sample>(v);
  round_trip<vantrel::testing::Settings>(v);
  round_trip<vantrel::testing::Action>(v);
  round_trip<vantrel::testing::Limit>(v);
  round_trip<vantrel::testing::Answer>(v);
  round_trip<vantrel::testing::Shade>(v);
  round_trip<RecipientView>(v);
  round_trip<NewImage>(v);
  round_trip<QrCodeView>(v);
  round_trip<vantrel::proto::WorkDetails>(v);
  round_trip<vantrel::proto::MailFilters>(v);
  round_trip<vantrel::proto::NotifyPrefs>(v);
  round_trip<vantrel::proto::InviteAnswers>(v);
  round_trip<vantrel::proto::Category>(v);
  round_trip<vantrel::proto::Severity>(v);
  round_trip<vantrel::proto::TicketStatus>(v);
  round_trip<ListOptions>(v);
  round_trip<vantrel::proto::SearchRequest>(v);
  round_trip<vantrel::proto::SavedSearch>(v);
  round_trip<PinnedSearches>(v);
  round_trip<ImportMeta>(v);
  round_trip<ImportTarget>(v);
  round_trip<ExportFolder>(v);
  round_trip<MailAction>(v);
  round_trip<Target>(v);
  round_trip<RuleForm>(v);
  // The argument records of compose, settings, account and contacts commands.
  round_trip<DraftInput>(v);
  round_trip<SendRequest>(v);
  round_trip<NewInvite>(v);
  round_trip<DefaultsView>(v);
  round_trip<SignatureSave>(v);
  round_trip<vantrel::proto::SignatureDefaults>(v);
  round_trip<vantrel::proto::Placement>(v);
  round_trip<SnippetKind>(v);
  round_trip<vantrel::proto::Theme>(v);
  round_trip<AppearanceView>(v);
  round_trip<PrivacyView>(v);
  round_trip<vantrel::proto::Discovery>(v);
  round_trip<vantrel::proto::LockMethod>(v);
  round_trip<SensitiveAction>(v);
  round_trip<VerifyWith>(v);
  round_trip<Source>(v);
  round_trip<vantrel::proto::InviteAnswer>(v);
  round_trip<LimitChoice>(v);
  round_trip<SafetyView>(v);
  round_trip<ExportFormat>(v);
  if (auto r = from_json<NewInvite>(v)) (void)check_new_invite(*r);
  if (auto r = from_json<AppearanceView>(v)) (void)check_appearance(*r);
  if (auto r = from_json<vantrel::proto::NotifyPrefs>(v)) (void)check_notify_settings(*r);
  // Administration, backup, support, shell and sign-on arguments.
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
  if (auto r = from_json<vantrel::proto::SearchRequest>(v)) (void)check_search_request(*r);
  if (auto t = from_json<Target>(v)) (void)check_target(*t);
  const Args args(v, "fuzz");
  [[maybe_unused]] auto a = args.required<std::string>("a");
  [[maybe_unused]] auto b = args.optional<vantrel::testing::Sample>("b");
  const JsonRef root = v.root();
  if (root.type() == JsonType::String) {
    std::string text;
    append_json_string(text, root.as_string());
    auto back = parse_payload(text);
    if (!back || back->root().as_string() != root.as_string()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = parse_payload(text)) check(*v);
  // A data URL that reads writes back to exactly its text: one media type, canonical base64.
  if (auto url = parse_data_url(text)) {
    if (data_url(url->media_type, url->bytes) != text) std::abort();
  }
  if (auto v = parse_header(text)) check(*v);
  (void)read_import_meta(text);
  return 0;
}
