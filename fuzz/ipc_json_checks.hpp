// The IPC JSON target's checks, split over a few files so that no one file's compiler instantiates
// the readers and writers of every record at once.
#pragma once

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

namespace vantrel::fuzz_ipc {

using namespace vantrel::ipc;

// Reads v as T; a value that reads is written, reread to the same value and written to the same
// text, or the run aborts.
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

// The test records and the mail, search and filter records.
void check_mail_records(const Value& v);
// The argument records of compose, settings, account and contacts commands.
void check_settings_records(const Value& v);
// Administration, backup, support, shell and sign-on arguments.
void check_admin_records(const Value& v);

}  // namespace vantrel::fuzz_ipc
