#pragma once
// The search-index step of the mail commands: after a command's store job, the messages whose
// search documents it changed are rewritten in the account's full-text index and the removed
// ones deleted, in one blocking job, when the engine holds an index
// (`MessageIndex::update_messages`).

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/search_index.hpp"

namespace vantrel::mail {

// `engine_apply` after a mail command's store job that also reports the messages whose search
// documents it changed: nothing at all when both lists are empty; the outbox step for the
// removed ids; with a search index, one blocking task that rewrites the changed documents and
// deletes the removed ones in one write; then one `Deleted` {kind, id} per removed id and
// `signal_change`, or, with no removed id, `signal_change` and `Changed` for the rewritten ones. An
// index failure is returned as SearchIndexError after the announcements: the store job's change
// stays committed.
rt::awaitable<std::expected<void, DeliveryError>> engine_apply_indexed(EngineHandle engine,
                                                                       std::vector<ItemId> changed,
                                                                       std::vector<ItemId> removed,
                                                                       std::uint8_t kind);

// The one indexing step of every message the mailbox gained (received from a peer, its missing
// content fetched, queued for sending, synced in or fetched from an own device, imported): with
// a search index, the ids handed to the index's own writer (`MessageIndex::write_later`), which
// writes them after the store job's locks are released, together with whatever else arrived
// meanwhile, without the caller waiting; an index without one gets one blocking task that writes
// the messages' documents and commits (`MessageIndex::update_messages`). Nothing without an
// index or for an empty list. A failure of that task is SearchIndexError; the messages stay
// stored and wait in the index for its next write.
rt::awaitable<std::expected<void, DeliveryError>> index_stored_messages(EngineHandle engine,
                                                                        std::vector<Id16> ids);

// `mailbox_change_call` (blocking_jobs.hpp) whose change also appends to `reindex` the messages
// whose search documents it changed; those the commit did not remove are rewritten
// (`engine_apply_indexed`, kind 0).
rt::awaitable<std::expected<void, DeliveryError>> mailbox_index_change_call(
    EngineHandle engine, MailboxChange change, std::shared_ptr<std::vector<Id16>> reindex);

// The same with the closure's value; the closure is called as `closure(mailbox, reindex)` and
// appends the messages whose folder or date it changed (flags, labels and snooze times are not
// in the documents).
template <class F>
rt::awaitable<std::expected<std::invoke_result_t<F&, Mailbox&, std::vector<Id16>&>, DeliveryError>>
mailbox_index_call(EngineHandle engine, F closure) {
  using R = std::invoke_result_t<F&, Mailbox&, std::vector<Id16>&>;
  auto reindex = std::make_shared<std::vector<Id16>>();
  auto out = std::make_shared<std::optional<R>>();
  MailboxChange change = [out, reindex, closure = std::move(closure)](Mailbox& m) mutable {
    out->emplace(closure(m, *reindex));
  };
  auto r = co_await mailbox_index_change_call(std::move(engine), std::move(change), reindex);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::move(**out);
}

}  // namespace vantrel::mail
