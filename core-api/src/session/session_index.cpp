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
  // The documents as the mailbox has them now, read under the engine's two locks; the messages
  // that are gone or do not load lose their documents.
  std::vector<search::IndexedMessage> documents;
  std::vector<proto::Id16> gone(removed.begin(), removed.end());
  {
    auto state = state_->lock_blocking();
    auto store = store_->lock_blocking();
    const mail::Mailbox& mailbox = state->mailbox;
    const search::MailboxSource source(mailbox, &*store);
    documents.reserve(changed.size());
    for (const auto& id : changed) {
      const proto::MailItem* item = mail::mailbox_find(mailbox, id);
      const auto content = item != nullptr ? source.load(*item) : nullptr;
      if (content != nullptr) {
        documents.push_back(search::indexed_message(*item, *content));
      } else {
        gone.push_back(id);
      }
    }
  }
  for (const auto& id : gone) {
    if (auto r = search::index_delete_message(*index_, id); !r) return as_text(std::move(r));
  }
  for (const auto& document : documents) {
    if (auto r = search::index_add_documents(*index_, document); !r) return as_text(std::move(r));
  }
  return as_text(search::index_commit(*index_));
}

void SessionIndex::close() {
  std::lock_guard lock(mutex_);
  index_.reset();
}

std::expected<std::vector<proto::Id16>, std::string> SessionIndex::matching_ids(
    std::string_view query, std::size_t limit) {
  std::lock_guard lock(mutex_);
  if (!index_) return unavailable();
  auto ids = search::index_matching_ids(*index_, query, limit);
  if (!ids) return std::unexpected(search::search_error_message(ids.error()));
  return std::move(*ids);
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
