#pragma once
// The engine's four operations on the account's synced records. Each is one store job in the
// engine's frame, which then records the pending mailbox changes too and signals the change when
// the own stamp advanced. Without a sync state: reads answer none, writes false, batches zero
// and listings no list (distinct from an empty one); none of them fails for that.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/mail/delivery/delivery_error.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/sync_entries.hpp"
#include "vantrel/mail/sync/local_ops.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::mail {

template <class T>
using SyncedRecordResult = std::expected<T, DeliveryError>;

rt::awaitable<SyncedRecordResult<std::optional<proto::Bytes>>> sync_read_account_value(
    EngineHandle engine, std::string name);
// True when an operation was recorded. The value's copy is wiped when the job ends.
rt::awaitable<SyncedRecordResult<bool>> sync_write_account_value(EngineHandle engine,
                                                                 std::string name,
                                                                 proto::Bytes value);
// `prefix` exactly "app/", "theme/" or "account/", else SyncCodec(Corrupt); (key after the
// prefix, value) in key order, deleted keys with no value.
rt::awaitable<SyncedRecordResult<std::optional<SyncEntryList>>> sync_list_prefix(
    EngineHandle engine, std::string prefix);
rt::awaitable<SyncedRecordResult<std::size_t>> sync_write_prefix_batch(
    EngineHandle engine, std::string prefix, std::vector<PrefixEntry> entries);

// The mail filters' record: "account/filters".
rt::awaitable<SyncedRecordResult<bool>> write_filters_record(EngineHandle engine,
                                                             proto::Bytes value);

}  // namespace vantrel::mail
