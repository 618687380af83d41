#pragma once
// Keeping the running session in line with the account's own device list: the session's cached
// records and reach entries, the engine's own-device table, the sync state in the store, the peer
// tables, presence's watch list and the own rendezvous key. Calls on one session are serialised.

#include <chrono>
#include <optional>
#include <set>
#include <vector>

#include "vantrel/api/session/session.hpp"
#include "vantrel/mail/delivery/session_jobs.hpp"
#include "vantrel/proto/device/device_list.hpp"

namespace vantrel::api {

// An own device as the enrolment confirmation counts it: its list entry and, when looked up, its
// signed pre-keys.
struct ConfirmedDevice {
  proto::DeviceListEntry entry;
  std::optional<proto::PreKeyBundle> prekey;
};

// The looked-up bundles that count against the account's signed device list: a bundle counts
// when its device is in the list and it verifies under that device's key. This device's own
// record is always counted when the list names it. In list order.
std::vector<ConfirmedDevice> enroll_confirm_check(const proto::DeviceList& list,
                                                  const std::vector<proto::PreKeyBundle>& bundles);

// The account's own-directory lookup bounded by `limit`: the bundles the directory answers, or
// none (a failure, or the limit passed).
using OwnRecordLookup =
    std::function<rt::awaitable<std::optional<std::vector<proto::PreKeyBundle>>>()>;
OwnRecordLookup own_lookup_factory(const Account& account, std::chrono::milliseconds limit);

// The six steps; the sync-state job's failure answers its kind and leaves presence and the peer
// tables untouched; later failures are dropped.
rt::awaitable<KindResult<void>> sync_own_devices(const SessionHandle& session,
                                                 std::vector<ConfirmedDevice> records);

// The own devices (other than `own`) that lack sync operations of this device; empty without a
// sync state.
mail::StoreJobBody<std::vector<proto::DeviceId>> sync_targets_job(std::vector<proto::DeviceId> ids);
// Opens the sync state with its recorder (signer from `keys`, the device map of `devices`, the
// contact book) when absent, else installs the map; answers whether it opened it.
mail::StoreJobBody<bool> own_sync_state_job(std::shared_ptr<const crypto::DeviceKeySet> keys,
                                            std::vector<proto::DeviceListEntry> devices,
                                            std::shared_ptr<mail::SharedContacts> contacts);

}  // namespace vantrel::api
