#pragma once
// What the user did to one recipient of a queued message on one own device, carried to the
// others: a cancelled delivery and a retried one. Every own device may hold the message in its
// outbox (the device that queued it, and those that filed its sent copy or took it over), so a
// cancel made on one device must stop the others' deliveries too, and a retry wakes theirs.
//
// One path value per recipient, "sync/recipient/" + the message id in 32 lower-case hex digits +
// "/" + the recipient's address; its value is version 0 of `SyncedRecipientAction`. The latest
// action wins, like any path value. Devices that do not know the key leave it alone.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mail_store_error.hpp"
#include "vantrel/mail/sync/apply_delivery.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/sync/sync_state.hpp"

namespace vantrel::mail {

inline constexpr std::string_view kRecipientActionPrefix = "sync/recipient/";

enum class RecipientActionKind : std::uint8_t { Cancelled = 0, Retried = 1 };

struct SyncedRecipientAction {
  std::uint8_t kind = 0;    // a RecipientActionKind; any other is ignored by the appliers
  std::uint64_t until = 0;  // a retry: when the message then expires on the device that retried
  VANTREL_FIELDS(kind, until)
  friend bool operator==(const SyncedRecipientAction&, const SyncedRecipientAction&) = default;
};

std::string recipient_action_key(const Id16& message_id, std::string_view address);
// The message id and the address of a key written by `recipient_action_key`; none otherwise.
std::optional<std::pair<Id16, std::string_view>> parse_recipient_action_key(
    std::string_view key) noexcept;

// The action the log holds for that recipient; none when there is none or it does not decode.
std::optional<SyncedRecipientAction> synced_recipient_action(const sync::SyncState& state,
                                                             const Id16& message_id,
                                                             std::string_view address);

// Records the action for each address (an address whose key already holds the same action
// records nothing) and saves the log once. Nothing without a sync state or its signer. The
// caller holds the mail-state lock and the store lock. A failed save is Store; what merged stays
// pending for the next save.
sync::SyncResult<std::size_t> record_recipient_actions(MailState& mail, store::Store& store,
                                                       const Id16& message_id,
                                                       std::span<const std::string> addresses,
                                                       const SyncedRecipientAction& action,
                                                       std::uint64_t now);

// What applying other devices' actions changed here.
struct RecipientActionsApplied {
  std::vector<SyncedStatusEvent> statuses;  // one per recipient whose state changed
  std::vector<std::string> retried;         // the addresses to deliver to again, each once
};

// Each "sync/recipient/" PathValue op (in order) on this outbox: a cancel cancels the recipient
// when its delivery is not final (waiting or delivering); a retry makes an expired recipient wait
// again until the retrying device's expiry, when that is still ahead of `now`. A message or
// address this outbox does not hold, a deleted map, an absent or undecodable value and the
// outbox's own refusals change nothing.
void apply_recipient_actions(store::Store& store, OutboxMap& outbox, const sync::SyncState& state,
                             std::span<const sync::SyncOpRef> ops, std::uint64_t now,
                             RecipientActionsApplied& out);

// For a message just queued here from another device's copy: the cancels the log holds for its
// recipients, applied as above (a retry needs nothing: the copy was queued with a fresh expiry).
// The addresses cancelled, in index order.
std::vector<std::string> replay_recipient_cancels(store::Store& store, OutboxMap& outbox,
                                                  const sync::SyncState& state,
                                                  const Id16& message_id);

}  // namespace vantrel::mail
