#pragma once
// Two session methods beside the state accessors: the user's activity told to presence and the
// delivery loop, and the read-only snapshot of the account's mail and own state.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/api/records/record_jobs.hpp"
#include "vantrel/api/session/own_state.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/mail/delivery/contact_view.hpp"

namespace vantrel::api {

// With presence: the wake-only command (waiting for room in its channel), then the endpoint's
// announcement again as one request. Always: the delivery loop woken (pending deliveries are
// tried again at once) and `session_flag`. Never fails.
rt::awaitable<void> set_presence_activity(Session& session);

// One step of the delivery loop, forced: pending deliveries tried now (a background run).
// Answers whether the step's store jobs succeeded.
rt::awaitable<bool> session_delivery_pass(Session& session);

// The push token (trimmed) registered with the session's presence task, waited for until the
// task took it: invalid_push_token for a token outside the push-token rule, server_unreachable
// without presence or when the task is gone.
rt::awaitable<std::expected<void, proto::ErrorKind>> register_push_token(Session& session,
                                                                         std::string_view text);

// The mailbox as a store job saw it (shards by reference, nothing copied), the engine and the
// runtime, the drafts' summaries with the own sender and the contact groups (copied under the
// own-state lock), the display names, the contact lists (under the contact and key read locks)
// and the scan-rule state.
struct AccountSnapshot {
  records::MailboxSnapshot mailbox;
  mail::EngineHandle engine;
  std::optional<rt::Handle> runtime;
  std::map<DraftId, DraftSummary> drafts;
  GroupsCopy groups;
  std::map<std::string, std::string> names;
  mail::ContactLists contacts;
  std::shared_ptr<scan::rules::RuleState> rules;
};
rt::awaitable<KindResult<std::shared_ptr<const AccountSnapshot>>> own_account_snapshot(
    Session& session);

}  // namespace vantrel::api
