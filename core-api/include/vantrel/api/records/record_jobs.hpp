#pragma once
// The store jobs of the session's own records: the record and raw-row loads, the app-state
// writers and the two store lifecycle jobs, the business, mailbox-snapshot and own-reach jobs,
// the sponsor and key-maintenance jobs, and the six reads of the sync state. Each runs in the
// store-job frame (`mail::run_store_job`) and answers its value beside the frame's changed
// flag; a StoreError travels as the Storage variant of DeliveryError.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/api/records/app_state_rows.hpp"
#include "vantrel/api/records/draft_rows.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/net/key_transparency.hpp"

namespace vantrel::api::records {

using mail::StoreJobContext;
using mail::StoreJobResult;

inline constexpr std::string_view kSupportTable = "app_support";
inline constexpr std::uint8_t kSupportStateRow = 0xC1;
inline constexpr std::string_view kKtPinLabel = "kt pin";

// The raw load's body: (table, row) copied out exactly; the decrypted buffer is wiped over its
// whole capacity before it is released.
StoreResult<std::optional<Bytes>> raw_row_load(Store& store, std::string_view table,
                                               const RowId& row_id);

// --- loads ----------------------------------------------------------------------------------
rt::awaitable<StoreJobResult<std::optional<Bytes>>> synced_record_load_job(StoreJobContext ctx,
                                                                           std::uint8_t row_byte);
rt::awaitable<StoreJobResult<std::optional<Bytes>>> load_support_state_job(StoreJobContext ctx);
rt::awaitable<StoreJobResult<std::optional<Bytes>>> load_support_record_job(StoreJobContext ctx,
                                                                            RowId row_id);
rt::awaitable<StoreJobResult<std::optional<std::string>>> load_policy_address_job(
    StoreJobContext ctx);
rt::awaitable<StoreJobResult<std::optional<Bytes>>> load_import_job(StoreJobContext ctx,
                                                                    Id16 mail_id);
rt::awaitable<StoreJobResult<std::optional<proto::ForwardRecord>>> load_forward_job(
    StoreJobContext ctx, Id16 mail_id);
rt::awaitable<StoreJobResult<std::optional<proto::MessageRecord>>> load_app_sent_job(
    StoreJobContext ctx, Id16 message_id);
rt::awaitable<StoreJobResult<std::optional<proto::ArchiveProof>>> load_archive_proof_job(
    StoreJobContext ctx);
rt::awaitable<StoreJobResult<proto::KeyMaintenance>> load_key_maintenance_job(StoreJobContext ctx);
rt::awaitable<StoreJobResult<std::optional<proto::BusinessState>>> load_business_job(
    StoreJobContext ctx);

// --- writers and lifecycle ------------------------------------------------------------------
rt::awaitable<StoreJobResult<void>> save_policy_job(StoreJobContext ctx, Bytes encoded);
rt::awaitable<StoreJobResult<void>> save_archive_proof_job(StoreJobContext ctx,
                                                           proto::ArchiveProof proof);
rt::awaitable<StoreJobResult<void>> save_filters_job(StoreJobContext ctx,
                                                     proto::MailFilters filters);
rt::awaitable<StoreJobResult<void>> erase_store_job(StoreJobContext ctx);
rt::awaitable<StoreJobResult<void>> close_store_job(StoreJobContext ctx);
rt::awaitable<StoreJobResult<void>> save_own_reach_job(StoreJobContext ctx, proto::OwnReach reach);
// The row "plan" (sixteen 0xAD bytes) with the encoded plan record; the encoded bytes are wiped.
rt::awaitable<StoreJobResult<void>> save_plan_job(StoreJobContext ctx, proto::PlanState plan);
// Puts the encoded record at its row (0xD1, 0xD2 or 0xD3) and wipes the bytes, whatever the
// outcome.
rt::awaitable<StoreJobResult<void>> synced_record_save_job(StoreJobContext ctx,
                                                           std::uint8_t row_byte, Bytes encoded);

// --- the backup seed ("backup_seed", row of sixteen 0x5D bytes, exactly 32 bytes) ------------
// The decrypted row buffer is wiped on release, and so is every seed copy (a zeroing array).
// Absent, or the seed; a value of another length is Malformed("backup seed").
// The bodies on a store already held, then the jobs that run them in the store-job frame.
StoreResult<std::optional<crypto::Key32>> backup_seed_load(Store& store);
StoreResult<bool> backup_seed_held(Store& store);
StoreResult<void> backup_seed_replace(Store& store, crypto::KeyView seed);
StoreResult<void> backup_seed_clear(Store& store);
rt::awaitable<StoreJobResult<std::optional<crypto::Key32>>> load_backup_seed_job(
    StoreJobContext ctx);
// Whether the row exists; the value read is wiped at once.
rt::awaitable<StoreJobResult<bool>> backup_seed_held_job(StoreJobContext ctx);
// Removes the row when present, then inserts `seed` under the same row id.
rt::awaitable<StoreJobResult<void>> store_backup_seed_job(StoreJobContext ctx, crypto::Key32 seed);
// Removes the row when present; nothing to remove is success.
rt::awaitable<StoreJobResult<void>> clear_backup_seed_job(StoreJobContext ctx);

// The mailbox index as it stood in the job: every shard and the meta by one more reference.
struct MailboxSnapshot {
  std::array<std::shared_ptr<mail::MailShard>, mail::kMailboxShards> shards;
  std::shared_ptr<proto::MailboxMeta> meta;
  std::uint64_t count = 0;
};
rt::awaitable<StoreJobResult<MailboxSnapshot>> mailbox_snapshot_job(StoreJobContext ctx);

rt::awaitable<StoreJobResult<proto::SponsorState>> sponsor_state_load_job(StoreJobContext ctx);
rt::awaitable<StoreJobResult<void>> sponsor_state_save_job(StoreJobContext ctx,
                                                           proto::SponsorState state);
rt::awaitable<StoreJobResult<proto::KeyMaintenance>> key_maintenance_load_job(StoreJobContext ctx);
// Writes the record, then the key-transparency pin of `kt`; a pin failure is Malformed("kt pin")
// with the record already written.
rt::awaitable<StoreJobResult<void>> key_maintenance_save_job(
    StoreJobContext ctx, proto::KeyMaintenance record, std::shared_ptr<const net::KtVerifier> kt);

// --- sync state reads (none without a sync state) -------------------------------------------
using SyncIdEntries = std::vector<std::pair<Id16, std::optional<Bytes>>>;
using SyncSpaceEntries = std::vector<std::pair<std::string, std::optional<Bytes>>>;
using SyncClockMap = std::map<proto::DeviceId, std::pair<std::uint64_t, std::uint32_t>>;

rt::awaitable<StoreJobResult<std::optional<proto::DeviceId>>> item_sync_origin_job(
    StoreJobContext ctx, Id16 item_id);
// The value of "account/" followed by `name` (nothing added between).
rt::awaitable<StoreJobResult<std::optional<Bytes>>> account_value_job(StoreJobContext ctx,
                                                                      std::string name);
rt::awaitable<StoreJobResult<std::optional<Bytes>>> account_deleted_job(StoreJobContext ctx);
rt::awaitable<StoreJobResult<std::optional<SyncIdEntries>>> sync_entries_job(StoreJobContext ctx);
// `space` exactly "account/", "theme/" or "app/"; any other text with a sync state loaded is the
// key-space error (SyncCodec).
rt::awaitable<StoreJobResult<std::optional<SyncSpaceEntries>>> sync_space_entries_job(
    StoreJobContext ctx, std::string space);
rt::awaitable<StoreJobResult<std::optional<SyncClockMap>>> sync_clock_job(StoreJobContext ctx);

}  // namespace vantrel::api::records
