#pragma once
// Sending due drafts. `session_send` takes every draft of the running session whose due time has
// come, checks its recipients and queues it through `send_one_draft`; the queueing transaction
// deletes the draft's store item, so after a crash a draft is either still due or queued, never
// both. A draft that fails goes back to the drafts without a due time (its row too).

#include <cstdint>
#include <vector>

#include "vantrel/api/session/own_state.hpp"
#include "vantrel/api/session/session.hpp"

namespace vantrel::api {

inline constexpr std::string_view kSendLogTarget = "vantrel::api::session";

// Queues one draft that passed the recipient check: references, sender and names, the message
// built and bounded, its forward record read, its attachments stored (the message's one budget),
// then the send entry with the draft's id. Answers the queued message's item id. A failure after
// attachments were stored deletes their items again.
rt::awaitable<KindResult<proto::Id16>> send_one_draft(Session& session, const DraftId& id,
                                                      const LoadedDraft& draft);

// The policy gate (policy_locked), then every draft due at the session's now, in id order, under
// the drafts lock. Answers the ids of the messages queued by this call; a failure of a queued
// draft's retention step or engine apply, or of a failed draft's row save, ends the call with
// its kind (the queued draft has left the drafts already).
rt::awaitable<KindResult<std::vector<proto::Id16>>> session_send(const SessionHandle& session);

// Test seam: called with the step ("before_queue": the send entry is about to run; "queued":
// it answered, before the retention step) and the draft's id. None by default.
using SendStepHook = std::function<void(std::string_view step, const DraftId& id)>;
void set_send_step_hook(SendStepHook hook);

}  // namespace vantrel::api
