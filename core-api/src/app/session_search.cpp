#include "vantrel/api/app/session_search.hpp"

namespace vantrel::api {

std::shared_ptr<search::SearchHandle> session_search_handle(const Session&) {
  // The handle scans the mailbox it is given; the session's full-text index is not read here.
  return search::scanning_search_handle();
}

std::shared_ptr<search::SearchHandle> session_service_handle(const AppSession& app) {
  return session_search_handle(*app.session);
}

}  // namespace vantrel::api
