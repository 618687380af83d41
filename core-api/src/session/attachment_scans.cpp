/*
 * Hands out the session's shared scan rule state, or null when the session has no scanning.
 */
#include "vantrel/api/session/attachment_scans.hpp"

#include "vantrel/api/session/session.hpp"

namespace vantrel::api {

std::shared_ptr<scan::rules::RuleState> session_scan_rules(const Session& session) {
  if (session.scanning == nullptr) return nullptr;
  return session.scanning->rules;
}

}  // namespace vantrel::api
