#pragma once
// The running session's full-text index: the account's encrypted index, opened over the engine's
// store when the session starts with search on, held behind one mutex, and closed when the
// session stops. The engine reaches it through the mail library's `MessageIndex`
// interface, so the mail library does not depend on the search library.
//
// Lock order: the index's mutex, then the engine's mail-state lock, then the store lock. The
// messages to write are loaded under the two engine locks; the index itself is written after
// they are released (its directory takes the store lock for each file operation).

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/mail/delivery/index_jobs.hpp"
#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/search/search_index.hpp"

namespace vantrel::api {

struct Session;

class SessionIndex final : public mail::MessageIndex {
 public:
  SessionIndex(search::SearchIndex index, std::shared_ptr<mail::MailStateLock> state,
               std::shared_ptr<mail::StoreLock> store);

  std::expected<void, std::string> delete_message(const proto::Id16& message_id) override;
  std::expected<void, std::string> write_messages() override;
  std::expected<void, std::string> update_messages(std::span<const proto::Id16> changed,
                                                   std::span<const proto::Id16> removed) override;
  // Adds one document per message (messages the index did not hold: imported mail), then one
  // commit, also for an empty list; the first failure ends it uncommitted and is returned.
  std::expected<void, std::string> add_documents(std::span<const search::IndexedMessage> messages);
  // Closes the index (before its store closes); every later call fails with
  // `kIndexWriterUnavailable`.
  void close();

  // `search::run_search_query` under the index's mutex; a closed index fails with the `Index`
  // error `kIndexWriterUnavailable`.
  search::IndexResult<std::vector<proto::Id16>> matching_ids(std::string_view text,
                                                             const search::IndexQuery& query,
                                                             std::size_t limit);

 private:
  std::mutex mutex_;
  std::optional<search::SearchIndex> index_;  // none once closed
  std::shared_ptr<mail::MailStateLock> state_;
  std::shared_ptr<mail::StoreLock> store_;
};

// Opens the account's index over the engine's store lock with the fixed search limits (blocks:
// run it on the blocking pool). The text of a failure is the index's message.
std::expected<std::shared_ptr<SessionIndex>, std::string> open_session_index(
    std::shared_ptr<mail::MailStateLock> state, std::shared_ptr<mail::StoreLock> store);

// The session's index; null when the session runs without one (search off).
std::shared_ptr<SessionIndex> session_index(const Session& session);

}  // namespace vantrel::api
