// The IPC JSON layer on any input: parsed as a payload and as a header, read as records of every
// shape, written again, and reread to the same value; a string value written and reparsed gives
// its text back.
#include <cstdint>
#include <cstdlib>
#include <string>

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
#include "vantrel/testing/ipc_records.hpp"

namespace {

using namespace vantrel::ipc;
using vantrel::fuzz::ipc_round_trip;

// The entry parses the input twice, as a payload and as a header, and passes each value that
// parses to check. check then tries that one value as many record types; a type it does not read
// as is skipped, so the calls are independent of each other. The argument records follow through
// check_argument_records, and a string at the root gets a write and reparse of its own. A broken
// rule ends in abort.
void check(const Value& v) {
  ipc_round_trip<vantrel::testing::Sample>(v);
  ipc_round_trip<vantrel::testing::Settings>(v);
  ipc_round_trip<vantrel::testing::Action>(v);
  ipc_round_trip<vantrel::testing::Limit>(v);
  ipc_round_trip<vantrel::testing::Answer>(v);
  ipc_round_trip<vantrel::testing::Shade>(v);
  ipc_round_trip<RecipientView>(v);
  ipc_round_trip<NewImage>(v);
  ipc_round_trip<QrCodeView>(v);
  ipc_round_trip<vantrel::proto::WorkDetails>(v);
  ipc_round_trip<vantrel::proto::MailFilters>(v);
  ipc_round_trip<vantrel::proto::NotifyPrefs>(v);
  ipc_round_trip<vantrel::proto::InviteAnswers>(v);
  ipc_round_trip<vantrel::proto::Category>(v);
  ipc_round_trip<vantrel::proto::Severity>(v);
  ipc_round_trip<vantrel::proto::TicketStatus>(v);
  ipc_round_trip<ListOptions>(v);
  ipc_round_trip<vantrel::proto::SearchRequest>(v);
  ipc_round_trip<vantrel::proto::SavedSearch>(v);
  ipc_round_trip<PinnedSearches>(v);
  ipc_round_trip<ImportMeta>(v);
  ipc_round_trip<ImportTarget>(v);
  ipc_round_trip<ExportFolder>(v);
  ipc_round_trip<MailAction>(v);
  ipc_round_trip<Target>(v);
  ipc_round_trip<RuleForm>(v);
  vantrel::fuzz::check_argument_records(v);
  // The round trip returns nothing, so the record is read again here. The check's verdict is
  // dropped, because a refused request is a normal outcome and only a crash counts.
  if (auto r = from_json<vantrel::proto::SearchRequest>(v)) (void)check_search_request(*r);
  if (auto t = from_json<Target>(v)) (void)check_target(*t);
  const Args args(v, "fuzz");
  // A value without a usable "a" or "b" is expected input; these calls only have to return,
  // whatever they answer.
  [[maybe_unused]] auto a = args.required<std::string>("a");
  [[maybe_unused]] auto b = args.optional<vantrel::testing::Sample>("b");
  const JsonRef root = v.root();
  // as_string is asked for only once the type is known to be a string.
  if (root.type() == JsonType::String) {
    std::string text;
    append_json_string(text, root.as_string());
    // The written literal has to parse as a whole payload. A quote or backslash left unescaped by
    // the writer would make the reparse fail or give another text, and either aborts.
    auto back = parse_payload(text);
    if (!back || back->root().as_string() != root.as_string()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The two parsers are tried independently, so a text that both accept runs through check twice.
  if (auto v = parse_payload(text)) check(*v);
  // A data URL that reads writes back to exactly its text: one media type, canonical base64.
  if (auto url = parse_data_url(text)) {
    if (data_url(url->media_type, url->bytes) != text) std::abort();
  }
  if (auto v = parse_header(text)) check(*v);
  (void)read_import_meta(text);
  return 0;
}
