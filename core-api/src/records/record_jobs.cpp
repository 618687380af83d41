/*
 * Builds the jobs through which the API layer reads and writes stored records, the sync state and
 * a snapshot of the mailbox. A job function wraps a plain function in a body taking MailState,
 * Store and StoreJobEnv, then hands it with the context to mail::run_store_job and returns the
 * awaitable. Bodies from store_body see just the store and have a StoreError turned into a
 * DeliveryError; bodies from sync_body see just the sync state. Arguments are moved or copied into
 * the body, since the job function has returned before its awaitable is awaited.
 */
#include "vantrel/api/records/record_jobs.hpp"

#include <utility>

#include "vantrel/api/account/account_rows.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/mail/delivery/sync_entries.hpp"
#include "vantrel/mail/store/app_state.hpp"
#include "vantrel/mail/sync/local_ops.hpp"
#include "vantrel/net/account_directory.hpp"
#include "vantrel/sync/merge.hpp"

namespace vantrel::api::records {

namespace {

using mail::DeliveryError;
using mail::MailState;
using mail::StoreJobEnv;
using store::StoreError;

template <class T>
using JobOutcome = std::expected<T, DeliveryError>;

// Turns a row function's result into a job body's result. The error moves into the storage variant
// of DeliveryError, so callers of a job handle one error type whether the store or the sync state
// failed.
template <class T>
JobOutcome<T> lift(StoreResult<T> r) {
  if (!r) return std::unexpected(DeliveryError::storage(std::move(r.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// A body over the store alone.
template <class F>
auto store_body(F f) {
  // f is owned by the body and the lambda is mutable, so an f that moves its captures out, as in
  // save_policy_job, can be called. lift wraps the call, which means f must return a StoreResult.
  return [f = std::move(f)](MailState&, Store& store, const StoreJobEnv&) mutable {
    return lift(f(store));
  };
}

// A body over the sync state alone; none without one.
template <class F>
auto sync_body(F f) {
  return [f = std::move(f)](MailState& state, Store&, const StoreJobEnv&) mutable {
    using R = decltype(f(*state.sync));
    // Without a sync state the job succeeds with an empty optional instead of failing, so f must
    // return a JobOutcome of an optional. R is taken with decltype, which does not evaluate f, so
    // state.sync is not dereferenced before this check.
    if (!state.sync) return R(std::nullopt);
    return f(*state.sync);
  };
}

Bytes copy_value(const sync::SyncValue& v) { return Bytes(v.view().begin(), v.view().end()); }

}  // namespace

// Reads one row's payload undecoded. Three outcomes are kept apart: a store error, an empty
// optional for a row that is not there, and the bytes. A row with an empty payload gives an
// engaged optional of size 0, not an empty one.
StoreResult<std::optional<Bytes>> raw_row_load(Store& store, std::string_view table,
                                               const RowId& row_id) {
  auto row = store::store_get_row(store, table, row_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<Bytes>{};
  // The decrypted buffer is a zeroing one: releasing it wipes its whole allocation.
  std::optional<Bytes> out(Bytes((*row)->payload.begin(), (*row)->payload.end()));
  row->reset();
  return out;
}

// --- the backup seed ------------------------------------------------------------------------

StoreResult<std::optional<crypto::Key32>> backup_seed_load(Store& store) {
  auto row = store::store_get_row(store, kBackupSeedTable, kBackupSeedRow);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<crypto::Key32>{};
  auto seed = crypto::Key32::from_bytes((*row)->payload);
  row->reset();
  // A row that does not convert to a Key32 is reported as malformed, not as absent, so a damaged
  // seed is not mistaken for a store that has none.
  if (!seed) return std::unexpected(StoreError::malformed("backup seed"));
  return std::optional<crypto::Key32>(std::move(*seed));
}

// Tells whether the seed row exists, without checking what is in it: a row that backup_seed_load
// reports as malformed still answers true here. The row is fetched to find out, so it is released
// again before returning.
StoreResult<bool> backup_seed_held(Store& store) {
  auto row = store::store_get_row(store, kBackupSeedTable, kBackupSeedRow);
  if (!row) return std::unexpected(std::move(row.error()));
  const bool held = row->has_value();
  row->reset();
  return held;
}

StoreResult<void> backup_seed_clear(Store& store) {
  auto removed = store::store_delete_row(store, kBackupSeedTable, kBackupSeedRow);
  if (!removed) return std::unexpected(std::move(removed.error()));
  return {};
}

// Clears the row and then inserts, so the insert meets an empty slot; when the clear fails its
// error is returned and no insert is tried.
StoreResult<void> backup_seed_replace(Store& store, crypto::KeyView seed) {
  if (auto cleared = backup_seed_clear(store); !cleared) return cleared;
  return backup_seed_insert(store, seed);
}

rt::awaitable<StoreJobResult<std::optional<crypto::Key32>>> load_backup_seed_job(
    StoreJobContext ctx) {
  return mail::run_store_job(std::move(ctx), store_body(backup_seed_load));
}

rt::awaitable<StoreJobResult<bool>> backup_seed_held_job(StoreJobContext ctx) {
  return mail::run_store_job(std::move(ctx), store_body(backup_seed_held));
}

rt::awaitable<StoreJobResult<void>> store_backup_seed_job(StoreJobContext ctx, crypto::Key32 seed) {
  return mail::run_store_job(std::move(ctx),
                             store_body([seed = std::move(seed)](Store& s) -> StoreResult<void> {
                               return backup_seed_replace(s, seed.view());
                             }));
}

rt::awaitable<StoreJobResult<void>> clear_backup_seed_job(StoreJobContext ctx) {
  return mail::run_store_job(std::move(ctx), store_body(backup_seed_clear));
}

// --- loads ----------------------------------------------------------------------------------

rt::awaitable<StoreJobResult<std::optional<Bytes>>> synced_record_load_job(StoreJobContext ctx,
                                                                           std::uint8_t row_byte) {
  // row_byte picks the row: app_state_row turns it into the row id within the app state table. The
  // bytes come back as stored, and decoding is left to the caller.
  return mail::run_store_job(std::move(ctx), store_body([row_byte](Store& s) {
                               return raw_row_load(s, mail::kAppStateTable,
                                                   mail::app_state_row(row_byte));
                             }));
}

// Saves an encoded record and wipes the encoded bytes afterwards. They sit in a shared holder,
// which has them wiped after the write when the body runs and in its destructor when the body is
// dropped without running.
rt::awaitable<StoreJobResult<void>> synced_record_save_job(StoreJobContext ctx,
                                                           std::uint8_t row_byte, Bytes encoded) {
  struct Wiped {
    Bytes bytes;
    explicit Wiped(Bytes b) : bytes(std::move(b)) {}
    ~Wiped() {
      // Growing to the capacity covers bytes left beyond the current size. With size 10 and
      // capacity 16, the resize makes all 16 reachable for the wipe, and it does not reallocate
      // because the capacity is not exceeded.
      bytes.resize(bytes.capacity());
      crypto::wipe(bytes);
    }
  };
  // The holder is created before the job is built, so the bytes are under its destructor from here
  // on. Sharing it lets the body be copied without duplicating the bytes.
  auto owned = std::make_shared<Wiped>(std::move(encoded));
  return mail::run_store_job(std::move(ctx), store_body([row_byte, owned](Store& s) {
                               auto r = mail::put_app_state(s, mail::app_state_row(row_byte),
                                                            owned->bytes);
                               // This has to follow put_app_state, which reads the same buffer. It
                               // runs whether or not the write succeeded, because r is returned
                               // after it.
                               owned->bytes.resize(owned->bytes.capacity());
                               crypto::wipe(owned->bytes);
                               return r;
                             }));
}

rt::awaitable<StoreJobResult<std::optional<Bytes>>> load_support_state_job(StoreJobContext ctx) {
  return mail::run_store_job(std::move(ctx), store_body([](Store& s) {
                               return raw_row_load(s, kSupportTable,
                                                   mail::app_state_row(kSupportStateRow));
                             }));
}

rt::awaitable<StoreJobResult<std::optional<Bytes>>> load_support_record_job(StoreJobContext ctx,
                                                                            RowId row_id) {
  return mail::run_store_job(std::move(ctx), store_body([row_id](Store& s) {
                               return raw_row_load(s, kSupportTable, row_id);
                             }));
}

rt::awaitable<StoreJobResult<std::optional<std::string>>> load_policy_address_job(
    StoreJobContext ctx) {
  return mail::run_store_job(std::move(ctx), store_body(load_policy_address_row));
}

rt::awaitable<StoreJobResult<std::optional<Bytes>>> load_import_job(StoreJobContext ctx,
                                                                    Id16 mail_id) {
  return mail::run_store_job(std::move(ctx),
                             store_body([mail_id](Store& s) { return load_import(s, mail_id); }));
}

rt::awaitable<StoreJobResult<std::optional<proto::ForwardRecord>>> load_forward_job(
    StoreJobContext ctx, Id16 mail_id) {
  return mail::run_store_job(std::move(ctx),
                             store_body([mail_id](Store& s) { return load_forward(s, mail_id); }));
}

rt::awaitable<StoreJobResult<std::optional<proto::MessageRecord>>> load_app_sent_job(
    StoreJobContext ctx, Id16 message_id) {
  return mail::run_store_job(
      std::move(ctx), store_body([message_id](Store& s) { return load_sent_copy(s, message_id); }));
}

rt::awaitable<StoreJobResult<std::optional<proto::ArchiveProof>>> load_archive_proof_job(
    StoreJobContext ctx) {
  return mail::run_store_job(std::move(ctx), store_body(load_archive_proof));
}

rt::awaitable<StoreJobResult<proto::KeyMaintenance>> load_key_maintenance_job(StoreJobContext ctx) {
  return mail::run_store_job(std::move(ctx), store_body(load_key_maintenance));
}

rt::awaitable<StoreJobResult<std::optional<proto::BusinessState>>> load_business_job(
    StoreJobContext ctx) {
  return mail::run_store_job(std::move(ctx), store_body(read_business_row));
}

// --- writers and lifecycle ------------------------------------------------------------------

rt::awaitable<StoreJobResult<void>> save_policy_job(StoreJobContext ctx, Bytes encoded) {
  return mail::run_store_job(std::move(ctx),
                             store_body([encoded = std::move(encoded)](Store& s) mutable {
                               return save_policy_row(s, std::move(encoded));
                             }));
}

rt::awaitable<StoreJobResult<void>> save_archive_proof_job(StoreJobContext ctx,
                                                           proto::ArchiveProof proof) {
  return mail::run_store_job(std::move(ctx), store_body([proof = std::move(proof)](Store& s) {
                               return write_archive_proof_row(s, proof);
                             }));
}

rt::awaitable<StoreJobResult<void>> save_filters_job(StoreJobContext ctx,
                                                     proto::MailFilters filters) {
  return mail::run_store_job(std::move(ctx), store_body([filters = std::move(filters)](Store& s) {
                               return save_filters_row(s, filters);
                             }));
}

rt::awaitable<StoreJobResult<void>> erase_store_job(StoreJobContext ctx) {
  return mail::run_store_job(std::move(ctx), store_body(store::erase_store));
}

rt::awaitable<StoreJobResult<void>> close_store_job(StoreJobContext ctx) {
  return mail::run_store_job(std::move(ctx), store_body(store::close_store));
}

rt::awaitable<StoreJobResult<void>> save_own_reach_job(StoreJobContext ctx, proto::OwnReach reach) {
  return mail::run_store_job(std::move(ctx), store_body([reach = std::move(reach)](Store& s) {
                               return save_own_reach_row(s, reach);
                             }));
}

rt::awaitable<StoreJobResult<void>> save_plan_job(StoreJobContext ctx, proto::PlanState plan) {
  return mail::run_store_job(std::move(ctx), store_body([plan = std::move(plan)](Store& s) {
                               return write_plan_row(s, plan);
                             }));
}

rt::awaitable<StoreJobResult<MailboxSnapshot>> mailbox_snapshot_job(StoreJobContext ctx) {
  // Written without store_body because it reads the mailbox and leaves the store alone. The three
  // fields are copied in one body with no suspension point between the copies, so no other
  // coroutine on this thread can change the mailbox halfway.
  auto body = [](MailState& state, Store&, const StoreJobEnv&) -> JobOutcome<MailboxSnapshot> {
    MailboxSnapshot snap;
    snap.shards = state.mailbox.shards;
    snap.meta = state.mailbox.meta;
    snap.count = state.mailbox.count;
    return snap;
  };
  return mail::run_store_job(std::move(ctx), std::move(body));
}

rt::awaitable<StoreJobResult<proto::SponsorState>> sponsor_state_load_job(StoreJobContext ctx) {
  return mail::run_store_job(std::move(ctx), store_body(load_sponsor_row));
}

rt::awaitable<StoreJobResult<void>> sponsor_state_save_job(StoreJobContext ctx,
                                                           proto::SponsorState state) {
  return mail::run_store_job(std::move(ctx), store_body([state = std::move(state)](Store& s) {
                               return save_sponsor_row(s, state);
                             }));
}

rt::awaitable<StoreJobResult<proto::KeyMaintenance>> key_maintenance_load_job(StoreJobContext ctx) {
  return mail::run_store_job(std::move(ctx), store_body(load_key_maintenance));
}

// Saves the key maintenance record and then applies the pin from the verifier. Success needs both
// steps; a null kt counts as a pin that was not applied and gives the malformed error labelled
// kKtPinLabel.
rt::awaitable<StoreJobResult<void>> key_maintenance_save_job(
    StoreJobContext ctx, proto::KeyMaintenance record, std::shared_ptr<const net::KtVerifier> kt) {
  return mail::run_store_job(
      std::move(ctx), store_body([record = std::move(record),
                                  kt = std::move(kt)](Store& s) mutable -> StoreResult<void> {
        // The record goes first: if it cannot be saved, the pin is left untouched and the store's
        // own error is returned.
        if (auto saved = save_key_maintenance(s, record); !saved) return saved;
        const bool pinned = kt && net::apply_kt_pin(s, *kt).has_value();
        kt.reset();
        if (!pinned) return std::unexpected(StoreError::malformed(kKtPinLabel));
        return {};
      }));
}

// --- sync state reads -----------------------------------------------------------------------

rt::awaitable<StoreJobResult<std::optional<proto::DeviceId>>> item_sync_origin_job(
    StoreJobContext ctx, Id16 item_id) {
  return mail::run_store_job(
      std::move(ctx),
      sync_body([item_id](const sync::SyncState& st) -> JobOutcome<std::optional<proto::DeviceId>> {
        const auto op = sync::sync_state_get(st, sync::SyncKey{sync::key::ItemMeta{item_id}});
        // An empty answer means either that there is no sync state or that it has no metadata
        // entry for the item; the caller cannot tell the two apart.
        if (!op) return std::optional<proto::DeviceId>{};
        return std::optional<proto::DeviceId>(op->replica());
      }));
}

rt::awaitable<StoreJobResult<std::optional<Bytes>>> account_value_job(StoreJobContext ctx,
                                                                      std::string name) {
  return mail::run_store_job(
      std::move(ctx),
      [name = std::move(name)](MailState& state, Store&, const StoreJobEnv&)
          -> JobOutcome<std::optional<Bytes>> { return mail::account_value(state, name); });
}

rt::awaitable<StoreJobResult<std::optional<Bytes>>> account_deleted_job(StoreJobContext ctx) {
  return mail::run_store_job(
      std::move(ctx),
      [](MailState& state, Store&, const StoreJobEnv&) -> JobOutcome<std::optional<Bytes>> {
        return mail::read_account_deleted(state);
      });
}

rt::awaitable<StoreJobResult<std::optional<SyncIdEntries>>> sync_entries_job(StoreJobContext ctx) {
  return mail::run_store_job(
      std::move(ctx),
      sync_body([](const sync::SyncState& st) -> JobOutcome<std::optional<SyncIdEntries>> {
        SyncIdEntries out;
        // An id without a value stays in the list with nullopt, so the caller can tell it from an
        // id that is not there at all.
        for (auto& [id, value] : sync::sync_id_values(st)) {
          out.emplace_back(id, value ? std::optional<Bytes>(copy_value(*value)) : std::nullopt);
        }
        return std::optional<SyncIdEntries>(std::move(out));
      }));
}

rt::awaitable<StoreJobResult<std::optional<SyncSpaceEntries>>> sync_space_entries_job(
    StoreJobContext ctx, std::string space) {
  return mail::run_store_job(
      std::move(ctx),
      sync_body([space = std::move(space)](
                    const sync::SyncState& st) -> JobOutcome<std::optional<SyncSpaceEntries>> {
        auto listed = mail::sync_entries_in(st, space);
        if (!listed) {
          return std::unexpected(
              DeliveryError{mail::delivery_error::SyncCodec{sync::SyncError::corrupt()}});
        }
        SyncSpaceEntries out;
        out.reserve(listed->size());
        // The space name is cut from the front of the key: with space "tags/" the key "tags/red"
        // is returned as "red". substr throws when the key is shorter than the space name, so
        // listed keys must be at least that long.
        for (auto& [key, value] : *listed) {
          out.emplace_back(key.substr(space.size()),
                           value ? std::optional<Bytes>(copy_value(*value)) : std::nullopt);
        }
        return std::optional<SyncSpaceEntries>(std::move(out));
      }));
}

rt::awaitable<StoreJobResult<std::optional<SyncClockMap>>> sync_clock_job(StoreJobContext ctx) {
  return mail::run_store_job(
      std::move(ctx),
      sync_body([](const sync::SyncState& st) -> JobOutcome<std::optional<SyncClockMap>> {
        SyncClockMap out;
        for (const auto& [replica, stamp] : st.vector)
          out.emplace(replica, std::pair{stamp.time, stamp.counter});
        return std::optional<SyncClockMap>(std::move(out));
      }));
}

}  // namespace vantrel::api::records
