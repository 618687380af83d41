#pragma once
// The running session's attachment scan service: the rule state whose pack scans received
// attachments and whose cache keeps their verdicts for the views, the risk gate and the previews.

#include <memory>

#include "vantrel/scan/rules/rule_state.hpp"

namespace vantrel::api {

struct Session;

// The session's rule state; null when the session runs without attachment scanning.
std::shared_ptr<scan::rules::RuleState> session_scan_rules(const Session& session);

}  // namespace vantrel::api
