#pragma once
// The offsite backup commands of the settings screen, each one blocking job on the running
// session's offsite service answering the status view, with their outcome events; the log of one
// pass; and the "offsite-archive" loop that runs a pass on the unlocked session every period.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "vantrel/api/offsite/offsite_run.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell {

inline constexpr std::string_view kOffsiteLogTarget = "vantrel::shell::offsite";
inline constexpr std::chrono::seconds kOffsitePeriod{300};
// How long offsite_sign_in waits for the browser to come back.
inline constexpr std::chrono::seconds kOffsiteSignInWait{300};

// offsite_view, offsite_configure, offsite_set_credentials, offsite_clear_credentials,
// offsite_test, offsite_run_now and offsite_sign_in.
void add_offsite_commands(CommandRegistry& registry);

// A failed pass as the warning "offsite_run_failed" (code); a pass that copied, failed or deleted
// anything as the information "offsite_run" (copied, failed, deleted, error); nothing else.
void offsite_run_log(const api::offsite::PassAnswer<api::offsite::PassResult>& result);

// One cycle of the pass thread: a pass on the slot's running session and its log; nothing while
// the slot is not set up or no session runs.
void offsite_archive_cycle(const Slot& slot);
// Until `stop` is requested (the program's thread: never): sleep `period`, then one cycle on the
// slot `find` answers (none: skipped).
void offsite_archive_loop(const std::function<const Slot*()>& find,
                          std::chrono::milliseconds period, std::stop_token stop = {});

}  // namespace vantrel::shell
