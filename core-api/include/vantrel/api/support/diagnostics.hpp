#pragma once
// The diagnostics a user may attach to a support ticket: facts about the installation, the
// settings summary and the recent events, each text masked by `redact_text` and cut to its
// limit, so that no address, user id, link, network address or token leaves the device in it.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/ipc/support/support.hpp"
#include "vantrel/proto/base/app_version.hpp"
#include "vantrel/proto/support/ticket_part.hpp"

namespace vantrel::api::support {

inline constexpr std::string_view kRedacted = "[redacted]";
// The version a record names when its caller gives none: the core's own build setting. The
// program gives the version it shows in About.
inline constexpr std::string_view kDiagnosticsAppVersion = proto::kAppVersionText;
inline constexpr std::string_view kDiagnosticsOs = "linux";

// The running system's kernel release and machine name (uname), empty where it answers none.
struct RunningSystem {
  std::string version;
  std::string arch;
};
RunningSystem running_system();

// The words of `text` (split at Unicode white space) joined by single blanks, every word that
// looks like a mail address, a link, a user address, a path in a home folder, an IPv4 or IPv6
// address or a token replaced
// by "[redacted]", cut to at most `limit` Unicode scalar values. Never fails; text that is not
// UTF-8 has its bad bytes dropped first.
std::string redact_text(std::string_view text, std::size_t limit);

// The record: the app's version and the fixed facts, the locale and the deployment's name, the
// summary's entries whose key is admissible (at most 64, in key order), the events (at most the
// last 200), every text redacted; events that come out empty are dropped. The result passes
// `diagnostics_check`.
ipc::Diagnostics collect_diagnostics(std::string_view locale, std::string_view deployment,
                                     const std::map<std::string, std::string>& settings,
                                     const std::vector<std::string>& events,
                                     std::string app_version = std::string(kDiagnosticsAppVersion));

// The record of the running app session: its settings summary (the mailbox's privacy flags read
// in a store job, left out when that fails), the installed deployment's name, the recent events
// and `app_version`, the program's own.
rt::awaitable<ipc::Diagnostics> session_diagnostics(
    AppSession& app, std::string locale, bool deliver_while_locked,
    std::string app_version = std::string(kDiagnosticsAppVersion));

// The same record as a ticket part carries it, and back.
proto::Diagnostics part_diagnostics(const ipc::Diagnostics& d);
ipc::Diagnostics view_diagnostics(const proto::Diagnostics& d);

}  // namespace vantrel::api::support
