#pragma once
// The full-text index over one account's mail: one document per message (its id, date, texts,
// sender address, attachment mark and folder code), written through the index's writer, seen by
// its reader after each commit, and purged of deleted documents on request. The engine behind it
// stays inside the library; a `SearchIndex` is made by the opening functions of the library's
// index folder over the directory that keeps its files.
//
// Nothing here locks: the session keeps the index behind a mutex and holds it for each call,
// which runs on a blocking-pool thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/proto/mail/mail_item.hpp"
#include "vantrel/proto/mail/message_content.hpp"
#include "vantrel/search/query.hpp"
#include "vantrel/search/search_error.hpp"

namespace vantrel::rt {
template <class T>
class Mutex;
}
namespace vantrel::store {
class Store;
}

namespace vantrel::search {

class MailSource;

// The writer's memory budget in bytes and the directory's chunk-cache capacity in chunks.
struct SearchLimits {
  std::uint64_t memory_budget = 0;
  std::uint32_t cache_capacity = 0;
};
SearchLimits search_limits() noexcept;

// What the index holds of one message.
struct IndexedMessage {
  std::string subject;
  std::string body;  // the plain text
  std::string sender_name;
  std::string sender_address;
  std::vector<std::pair<std::string, std::string>> recipients;  // (name, address)
  std::vector<std::string> attachment_names;
  proto::Id16 message_id{};
  std::uint64_t date = 0;
  std::uint64_t folder_code = 0;
};

// What a search hit shows of its message: the subject, the sender as the mail list names it (the
// display name, else the address when the name is blank) and the body's first words.
struct HitText {
  std::string subject;
  std::string from;
  std::string preview;
  friend bool operator==(const HitText&, const HitText&) = default;
};

// The body's words (malformed bytes as U+FFFD) joined by single spaces, its first 160
// characters.
std::string hit_preview(std::string_view body);

// The hit text of a message of that subject, sender and plain body.
HitText hit_text(std::string_view subject, std::string_view sender_name,
                 std::string_view sender_address, std::string_view body);

// The words of `text` as the index's text fields hold them: each run of letters and digits,
// lower-cased in full and folded to ASCII ("Grüße" gives "grusse"), a run of 64 bytes or more
// left out.
std::vector<std::string> index_words(std::string_view text);

// The folder code of a mailbox view: inbox 0, sent 1, drafts 2, outbox 3, archive 4, trash 5,
// support 6, spam 7, user folder N 1000 + N.
std::uint64_t folder_code(const proto::FolderRef& folder) noexcept;

// The record of a stored message: the item gives the id, the date and the folder; the content
// the texts (the plain body, the sender, the "to" and "cc" recipients, the attachment names).
IndexedMessage indexed_message(const proto::MailItem& item, const proto::MessageContent& content);

// What a purge did: the segments that held deleted documents, the index files that went away,
// and the unused files that could not be deleted.
struct PurgeCounts {
  std::uint64_t segments_with_deletes = 0;
  std::uint64_t files_removed = 0;
  std::uint64_t files_not_deleted = 0;
  friend bool operator==(const PurgeCounts&, const PurgeCounts&) = default;
};

class SearchIndex {
 public:
  struct Impl;
  explicit SearchIndex(std::unique_ptr<Impl> impl) noexcept;
  SearchIndex(SearchIndex&&) noexcept;
  SearchIndex& operator=(SearchIndex&&) noexcept;
  ~SearchIndex();

  Impl& impl() noexcept { return *impl_; }
  const Impl& impl() const noexcept { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens the account's index in its encrypted directory over the account's store (the sealed
// files in the store's "search" folder, their records in the store), or creates it there: the
// directory with `cache_capacity` decrypted chunks cached, then the index with a writer of
// `memory_budget` bytes. A failure keeps nothing open. At most one index is open over a store.
IndexResult<SearchIndex> open_search_index(std::shared_ptr<rt::Mutex<store::Store>> store,
                                           std::uint64_t memory_budget,
                                           std::uint32_t cache_capacity);

// Removes the account's index from its store (every file and its record, the small files the
// engine rewrites whole, the "search" folder), so that the next open creates an empty one; no
// index may be open over the store meanwhile. For an index the store cannot open (one restored
// from another install, whose files stayed behind there), before its documents are written anew.
IndexResult<void> drop_search_index(store::Store& store);

// Adds the message's document, replacing any document of the same id, so that one message has
// one document. Does not commit.
IndexResult<void> index_add_documents(SearchIndex& index, const IndexedMessage& message);

// Deletes every document of the id (none is fine). Does not commit.
IndexResult<void> index_delete_message(SearchIndex& index, const proto::Id16& id);

// Commits the writer, then reloads the reader, which sees nothing of the writer before.
IndexResult<void> index_commit(SearchIndex& index);

// Commits, merges away the deleted documents and removes the files no segment uses any more.
IndexResult<PurgeCounts> index_commit_and_purge(SearchIndex& index);

// What a search asks of the index besides its query text. Every field given is one more
// condition a document must meet.
struct IndexQuery {
  std::optional<std::string> from{};         // the sender address, whole, in any letter case
  std::optional<std::uint64_t> date_from{};  // inclusive
  std::optional<std::uint64_t> date_to{};    // exclusive
  std::optional<bool> has_attachment{};
  std::optional<std::vector<proto::Id16>> candidates{};  // the only ids that may match
  std::vector<proto::Id16> excluded{};                   // ids that never match
  // A party word of the text also matches the mail of the people named beside it: a sender's
  // address one of theirs, or a recipient's.
  PartyNames names{};
};

// The ids of the documents that match `text` (when it holds anything but white space: the
// index's parser on it, the five text fields, every term required, what does not parse taken as
// plain words; a party word of `query.names` as the parser reads it or one of its addresses) and
// every condition of `query`; with neither, every document. The newest first by
// the indexed date, at most max(limit, 1). A matching document whose stored id is missing or not
// 16 bytes fails the whole search (`Malformed` "stored message id").
IndexResult<std::vector<proto::Id16>> run_search_query(const SearchIndex& index,
                                                       std::string_view text,
                                                       const IndexQuery& query, std::size_t limit);

// One page of a query: the ids, newest first, and beside each the hit text its document keeps
// (none for a document written before documents kept it).
struct IndexPage {
  IndexPage() = default;
  IndexPage(std::vector<proto::Id16> found) : ids(std::move(found)) {}  // NOLINT: a page of ids
  std::vector<proto::Id16> ids;
  std::vector<std::optional<HitText>> texts;
};

// `run_search_query`, with each id's hit text read from its document.
IndexResult<IndexPage> run_search_page(const SearchIndex& index, std::string_view text,
                                       const IndexQuery& query, std::size_t limit);

// How many documents the index's reader sees (0 when it cannot tell).
std::uint64_t index_document_count(const SearchIndex& index) noexcept;

// The stored ids of every document the index's reader sees, in no particular order; a document
// whose stored id is missing or not 16 bytes is left out.
IndexResult<std::vector<proto::Id16>> index_document_ids(const SearchIndex& index);

// The mail commands' index job: `message_documents`, then `index_write_documents`. Each id's
// message, loaded from `source`, replaces its document; an id without an item, or whose message
// cannot be loaded, loses its document. Then one commit. The first failure ends it.
IndexResult<void> index_write_messages(SearchIndex& index, const MailSource& source,
                                       std::span<const proto::Id16> ids);

// The job's two halves, for a caller that reads the mailbox under locks the index's writes must
// not be made under (the index's directory takes the store's lock itself). The read: the
// documents of the ids as `source` has them, and the ids that lose theirs.
struct MessageDocuments {
  std::vector<IndexedMessage> documents;
  std::vector<proto::Id16> gone;  // no item, or a message that cannot be loaded
};
MessageDocuments message_documents(const MailSource& source, std::span<const proto::Id16> ids);
// The write: every gone id's document deleted, every document put in place of its id's, then
// one commit. The first failure ends it.
IndexResult<void> index_write_documents(SearchIndex& index, const MessageDocuments& messages);

// Deletes the documents of every id in turn, stopping at the first failure, then commits and
// purges; an empty list does nothing.
IndexResult<void> index_delete_messages(SearchIndex& index, std::span<const proto::Id16> ids);

}  // namespace vantrel::search
