#pragma once
// The support tickets of the running session, folded afresh on every call: the viewer from the
// support account lookup (the support account's own view when this account is the support
// account), the support items read out of the stored mail in one store job with the settings,
// the messages that passed with the support side filed in Support (a failure only logged), the
// ticket views built and, on the support account, each given its deadlines at the engine time.

#include <string>
#include <vector>

#include "vantrel/api/session/session.hpp"
#include "vantrel/ipc/support/support.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api::support {

// support_unavailable without a known support account; internal when the mail cannot be read.
rt::awaitable<KindResult<std::vector<ipc::TicketItemView>>> load_ticket_list(SessionHandle session);

// The ticket whose id is `id_text` (32 lower-case hexadecimal digits, else not_found) with its
// opening's diagnostics, after its unread entries are marked read (a failure there leaves them
// unread in the answer); not_found when no ticket has that id.
rt::awaitable<KindResult<ipc::TicketDetailView>> open_ticket(SessionHandle session,
                                                             std::string id_text);

// One action on the ticket `id_text`, sent as one support message naming it ("Re: " and its
// subject, answering its latest message), after the ticket is found as `open_ticket` finds it.
// The user replies (a text or files), opens or closes it and rates a resolved or closed ticket;
// the support account replies and sets any status, its message going to the ticket's requester.
// invalid_draft for an action the viewer may not take (the team's own steps among them), a reply
// with neither text nor files and a rating of an unresolved ticket; the files' and the sender's
// kinds. Nothing is sent on a refusal.
rt::awaitable<KindResult<void>> act_on_ticket(SessionHandle session, std::string id_text,
                                              ipc::TicketAction action);

}  // namespace vantrel::api::support
