#pragma once
// The compose operations on a running session. `session_compose` holds the session's own-state
// lock for the whole call and runs the operation inside one store job of the engine, over the
// session's drafts and groups and a copy of the mailbox: when the operation succeeds and changed
// the mailbox, the copy is committed (a failed commit drops its changes: storage_failed, nothing
// else written); then the changed drafts and groups are written to the store (first the drafts
// an earlier write failed to store), the own state takes the changes and the engine hears of
// the mailbox's removals. A failed write still keeps the changes in memory and marks their ids,
// so the next call of the same session writes them first. Once the lock is released, the drafts
// and groups the call changed are pushed to the user's other devices (`own_records.hpp`).
//
// A call may bring rows of its own (`ComposeRows`), written in the same store job once the
// operation succeeded: the mailbox's writes and the rows are one transaction, so when any of them
// fails none is kept, the mailbox in memory stays as it was and the call answers the failure.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/compose/compose_store.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::api {
// The running session (session/session.hpp), held here only by reference: a caller that reaches
// its members includes that header itself.
struct Session;
using SessionHandle = std::shared_ptr<Session>;
}  // namespace vantrel::api

namespace vantrel::mail {
struct ContactsState;
struct MailState;
}  // namespace vantrel::mail

namespace vantrel::api::compose {

// The session's contacts as the compose store lists them: address text and display name, the
// deleted ones left out.
std::vector<ContactPair> session_contact_pairs(const mail::ContactsState& state);

// How long the ids of drafts the dispatch queued are kept for the undo's already_sent answer.
inline constexpr std::uint64_t kSentDraftMemorySecs = 600;

// An operation with the session's now (whole seconds).
using ComposeBody = std::function<ComposeResult<void>(ComposeStore&, std::uint64_t now)>;

// Rows written inside the operation's transaction, after the operation succeeded (it may leave
// what they write where they read it), with the job's mail state (its sync log, whose operations
// then commit with the rows) and now. Each write is one step of that transaction; a kind answered
// ends the call with it. When the transaction does not commit after they ran, the mail state is
// read again from the store by the next job.
using ComposeRows =
    std::function<std::expected<void, ErrorKind>(mail::MailState&, store::Store&, std::uint64_t)>;

// The frame with a result-less operation; the typed form below captures the reply.
rt::awaitable<KindResult<void>> session_compose_run(SessionHandle session, ComposeBody body,
                                                    ComposeRows rows = {});

template <class T>
rt::awaitable<KindResult<T>> session_compose(
    SessionHandle session, std::function<ComposeResult<T>(ComposeStore&, std::uint64_t)> op,
    ComposeRows rows = {}) {
  if constexpr (std::is_void_v<T>) {
    co_return co_await session_compose_run(std::move(session), std::move(op), std::move(rows));
  } else {
    auto out = std::make_shared<std::optional<T>>();
    ComposeBody body = [out, op = std::move(op)](ComposeStore& s,
                                                 std::uint64_t now) -> ComposeResult<void> {
      auto r = op(s, now);
      if (!r) return std::unexpected(r.error());
      *out = std::move(*r);
      return {};
    };
    auto r = co_await session_compose_run(std::move(session), std::move(body), std::move(rows));
    if (!r) co_return KindResult<T>(std::unexpected(r.error()));
    co_return KindResult<T>(std::move(**out));
  }
}

// Whether the account keeps a forward record for the draft `id` (every forward made from a stored
// message has one, also one that names no message), read in a store job of its own; a record
// that does not decode or a failed job answers its kind.
rt::awaitable<KindResult<bool>> draft_is_forward(SessionHandle session, Id16 id);

// The ids of drafts the dispatch queued in the last 600 s (older ones are forgotten here).
std::vector<Id16> recently_sent_drafts(Session& session, std::uint64_t now);
// Called by the dispatch for every draft it queued.
void note_sent_draft(Session& session, const Id16& id, std::uint64_t now);

// Test seam: asked before the mailbox commit ("commit"), after a call's own rows were written and
// before their transaction commits ("rows"), and before the drafts write ("persist"); an answered
// kind makes that step fail with it. None by default.
using ComposeFaultHook = std::function<std::optional<ErrorKind>(std::string_view step)>;
void set_compose_fault_hook(ComposeFaultHook hook);

}  // namespace vantrel::api::compose
