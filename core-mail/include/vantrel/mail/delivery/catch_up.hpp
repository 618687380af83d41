#pragma once
// Bringing the account's other devices up to date in one pass (before the account goes away):
// a sync run with each own device this device can reach, one at a time; from each device that
// synced, the missing messages without their attachments, then with them; then the session's
// archive proof step. Every step is best effort: a failure is logged at the session target and
// the pass goes on, so the pass itself never fails. Dropping it cancels the step in progress.

#include <expected>
#include <functional>
#include <string_view>

#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::mail {

// The session's archive proof step, its failure as the session's error kind.
using ProofStep = std::function<rt::awaitable<std::expected<void, proto::ErrorKind>>()>;

inline constexpr std::string_view kCatchUpLogTarget = "vantrel::mail::session";

// Events (field `code`: the error kind's code): "own_sync_failed" (info) per device whose sync
// failed; "own_copy_failed" (warn) per failed fetch pass, from two sites (messages, then
// attachments); "archive_proof_sync_failed" (warn).
rt::awaitable<void> catch_up_own_devices(EngineHandle engine, ProofStep proof_step);

}  // namespace vantrel::mail
