#pragma once
// The search over the full-text index: the request's filters that the index does not hold
// (flags, label and folder names, the request's label and folder) picked out of the mailbox
// first as the candidate ids, the index asked for the newest matches among them, and every id it
// gives re-checked against the mailbox, since the index lags behind the mailbox's moves,
// deletions and snoozes.
//
// Lock order: the handle runs on the thread that holds the mail state (a store job of the
// engine); it walks the mailbox for the candidates and re-checks the ids with nothing else held,
// and takes the index's lock only inside `IndexQueryRun`, for one query at a time. So the order
// is the mail state, then the index, then the store (which the index's directory takes for its
// files); the index's writers read the mailbox before they take the index's lock, never while
// they hold it.

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "vantrel/search/scan_search.hpp"
#include "vantrel/search/search_index.hpp"

namespace vantrel::search {

// One index query: `run_search_query` under the index's lock.
using IndexQueryRun = std::function<IndexResult<std::vector<Id16>>(
    std::string_view text, const IndexQuery& query, std::size_t limit)>;

// The index's handle. A search: the query parsed and its names resolved; the candidates when
// any flag, label or folder group, or the request's label or folder is given (none: no hits,
// the index not asked); the index asked for `limit` ids; each id kept when the mailbox holds its
// item and the item passes the filter. While fewer than `limit` are kept and the index gave a
// full page, the next page is asked for, leaving out every id seen, until the index has no
// more. Any index failure is storage_failed.
std::shared_ptr<SearchHandle> indexed_search_handle(IndexQueryRun run);

}  // namespace vantrel::search
