#pragma once
// Ending the account everywhere it reaches: its subscriptions closed and seats released on the
// billing service, its registration removed from the directory, its other devices told by the
// signed deletion statement, this device's push registration cleared, the session stopped and
// the account's files erased. `deletion_plan` is what the preview shows and what the deletion
// follows; the whole deletion holds the slot's `command_lock`.
//
// A directory that already removed the account (a deletion that stopped after the directory
// accepted it, before the erase) does not strand the local account: a verified tombstone of it
// lets the deletion go on with the local steps.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/account/backend_check.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/ipc/account/account.hpp"
#include "vantrel/net/billing_client.hpp"
#include "vantrel/proto/org/business_state.hpp"

namespace vantrel::api {

inline constexpr std::chrono::seconds kDeletionNoticeWindow{20};
inline constexpr std::string_view kAccountClosePath = "/v1/account/close";
inline constexpr std::string_view kSeatReleasePath = "/v1/family/seat/release";

struct DeletionPlan {
  std::string handle;  // the account's user id text
  bool registered = false;
  std::uint32_t other_devices = 0;  // saturating
  bool paid_plan = false;
  bool family_organizer = false;
  bool seat = false;
  std::optional<std::string> blocked;       // "transfer_org_first"
  std::vector<crypto::Key32> close_tokens;  // the plan's, then the organised family's
  std::vector<crypto::Key32> seat_tokens;   // the family seat, then the organisation's
};

// The administrator form in which no administrator but `user_id` is an owner (an empty list
// included).
bool sole_owner(const std::optional<proto::BusinessState>& business, std::string_view user_id);

// The account's reads under its lock, then the plan, family and business states (each a store
// job; the first failure is the answer).
rt::awaitable<KindResult<DeletionPlan>> deletion_plan(AppSession& app);
ipc::DeletionPreview deletion_preview_of(const DeletionPlan& plan);

// Unicode white space trimmed, one leading '@' dropped, then not empty and equal to `handle`
// byte for byte with ASCII letters compared without regard to case.
bool typed_handle_matches(std::string_view typed, std::string_view handle);

// What a deletion answered, and whether it stopped the session on its way (the interface must
// then hear "session_locked" {"kind":"deleted"}, also when the erase that followed failed).
struct DeletionOutcome {
  KindResult<ipc::AccountDeleted> result = std::unexpected(proto::ErrorKind::Internal);
  bool session_stopped = false;
};

// The nineteen steps up to the erase and the outcome event (the caller emits the event and
// refreshes the application's state). The secret is wiped on every path.
rt::awaitable<DeletionOutcome> delete_account(SessionSlot& slot, crypto::SecretBytes secret,
                                              std::string typed_handle,
                                              std::optional<net::BillingClient> billing);

// Start afresh after a reset backend: the check (run now) must say reset, else
// verification_failed; then, under `command_lock`, the session stopped and the account erased.
rt::awaitable<DeletionOutcome> start_fresh_after_reset(SessionSlot& slot,
                                                       std::optional<BackendTrust> trust = {});

}  // namespace vantrel::api
