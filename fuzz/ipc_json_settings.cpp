// The IPC JSON target: the compose, settings, account and contacts arguments read, written and
// reread.
#include "ipc_json_checks.hpp"

namespace vantrel::fuzz_ipc {

// Tries one parsed value as each listed argument type, skipping those it does not read as, then
// reads three records again for their own checks. Those verdicts are dropped, so a refused invite
// or appearance is not a failure.
void check_settings_records(const Value& v) {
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
  // NotifyPrefs makes its round trip in check_mail_records and is read here only for this check.
  if (auto r = from_json<vantrel::proto::NotifyPrefs>(v)) (void)check_notify_settings(*r);
}

}  // namespace vantrel::fuzz_ipc
