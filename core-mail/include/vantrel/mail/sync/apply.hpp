#pragma once
// Applying ops of other own devices: each op is verified and merged into the log (per key the
// greatest stamp wins), and the mail data is then rebuilt from what the log holds for every key
// the batch touched, so the order in which devices exchange ops never changes the result. One
// batch is one store job: the merge and the mailbox steps, the log saved last, then the
// recorder as after every job.
//
// The mailbox commits and the log's flush are two transactions: a stop between them leaves mail
// changes whose ops were not stored; the peer's vector is merged only after a whole run, so the
// same batch comes again and applies without effect.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vantrel/mail/delivery/delivery_error.hpp"
#include "vantrel/mail/delivery/session_jobs.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/sync/apply_delivery.hpp"
#include "vantrel/mail/sync/local_ops.hpp"
#include "vantrel/mail/sync/sync_context.hpp"
#include "vantrel/sync/sync_state.hpp"

namespace vantrel::mail {

inline constexpr std::uint64_t kSyncFutureSecs = 3'600;
// Ops about an item older than this are taken only for items the log already knows.
inline constexpr std::uint64_t kSyncStaleItemSecs = 15'552'000;

struct SyncApplyOutcome {
  std::vector<Id16> changed_ids;  // items rebuilt or stripped here, in commit order
  std::vector<Id16> removed_ids;  // items removed here, ascending per commit
  std::uint64_t change_count = 0;
  std::vector<SyncedSentCopy> sent_copies;
  std::vector<SyncedStatusEvent> status_events;
  std::optional<proto::Bytes> account_deleted;  // the last "account/deleted" value accepted
  std::uint64_t accepted_count = 0;
  std::vector<std::string> reach_addresses;
  // Recipients another device retried that wait here again: their senders are started.
  std::vector<std::string> retried_addresses;
  bool contacts_changed = false;
  bool app_data_changed = false;
  bool all_accepted = true;  // no op was refused
  bool hub_changed = false;
  bool reach_for_unknown_message = false;
};

// Checks already made for the ops, by position: 1 the signature verified under the key of the
// device the op names (an own device's), 0 it did not. Without them each op is verified here
// against the context's device map.
using OpVerdicts = std::span<const std::uint8_t>;

// Sorts the ops by stamp (time, counter, replica; stable), merges each (refused: an unknown
// device, a bad signature, a time more than 3,600 s after `now`; ignored: a duplicate or an op
// that loses), then removes, rebuilds items, trees and rules in one commit, strips attachments,
// takes the read-receipt setting, the delivery state and the contacts, and saves the log. A
// mail store failure ends it before the log is saved.
std::expected<SyncApplyOutcome, DeliveryError> apply_synced_ops(
    SyncContext& ctx, store::Store& store, MailState& mail, std::span<const sync::SyncOpRef> ops,
    std::uint64_t now, std::optional<OpVerdicts> verdicts = std::nullopt);

// The store job of one batch: without a sync state the ops are dropped and the answer is
// SyncCodec(NotLoaded); without the recorder's context the contact steps are left out and
// unchecked ops refused. The frame runs the recorder after it.
StoreJobBody<SyncApplyOutcome> apply_synced_ops_job(
    std::shared_ptr<const std::vector<sync::SyncOpRef>> ops,
    std::shared_ptr<const std::vector<std::uint8_t>> verdicts = nullptr);

}  // namespace vantrel::mail
