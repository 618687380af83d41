#include "vantrel/api/session/session_index.hpp"

#include <chrono>
#include <utility>

#include "vantrel/api/records/draft_rows.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/export/mail_import.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/search/scan_search.hpp"

namespace vantrel::api {

namespace {

constexpr std::string_view kIndexLogTarget = "vantrel::api::session::index";

std::unexpected<std::string> unavailable() {
  return std::unexpected(std::string(mail::kIndexWriterUnavailable));
}

std::expected<void, std::string> as_text(search::IndexResult<void> r) {
  if (!r) return std::unexpected(search::search_error_message(r.error()));
  return {};
}

// The search document of an imported message, from its parsed form and its item as the mailbox
// has it now (the folder it was filed in since).
search::IndexedMessage imported_document(const proto::MailItem& item,
                                         const mail::ImportedContent& c) {
  search::IndexedMessage d;
  d.subject = c.subject;
  d.body = c.text;
  if (c.from) {
    d.sender_name = c.from->name.value_or("");
    d.sender_address = c.from->address.value_or("");
  }
  for (const auto* list : {&c.to, &c.cc}) {
    for (const auto& a : *list)
      d.recipients.emplace_back(a.name.value_or(""), a.address.value_or(""));
  }
  for (const auto& a : c.attachments) d.attachment_names.push_back(a.file_name.value_or(""));
  d.message_id = item.id;
  d.date = item.date;
  d.folder_code = search::folder_code(item.folder);
  return d;
}

// The documents of `ids` as the mailbox holds them, read under the engine's locks: every message
// but an imported one from its record; an imported one (it has no stored message record) as its
// item and kept source bytes, parsed by `add_imported` once the locks are released. An id
// without an item, or whose content does not load, is gone.
struct StoredMessages {
  search::MessageDocuments messages;
  std::vector<std::pair<proto::MailItem, proto::Bytes>> imported;
};

StoredMessages stored_messages(const mail::Mailbox& mailbox, store::Store& store,
                               std::span<const proto::Id16> ids) {
  StoredMessages out;
  std::vector<proto::Id16> recorded;
  for (const auto& id : ids) {
    const proto::MailItem* item = mail::mailbox_find(mailbox, id);
    if (item == nullptr || item->origin != proto::MailOrigin::Imported) {
      recorded.push_back(id);
      continue;
    }
    auto bytes = records::load_import(store, id);
    if (!bytes || !*bytes) {
      out.messages.gone.push_back(id);
      continue;
    }
    out.imported.emplace_back(*item, std::move(**bytes));
  }
  const search::MailboxSource source(mailbox, &store);
  search::MessageDocuments rest = search::message_documents(source, recorded);
  rest.gone.insert(rest.gone.end(), out.messages.gone.begin(), out.messages.gone.end());
  out.messages = std::move(rest);
  return out;
}

// The imported messages' documents from their kept bytes (wiped once parsed).
void add_imported(StoredMessages& stored) {
  for (auto& [item, bytes] : stored.imported) {
    auto parsed = mail::parse_imported_message(bytes);
    crypto::wipe(bytes);
    if (parsed) {
      stored.messages.documents.push_back(imported_document(item, parsed->content));
    } else {
      stored.messages.gone.push_back(item.id);
    }
  }
  stored.imported.clear();
}

}  // namespace

SessionIndex::SessionIndex(search::SearchIndex index, std::shared_ptr<mail::MailStateLock> state,
                           std::shared_ptr<mail::StoreLock> store)
    : index_(std::move(index)), state_(std::move(state)), store_(std::move(store)) {}

// A batch of this many messages is read and committed at once: the documents of a first
// reconciliation over a large mailbox are never all in memory together.
constexpr std::size_t kWriteBatch = 1000;

// The background writer gathers before each commit: with fewer than this many ids waiting it
// waits for more, at most `kGatherWait`, unless a caller waits for the index meanwhile.
constexpr std::size_t kGatherBatch = 50;
constexpr std::chrono::milliseconds kGatherWait{20};

std::expected<void, std::string> SessionIndex::delete_message(const proto::Id16& message_id) {
  {
    std::lock_guard lock(pending_mutex_);
    pending_.erase(message_id);
  }
  std::lock_guard lock(mutex_);
  if (!index_) return unavailable();
  return as_text(search::index_delete_message(*index_, message_id));
}

std::expected<void, std::string> SessionIndex::write_messages() {
  // The deletions already made are committed with whatever is pending.
  return write_all({});
}

std::expected<void, std::string> SessionIndex::update_messages(
    std::span<const proto::Id16> changed, std::span<const proto::Id16> removed) {
  {
    std::lock_guard lock(pending_mutex_);
    pending_.insert(changed.begin(), changed.end());
    for (const auto& id : removed) pending_.erase(id);
  }
  return write_all(removed);
}

std::expected<void, std::string> SessionIndex::write_all(std::span<const proto::Id16> removed) {
  // This caller waits for the index: a gathering writer stops waiting and writes at once.
  {
    std::lock_guard lock(pending_mutex_);
    ++waiting_callers_;
  }
  gather_cv_.notify_all();
  struct Leave {
    SessionIndex& self;
    ~Leave() {
      std::lock_guard lock(self.pending_mutex_);
      --self.waiting_callers_;
    }
  } leave{*this};
  // The first batch carries the removals and commits even when nothing is pending (a deletion
  // made before waits for it); later batches run while other writers added more.
  bool first = true;
  for (;;) {
    std::lock_guard writer(write_mutex_);
    {
      std::lock_guard lock(pending_mutex_);
      if (!first && pending_.empty()) return {};
    }
    auto written = write_batch(first ? removed : std::span<const proto::Id16>{}, kWriteBatch);
    if (!written) return written;
    first = false;
  }
}

std::expected<void, std::string> SessionIndex::write_batch(std::span<const proto::Id16> removed,
                                                           std::size_t most) {
  std::vector<proto::Id16> batch;
  {
    std::lock_guard lock(pending_mutex_);
    while (!pending_.empty() && batch.size() < most) {
      batch.push_back(*pending_.begin());
      pending_.erase(pending_.begin());
    }
  }
  const auto put_back = [&] {
    std::lock_guard lock(pending_mutex_);
    pending_.insert(batch.begin(), batch.end());
  };
  // The documents as the mailbox has them now, read under the engine's two locks (imported
  // messages parsed after them) and written once both are released, under the index's own mutex.
  StoredMessages stored;
  if (!batch.empty()) {
    {
      auto state = state_->lock_blocking();
      auto store = store_->lock_blocking();
      stored = stored_messages(state->mailbox, *store, batch);
    }
    add_imported(stored);
  }
  search::MessageDocuments& messages = stored.messages;
  messages.gone.insert(messages.gone.begin(), removed.begin(), removed.end());
  std::lock_guard lock(mutex_);
  if (!index_) {
    put_back();
    return unavailable();
  }
  auto written = as_text(search::index_write_documents(*index_, messages));
  if (!written) {
    put_back();
    failed_writes_.fetch_add(1);
  } else {
    commits_.fetch_add(1);
  }
  return written;
}

bool SessionIndex::gather() {
  std::unique_lock lock(pending_mutex_);
  // Nothing pending (a caller's write took it all): the next arrival starts a new writer.
  if (!pending_.empty()) {
    gather_cv_.wait_for(lock, kGatherWait, [&] {
      return pending_.size() >= kGatherBatch || waiting_callers_ > 0 || closed_.load();
    });
  }
  if (pending_.empty() || closed_.load()) {
    writer_queued_ = false;
    return false;
  }
  return true;
}

void SessionIndex::set_runtime(rt::Handle runtime) {
  std::lock_guard lock(pending_mutex_);
  runtime_.emplace(std::move(runtime));
}

bool SessionIndex::write_later(std::span<const proto::Id16> ids) {
  std::optional<rt::Handle> runtime;
  {
    std::lock_guard lock(pending_mutex_);
    if (!runtime_ || closed_.load()) return false;
    pending_.insert(ids.begin(), ids.end());
    if (writer_queued_) {
      // The queued writer takes them; a full batch ends its gathering.
      if (pending_.size() >= kGatherBatch) gather_cv_.notify_one();
      return true;
    }
    writer_queued_ = true;
    runtime = runtime_;
  }
  // The writer keeps the index alive while it runs; it gathers, writes one batch, and goes on
  // until nothing is pending or a write fails (the ids stay pending for the next write).
  auto self = shared_from_this();
  const bool queued = runtime->spawn_blocking_detached([self] {
    while (self->gather()) {
      bool ok = false;
      {
        std::lock_guard writer(self->write_mutex_);
        {
          // A caller's write took them meanwhile: nothing to commit.
          std::lock_guard lock(self->pending_mutex_);
          if (self->pending_.empty()) continue;
        }
        ok = self->write_batch({}, kWriteBatch).has_value();
      }
      if (!ok) {
        std::lock_guard lock(self->pending_mutex_);
        self->writer_queued_ = false;
        return;
      }
    }
  });
  if (!queued) {
    std::lock_guard lock(pending_mutex_);
    writer_queued_ = false;
  }
  return true;
}

std::expected<void, std::string> SessionIndex::reconcile() {
  struct Ended {
    std::atomic<std::uint64_t>& count;
    ~Ended() { count.fetch_add(1); }
  } ended{reconciles_ended_};
  std::vector<proto::Id16> orphans;
  {
    std::lock_guard writer(write_mutex_);
    std::set<proto::Id16, mail::Id16Less> documents;
    {
      std::lock_guard lock(mutex_);
      if (!index_) return unavailable();
      auto ids = search::index_document_ids(*index_);
      if (!ids) return std::unexpected(search::search_error_message(ids.error()));
      documents.insert(ids->begin(), ids->end());
    }
    std::vector<proto::Id16> missing;
    {
      auto state = state_->lock_blocking();
      for (const auto& shard : state->mailbox.shards) {
        if (!shard) continue;
        for (const auto& entry : *shard) {
          if (documents.erase(entry.first) == 0) missing.push_back(entry.first);
        }
      }
    }
    orphans.assign(documents.begin(), documents.end());
    std::lock_guard lock(pending_mutex_);
    pending_.insert(missing.begin(), missing.end());
  }
  if (orphans.empty()) {
    {
      std::lock_guard lock(pending_mutex_);
      if (pending_.empty()) {
        building_.store(false);
        return {};
      }
    }
  }
  {
    std::lock_guard lock(mutex_);
    if (!index_) return unavailable();
    for (const auto& id : orphans) {
      if (auto deleted = search::index_delete_message(*index_, id); !deleted)
        return std::unexpected(search::search_error_message(deleted.error()));
    }
  }
  auto written = write_all({});
  if (written) building_.store(false);
  return written;
}

std::uint64_t SessionIndex::document_count() {
  std::lock_guard lock(mutex_);
  return index_ ? search::index_document_count(*index_) : 0;
}

std::vector<proto::Id16> SessionIndex::pending() const {
  std::lock_guard lock(pending_mutex_);
  return {pending_.begin(), pending_.end()};
}

void SessionIndex::close() {
  {
    std::lock_guard lock(pending_mutex_);
    closed_.store(true);
  }
  gather_cv_.notify_all();
  std::lock_guard lock(mutex_);
  index_.reset();
}

namespace {

// One query of the open index under its mutex; a closed index fails as its writer does.
template <class Run>
auto query_open_index(std::mutex& mutex, const std::optional<search::SearchIndex>& index, Run run)
    -> decltype(run(*index)) {
  std::lock_guard lock(mutex);
  if (!index) {
    return std::unexpected(search::SearchError{search::SearchError::Kind::Index,
                                               std::string(mail::kIndexWriterUnavailable)});
  }
  return run(*index);
}

}  // namespace

search::IndexResult<std::vector<proto::Id16>> SessionIndex::matching_ids(
    std::string_view text, const search::IndexQuery& query, std::size_t limit) {
  return query_open_index(mutex_, index_, [&](const search::SearchIndex& index) {
    return search::run_search_query(index, text, query, limit);
  });
}

search::IndexResult<search::IndexPage> SessionIndex::matching_page(std::string_view text,
                                                                   const search::IndexQuery& query,
                                                                   std::size_t limit) {
  return query_open_index(mutex_, index_, [&](const search::SearchIndex& index) {
    return search::run_search_page(index, text, query, limit);
  });
}

std::expected<std::shared_ptr<SessionIndex>, std::string> open_session_index(
    std::shared_ptr<mail::MailStateLock> state, std::shared_ptr<mail::StoreLock> store) {
  const search::SearchLimits limits = search::search_limits();
  auto opened = search::open_search_index(store, limits.memory_budget, limits.cache_capacity);
  if (!opened) return std::unexpected(search::search_error_message(opened.error()));
  return std::make_shared<SessionIndex>(std::move(*opened), std::move(state), std::move(store));
}

std::shared_ptr<SessionIndex> open_or_rebuild_session_index(
    std::shared_ptr<mail::MailStateLock> state, std::shared_ptr<mail::StoreLock> store) {
  const auto filling = [&state](std::shared_ptr<SessionIndex> index) {
    bool holds_mail = false;
    {
      auto guard = state->lock_blocking();
      holds_mail = guard->mailbox.count != 0;
    }
    index->set_building(holds_mail && index->document_count() == 0);
    return index;
  };
  auto opened = open_session_index(state, store);
  if (opened) return filling(std::move(*opened));
  VANTREL_EVENT(rt::log::Level::Warn, kIndexLogTarget, "search_index_rebuilt",
                {"error", opened.error()});
  search::IndexResult<void> dropped;
  {
    auto guard = store->lock_blocking();
    dropped = search::drop_search_index(*guard);
  }
  if (dropped) {
    opened = open_session_index(state, std::move(store));
    if (opened) return filling(std::move(*opened));
  } else {
    opened = std::unexpected(search::search_error_message(dropped.error()));
  }
  VANTREL_EVENT(rt::log::Level::Warn, kIndexLogTarget, "search_index_unavailable",
                {"error", opened.error()});
  return nullptr;
}

std::shared_ptr<SessionIndex> session_index(const Session& session) {
  return std::dynamic_pointer_cast<SessionIndex>(session_engine(session)->index);
}

}  // namespace vantrel::api
