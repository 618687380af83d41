#pragma once
// The search over the full-text index: the request's filters that the index does not hold
// (flags, label and folder names, the request's label and folder) picked out of the mailbox
// first as the candidate ids, the index asked for the newest matches among them, and every id it
// gives re-checked against the mailbox, since the index lags behind the mailbox's moves,
// deletions and snoozes.
//
// Lock order: the index's writers hold the index's lock while its directory takes the store's
// lock, so no index query may wait for the index's lock while the mailbox read holds the store
// (as every store job of the engine does). `IndexSearch` therefore splits a search into its
// mailbox steps (`plan`, `take_page`), each made inside one mailbox read, and its queries, each
// made between two reads with no lock held but the index's own; the session's search runs it so.
// `SearchHandle::search` of the index's handle makes all steps on the calling thread, for
// callers whose source holds no lock the index needs.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vantrel/mail/mailbox/thread_index.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/search/scan_search.hpp"
#include "vantrel/search/search_index.hpp"

namespace vantrel::search {

// One index query: `run_search_page` under the index's lock (a run that gives ids alone gives
// hits without their texts).
using IndexQueryRun = std::function<IndexResult<IndexPage>(
    std::string_view text, const IndexQuery& query, std::size_t limit)>;

// One index search of `request` for at most `limit` ids.
class IndexSearch {
 public:
  IndexSearch(proto::SearchRequest request, std::size_t limit, PartyNames names = {});

  // The query parsed and its names resolved against the mailbox; the candidates when any flag,
  // label or folder group, or the request's label or folder is given. Drafts have no document
  // in the index (their text changes at every save), so the drafts among the candidates are
  // matched here as the scan matches them and join the index's hits by date once the search is
  // done. False when no candidate is left for the index: no query is needed, and `kept` holds
  // the hits (the drafts', if any).
  bool plan(const MailSource& source);

  // What the next query asks: the text left over by the parse, the conditions, `limit` ids.
  const std::string& text() const noexcept { return query_.text; }
  const IndexQuery& query() const noexcept { return asked_; }
  std::size_t limit() const noexcept { return limit_; }

  // One page the index gave (the texts of the ids kept moved out of it): each id not seen before
  // kept when the mailbox holds its item and the item passes the filter. True when the search is
  // done (`limit` kept, or a short page: the index has no more; the matching drafts then joined,
  // newest first, at most `limit` in all); else the next query leaves out every id seen.
  bool take_page(const MailSource& source, IndexPage& page);

  const std::vector<Id16>& kept() const noexcept { return kept_; }
  // Beside each kept id, the hit text its document keeps, if any (the caller may move them out).
  std::vector<std::optional<HitText>>& kept_texts() noexcept { return kept_texts_; }
  // Beside each kept id, its item in the mailbox of the last `take_page` for the ids that page
  // kept, null for the ids of earlier pages; valid only inside that page's mailbox read.
  const std::vector<const proto::MailItem*>& kept_items() const noexcept { return kept_items_; }

 private:
  bool passes(const MailSource& source, const proto::MailItem& item) const;
  bool take_index_page(const MailSource& source, IndexPage& page);
  // The drafts' hits merged into the kept ones by date (a draft removed meanwhile left out).
  void add_drafts(const MailSource& source);

  proto::SearchRequest request_;
  std::size_t limit_;
  ParsedQuery query_;
  ResolvedFilters filters_;
  IndexQuery asked_;
  std::vector<Id16> kept_;
  std::vector<std::optional<HitText>> kept_texts_;
  std::vector<const proto::MailItem*> kept_items_;
  std::unordered_set<Id16, mail::Id16Hash, mail::Id16Eq> seen_;
  std::vector<Id16> drafts_;  // the matching drafts, newest first
};

// The index's handle: `SearchHandle::search` makes an `IndexSearch` on the calling thread (plan,
// then query and page until done); `run` is its query, for callers that make the steps
// themselves. Any index failure is storage_failed.
class IndexSearchHandle final : public SearchHandle {
 public:
  explicit IndexSearchHandle(IndexQueryRun run) : run_(std::move(run)) {}
  SearchResult<std::vector<Id16>> search(const MailSource& source,
                                         const proto::SearchRequest& request, std::size_t limit,
                                         const PartyNames& names = {}) const override;
  bool indexed() const noexcept override { return true; }
  // The next query of `search`; storage_failed for any index failure.
  SearchResult<IndexPage> run(const IndexSearch& search) const;

 private:
  IndexQueryRun run_;
};

std::shared_ptr<SearchHandle> indexed_search_handle(IndexQueryRun run);

}  // namespace vantrel::search
