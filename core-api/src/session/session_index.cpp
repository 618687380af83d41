#include "vantrel/api/session/session_index.hpp"

#include <utility>

#include "vantrel/api/session/session.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/search/scan_search.hpp"

namespace vantrel::api {

namespace {

std::unexpected<std::string> unavailable() {
  return std::unexpected(std::string(mail::kIndexWriterUnavailable));
}

std::expected<void, std::string> as_text(search::IndexResult<void> r) {
  if (!r) return std::unexpected(search::search_error_message(r.error()));
  return {};
}

}  // namespace

SessionIndex::SessionIndex(search::SearchIndex index, std::shared_ptr<mail::MailStateLock> state,
                           std::shared_ptr<mail::StoreLock> store)
    : index_(std::move(index)), state_(std::move(state)), store_(std::move(store)) {}

std::expected<void, std::string> SessionIndex::delete_message(const proto::Id16& message_id) {
  std::lock_guard lock(mutex_);
  if (!index_) return unavailable();
  return as_text(search::index_delete_message(*index_, message_id));
}

std::expected<void, std::string> SessionIndex::write_messages() {
  std::lock_guard lock(mutex_);
  if (!index_) return unavailable();
  return as_text(search::index_commit(*index_));
}

std::expected<void, std::string> SessionIndex::update_messages(
    std::span<const proto::Id16> changed, std::span<const proto::Id16> removed) {
  std::lock_guard lock(mutex_);
  if (!index_) return unavailable();
  // The documents as the mailbox has them now, read under the engine's two locks and written
  // once both are released; the removed messages lose theirs too.
  search::MessageDocuments messages;
  {
    auto state = state_->lock_blocking();
    auto store = store_->lock_blocking();
    const search::MailboxSource source(state->mailbox, &*store);
    messages = search::message_documents(source, changed);
  }
  messages.gone.insert(messages.gone.begin(), removed.begin(), removed.end());
  return as_text(search::index_write_documents(*index_, messages));
}

std::expected<void, std::string> SessionIndex::add_documents(
    std::span<const search::IndexedMessage> messages) {
  std::lock_guard lock(mutex_);
  if (!index_) return unavailable();
  for (const search::IndexedMessage& m : messages) {
    if (auto added = as_text(search::index_add_documents(*index_, m)); !added) return added;
  }
  return as_text(search::index_commit(*index_));
}

void SessionIndex::close() {
  std::lock_guard lock(mutex_);
  index_.reset();
}

search::IndexResult<std::vector<proto::Id16>> SessionIndex::matching_ids(
    std::string_view text, const search::IndexQuery& query, std::size_t limit) {
  std::lock_guard lock(mutex_);
  if (!index_) {
    return std::unexpected(search::SearchError{search::SearchError::Kind::Index,
                                               std::string(mail::kIndexWriterUnavailable)});
  }
  return search::run_search_query(*index_, text, query, limit);
}

std::expected<std::shared_ptr<SessionIndex>, std::string> open_session_index(
    std::shared_ptr<mail::MailStateLock> state, std::shared_ptr<mail::StoreLock> store) {
  const search::SearchLimits limits = search::search_limits();
  auto opened = search::open_search_index(store, limits.memory_budget, limits.cache_capacity);
  if (!opened) return std::unexpected(search::search_error_message(opened.error()));
  return std::make_shared<SessionIndex>(std::move(*opened), std::move(state), std::move(store));
}

std::shared_ptr<SessionIndex> session_index(const Session& session) {
  return std::dynamic_pointer_cast<SessionIndex>(session_engine(session)->index);
}

}  // namespace vantrel::api
