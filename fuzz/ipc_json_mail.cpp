// The IPC JSON target: the test records and the mail, search and filter records read, written and
// reread.
#include "ipc_json_checks.hpp"

namespace vantrel::fuzz_ipc {

// Gives one parsed value to round_trip for each listed type, and a value that reads as several
// types is tested as each of them. The further checks on these records are made elsewhere:
// SearchRequest and Target get theirs in check_admin_records, NotifyPrefs in
// check_settings_records. A type added here needs from_json, to_json and an equality operator.
void check_mail_records(const Value& v) {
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
}

}  // namespace vantrel::fuzz_ipc
