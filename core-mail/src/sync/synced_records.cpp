/*
 * Turns reads and writes of synced mail values into jobs that the engine runs. Each function moves
 * its arguments into a closure and passes it to engine_job, and the closure receives the mail
 * state, the store and the job environment when it runs. Single values are addressed by
 * account-value name, lists and batches by key prefix. The write jobs keep their values in a
 * shared holder that wipes them on destruction, while the read jobs leave the store unused.
 */
#include "vantrel/mail/sync/synced_records.hpp"

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"

namespace vantrel::mail {

namespace {

// The sync writes fail with a SyncError, but a job returns a DeliveryError, so the error travels
// inside the SyncCodec case.
DeliveryError sync_failure(sync::SyncError e) {
  return DeliveryError{delivery_error::SyncCodec{std::move(e)}};
}

// Wipes the whole allocation of `bytes`.
void wipe_whole(proto::Bytes& bytes) noexcept { crypto::wipe(bytes.data(), bytes.capacity()); }

// The values a write job holds, wiped when the job and every copy of its closure are gone,
// whether the write was taken, refused or never ran.
struct WipedValue {
  proto::Bytes bytes;
  ~WipedValue() { wipe_whole(bytes); }
};
struct WipedEntries {
  std::vector<PrefixEntry> entries;
  ~WipedEntries() {
    // Only the values are wiped, not the names; an entry without a value has no buffer and is
    // passed over.
    for (auto& [name, value] : entries) {
      if (value) wipe_whole(*value);
    }
  }
};

}  // namespace

rt::awaitable<SyncedRecordResult<std::optional<proto::Bytes>>> sync_read_account_value(
    EngineHandle engine, std::string name) {
  return engine_job(std::move(engine),
                    [name = std::move(name)](MailState& mail, store::Store&, const StoreJobEnv&)
                        -> std::expected<std::optional<proto::Bytes>, DeliveryError> {
                      return account_value(mail, name);
                    });
}

rt::awaitable<SyncedRecordResult<bool>> sync_write_account_value(EngineHandle engine,
                                                                 std::string name,
                                                                 proto::Bytes value) {
  // Copying the closure copies this pointer and not the bytes, so a copy adds no second buffer to
  // wipe, and the wipe runs once, when the last owner goes.
  auto owned = std::make_shared<WipedValue>();
  owned->bytes = std::move(value);
  return engine_job(std::move(engine),
                    [name = std::move(name), owned](
                        MailState& mail, store::Store& store,
                        const StoreJobEnv& env) -> std::expected<bool, DeliveryError> {
                      auto r = set_account_value(mail, store, name, owned->bytes, env.now);
                      if (!r) return std::unexpected(sync_failure(r.error()));
                      return *r;
                    });
}

rt::awaitable<SyncedRecordResult<std::optional<SyncEntryList>>> sync_list_prefix(
    EngineHandle engine, std::string prefix) {
  return engine_job(std::move(engine),
                    [prefix = std::move(prefix)](MailState& mail, store::Store&, const StoreJobEnv&)
                        -> std::expected<std::optional<SyncEntryList>, DeliveryError> {
                      // Without sync state the job succeeds with nullopt, which a caller can tell
                      // apart from an empty list and from an error.
                      if (!mail.sync) return std::nullopt;
                      auto listed = sync_entries_in(*mail.sync, prefix);
                      if (!listed) return std::unexpected(sync_failure(sync::SyncError::corrupt()));
                      // Names go back relative to the prefix: with prefix "a/" the key "a/b"
                      // becomes "b". The cut goes by length alone, so it counts on each listed key
                      // starting with the prefix.
                      for (auto& entry : *listed) entry.first.erase(0, prefix.size());
                      return std::optional<SyncEntryList>(std::move(*listed));
                    });
}

rt::awaitable<SyncedRecordResult<std::size_t>> sync_write_prefix_batch(
    EngineHandle engine, std::string prefix, std::vector<PrefixEntry> entries) {
  auto owned = std::make_shared<WipedEntries>();
  owned->entries = std::move(entries);
  return engine_job(std::move(engine),
                    [prefix = std::move(prefix), owned](
                        MailState& mail, store::Store& store,
                        const StoreJobEnv& env) -> std::expected<std::size_t, DeliveryError> {
                      auto r = write_prefix_batch(mail, store, prefix, owned->entries, env.now);
                      if (!r) return std::unexpected(sync_failure(r.error()));
                      return *r;
                    });
}

rt::awaitable<SyncedRecordResult<bool>> write_filters_record(EngineHandle engine,
                                                             proto::Bytes value) {
  return sync_write_account_value(std::move(engine), "filters", std::move(value));
}

}  // namespace vantrel::mail
