#pragma once
// The running session's full-text index: the account's encrypted index, opened over the engine's
// store when the session starts with search on, held behind one mutex, and closed when the
// session stops. The engine reaches it through the mail library's `MessageIndex`
// interface, so the mail library does not depend on the search library.
//
// Every message the mailbox gains (received, fetched, queued for sending, synced in, imported)
// and every message a mail command refiled comes here as an id to write. The ids wait in a
// pending set; a writer takes the whole set, reads the messages' documents from the mailbox (an
// imported message's from its kept source bytes, every other one's from its stored record) and
// writes and commits them, so messages that arrive while a commit runs go together into the next
// write. The writer of `write_later` gathers first (up to 50 ids or 20 ms); a caller that waits
// for the index ends that wait and writes the gathered ids itself. A write that fails puts its ids
// back, and the next write of any message takes them again; `reconcile`, run once at the session's
// start, adds the documents of the messages a crash or a closed index left out and deletes those of
// messages the mailbox no longer holds; until it has, searches scan the mailbox (`building`).
//
// Lock order: the writers' mutex, then the engine's mail-state lock, then the store lock, for the
// read of the documents; the writers' mutex, then the index's mutex, for the write (the index's
// directory takes the store lock for each file operation). A search holds the mail state and
// takes the index's mutex for its query only (`search::indexed_search_handle`), so nothing holds
// the index's mutex while it waits for the mail state.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/mail/delivery/index_jobs.hpp"
#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/search/search_index.hpp"

namespace vantrel::api {

struct Session;

class SessionIndex final : public mail::MessageIndex,
                           public std::enable_shared_from_this<SessionIndex> {
 public:
  SessionIndex(search::SearchIndex index, std::shared_ptr<mail::MailStateLock> state,
               std::shared_ptr<mail::StoreLock> store);

  std::expected<void, std::string> delete_message(const proto::Id16& message_id) override;
  std::expected<void, std::string> write_messages() override;
  std::expected<void, std::string> update_messages(std::span<const proto::Id16> changed,
                                                   std::span<const proto::Id16> removed) override;
  // The ids join the pending set; one writer job on the blocking pool (started when none is
  // queued) writes every pending id in batches until none is left or a write fails. False
  // without a runtime to run it on (`set_runtime`) or once the index is closed: the caller
  // writes them itself and learns of the failure.
  bool write_later(std::span<const proto::Id16> ids) override;
  // The runtime whose blocking pool runs the writer of `write_later`.
  void set_runtime(rt::Handle runtime);
  // The writes that failed since the index opened.
  std::uint64_t failed_writes() const noexcept { return failed_writes_.load(); }
  // The writes committed since the index opened.
  std::uint64_t commits() const noexcept { return commits_.load(); }
  // Closes the index (before its store closes); every later call fails with
  // `kIndexWriterUnavailable`.
  void close();

  // `search::run_search_query` under the index's mutex; a closed index fails with the `Index`
  // error `kIndexWriterUnavailable`.
  search::IndexResult<std::vector<proto::Id16>> matching_ids(std::string_view text,
                                                             const search::IndexQuery& query,
                                                             std::size_t limit);
  // `search::run_search_page` so: the ids and the hit texts their documents keep.
  search::IndexResult<search::IndexPage> matching_page(std::string_view text,
                                                       const search::IndexQuery& query,
                                                       std::size_t limit);

  // The index against the mailbox: the messages without a document are written (in batches,
  // each its own commit), the documents of ids without an item deleted. Blocks.
  std::expected<void, std::string> reconcile();

  // The ids waiting to be written, in id order.
  std::vector<proto::Id16> pending() const;

  // True while the index is being filled from the mailbox (it was opened empty, or anew, over a
  // mailbox that holds mail) until `reconcile` has written every message it lacked: until then
  // searches scan the mailbox instead.
  bool building() const noexcept { return building_.load(); }
  void set_building(bool on) noexcept { building_.store(on); }
  // The documents the index holds now (0 once closed).
  std::uint64_t document_count();
  // How many `reconcile` calls have ended, written or failed (the session's start runs one
  // beside the running session).
  std::uint64_t reconciles_ended() const noexcept { return reconciles_ended_.load(); }

 private:
  // One batch of the pending ids (at most `most`) with the `removed` ids' documents deleted,
  // then one commit; a failure puts the batch back. The caller holds `write_mutex_`.
  std::expected<void, std::string> write_batch(std::span<const proto::Id16> removed,
                                               std::size_t most);
  // Batches until nothing is pending; the first failure ends it. A writer of `write_later`
  // gathering meanwhile writes at once.
  std::expected<void, std::string> write_all(std::span<const proto::Id16> removed);
  // The background writer's wait before a batch: until a batch's worth of ids is pending, a
  // caller waits for the index, the index closes, or the gathering time is up. False (and the
  // writer no longer queued) when nothing is left to write or the index is closed.
  bool gather();

  std::mutex write_mutex_;  // one writer at a time, from its mailbox read to its commit
  std::mutex mutex_;        // the index itself
  mutable std::mutex pending_mutex_;
  std::set<proto::Id16, mail::Id16Less> pending_;
  std::condition_variable gather_cv_;  // with pending_mutex_
  std::size_t waiting_callers_ = 0;    // under pending_mutex_: callers in `write_all`
  bool writer_queued_ = false;         // under pending_mutex_
  std::optional<rt::Handle> runtime_;  // under pending_mutex_
  std::atomic<std::uint64_t> failed_writes_{0};
  std::atomic<std::uint64_t> commits_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> building_{false};
  std::atomic<std::uint64_t> reconciles_ended_{0};
  std::optional<search::SearchIndex> index_;  // none once closed
  std::shared_ptr<mail::MailStateLock> state_;
  std::shared_ptr<mail::StoreLock> store_;
};

// Opens the account's index over the engine's store lock with the fixed search limits (blocks:
// run it on the blocking pool). The text of a failure is the index's message.
std::expected<std::shared_ptr<SessionIndex>, std::string> open_session_index(
    std::shared_ptr<mail::MailStateLock> state, std::shared_ptr<mail::StoreLock> store);

// `open_session_index`; when that fails (an index whose files this install cannot read, such as
// one restored from another install), the failure is logged, the index's storage dropped and an
// empty index opened in its place, for `reconcile` to fill. An index that is empty over a mailbox
// with mail is `building` until then. Null, logged, when even the empty one cannot be opened.
std::shared_ptr<SessionIndex> open_or_rebuild_session_index(
    std::shared_ptr<mail::MailStateLock> state, std::shared_ptr<mail::StoreLock> store);

// The session's index; null when the session runs without one (search off).
std::shared_ptr<SessionIndex> session_index(const Session& session);

}  // namespace vantrel::api
