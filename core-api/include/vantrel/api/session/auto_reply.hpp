#pragma once
// The automatic reply to an arrived message: when the user's reply is due for its sender, the
// configured answer is scheduled through the compose path like any composed reply (the
// signatures, the drafts pushed to the own devices), the session's auto-reply table learns its
// id, and the sender is noted answered in the filters record (saved and synced).

#include <cstdint>

#include "vantrel/api/session/arrivals.hpp"

namespace vantrel::api {

// The id every own device gives the reply to the same arrived message: the first 16 bytes of
// BLAKE3 over "vantrel/v1/auto-reply-id" and the arrived item's id.
proto::Id16 auto_reply_id(const proto::Id16& arrived) noexcept;

// Nothing when the reply is not due at the session's now (off, outside its dates, the own
// address, answered within resendAfterDays); ok with nothing sent when the sender is not a
// contact; otherwise the reply scheduled, its id put into the session's auto-reply table, the
// sender's answered time saved (under the filters lock) and "auto_reply_queued" logged. A
// failure to build, schedule or save answers its kind; the reply already scheduled stays.
rt::awaitable<KindResult<void>> send_auto_reply(SessionHandle session,
                                                const proto::MailFilters& record,
                                                const ArrivalView& view, proto::Id16 item);

}  // namespace vantrel::api
