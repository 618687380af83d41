#pragma once
// What an organisation archive does with the mail, for the archive section of the settings: the
// archive notices correspondents sent (sorted by sender, bytewise, a prefix first), and whether
// the own mail is covered by the own organisation's archive, whether delivery waits for it, and
// which copies still wait for the archive's confirmation.

#include <vector>

#include "vantrel/api/account/account.hpp"
#include "vantrel/ipc/sso/sso.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api {

struct Session;

// One store job over the received notices; a row that does not decode answers the store's kind.
rt::awaitable<KindResult<std::vector<ipc::ArchiveNoticeView>>> archive_notices_view(
    Session& session);

// From the engine: covered (its policy archives the own address), the pause ("key_missing"
// without an archive arrangement matching the policy, "unconfirmed" when the oldest waiting copy
// is past the confirmation window), the arrangement's organisation, keep days and window; the
// archive meta record's confirmations (one store job); the waiting copies in `seq` order, each
// overdue when queued_at plus the window (saturating) lies before the engine's now, none without
// an arrangement.
rt::awaitable<KindResult<ipc::ArchiveStatusView>> archive_status_view(Session& session);

}  // namespace vantrel::api
