#pragma once
// The offsite service's records in the account's store (its configuration, its status and one
// copy record per message) and the check every stored configuration passes. Each operation has a
// body over a store already held and a job that runs it in the store-job frame; every write is
// one "BEGIN IMMEDIATE" transaction, and a store error travels as the frame's Storage error
// (storage_failed, or the store's own kinds for a wrong key, a newer store or a held directory).

#include <span>
#include <utility>
#include <vector>

#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/org/offsite_rows.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::api::offsite {

using mail::StoreJobContext;
using mail::StoreJobResult;
using store::Store;
using store::StoreResult;

// invalid_settings unless: a destination, when present, is valid for its kind; one that signs in
// through Entra ID (SharePoint, OneDrive, Azure Blob with Entra) comes with Entra settings, and
// those are valid; an enabled configuration has a destination and at least one rule; every rule
// is valid; the path template parses; delete-after days, when set, are 1 to 36,500.
std::expected<void, proto::ErrorKind> offsite_settings_check(const proto::OffsiteConfig& config);

using OffsiteCopies = std::vector<std::pair<proto::Id16, proto::OffsiteItem>>;

// --- bodies on a held store -----------------------------------------------------------------
// The default configuration when no row is stored; a row that does not read, or a stored
// configuration that fails the check, is Malformed (the plaintext read is wiped).
StoreResult<proto::OffsiteConfig> load_offsite_config(Store& store);
// A configuration that fails the check is Malformed and nothing is written: it could not be
// read back.
StoreResult<void> save_offsite_config(Store& store, const proto::OffsiteConfig& config);
// All none and zero when no row is stored; a row that does not read is Malformed.
StoreResult<proto::OffsiteStatus> load_offsite_status(Store& store);
StoreResult<void> save_offsite_status(Store& store, const proto::OffsiteStatus& status);
// Every copy record that reads, in ascending message id order; the others are left out.
StoreResult<OffsiteCopies> load_offsite_items(Store& store);
// One transaction: each record replaces its message's row, a new row comes with a store item of
// its own. An empty list writes nothing.
StoreResult<void> write_offsite_items(Store& store, const OffsiteCopies& items);
// One transaction: the rows of the listed messages go with their store items; an id without a
// row is passed over. An empty list writes nothing.
StoreResult<void> delete_offsite_items(Store& store, std::span<const proto::Id16> ids);

// --- the jobs ---------------------------------------------------------------------------------
rt::awaitable<StoreJobResult<proto::OffsiteConfig>> load_offsite_config_job(StoreJobContext ctx);
rt::awaitable<StoreJobResult<void>> save_offsite_config_job(StoreJobContext ctx,
                                                            proto::OffsiteConfig config);
rt::awaitable<StoreJobResult<proto::OffsiteStatus>> load_offsite_status_job(StoreJobContext ctx);
rt::awaitable<StoreJobResult<void>> save_offsite_status_job(StoreJobContext ctx,
                                                            proto::OffsiteStatus status);
rt::awaitable<StoreJobResult<OffsiteCopies>> load_offsite_items_job(StoreJobContext ctx);
rt::awaitable<StoreJobResult<void>> write_offsite_items_job(StoreJobContext ctx,
                                                            OffsiteCopies items);
rt::awaitable<StoreJobResult<void>> delete_offsite_items_job(StoreJobContext ctx,
                                                             std::vector<proto::Id16> ids);

}  // namespace vantrel::api::offsite
