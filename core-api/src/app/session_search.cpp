#include "vantrel/api/app/session_search.hpp"

#include "vantrel/api/session/session_index.hpp"
#include "vantrel/search/index_search.hpp"

namespace vantrel::api {

std::shared_ptr<search::SearchHandle> session_search_handle(const Session& session) {
  auto index = session_index(session);
  // Without an index, or while it is still being filled, the mailbox itself is scanned.
  if (!index || index->building()) return search::scanning_search_handle();
  // The handle keeps the index alive; once the session closes it, a search fails as the index
  // does (storage_failed).
  return search::indexed_search_handle([index = std::move(index)](std::string_view text,
                                                                  const search::IndexQuery& query,
                                                                  std::size_t limit) {
    return index->matching_page(text, query, limit);
  });
}

std::shared_ptr<search::SearchHandle> session_service_handle(const AppSession& app) {
  return session_search_handle(*app.session);
}

}  // namespace vantrel::api
