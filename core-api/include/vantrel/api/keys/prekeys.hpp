#pragma once
// The device's pre-keys kept fresh and published. A task runs one pass at once and the next one
// interval after each pass ends: the pass rotates the pre-keys when they are due (seven days for
// a current key, fourteen for a retired one), keeps the rotated set in the identity row and in
// the delivery engine, and uploads the signed bundle unless the current ids are recorded as
// published. Only a key set that the identity row and the engine both hold is ever uploaded:
// peers must never start a session with keys a restart would lose.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/account/account_jobs.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/net/directory.hpp"
#include "vantrel/proto/directory/key_maintenance.hpp"
#include "vantrel/runtime/sync.hpp"

namespace vantrel::api {

using PrekeyIds = proto::PublishedPrekeyIds;

// Every pre-key id of a key set: the current signed and KEM ids, then the retired ones in order.
struct PrekeyIdLists {
  std::vector<std::uint32_t> signed_ids;
  std::vector<std::uint32_t> kem_ids;
  friend bool operator==(const PrekeyIdLists&, const PrekeyIdLists&) = default;
};
PrekeyIdLists prekey_id_lists(const crypto::DeviceKeySet& keys);

// The watch state's pre-key interval; none for a session built without one.
std::optional<std::chrono::seconds> prekey_check_interval(const Session& session);

// The rotation rule applied to both kinds; when any id changed (a rotation or a retired key
// dropped) the identity row is written again and "prekeys_rotated" logged. crypto_failed when the
// random source fails; the write's kind when the row is not written (the account keeps the new
// keys in memory).
KindResult<bool> rotate_prekeys_if_due(Account& account, std::uint64_t now);
PrekeyIds current_prekey_ids(const Account& account);
// A deep copy through the device-secrets record; crypto_failed.
KindResult<crypto::DeviceKeySet> copy_device_key_set(const Account& account);

struct PrekeyUpload {
  proto::PreKeyBundle bundle;
  net::DirectoryClient client;
  crypto::DeviceKeySet keys;  // signs the request
};
// not_registered for an account the directory does not know yet; crypto_failed when signing or
// copying fails; not_initialized without a directory client.
KindResult<PrekeyUpload> prepare_prekey_upload(const Account& account, std::uint64_t now);

// Records `ids` as the published pre-keys in the key-maintenance record.
rt::awaitable<mail::StoreJobResult<void>> mark_prekeys_published_job(mail::StoreJobContext ctx,
                                                                     PrekeyIds ids);

// What the task reaches: the account's lock with the optional account it guards, and the
// running session; none of either once they are gone.
class PrekeyHolder {
 public:
  virtual ~PrekeyHolder() = default;
  virtual std::shared_ptr<AccountHolder> account() = 0;
  virtual SessionHandle session() = 0;
};

// What a task remembers between passes: the ids the identity row and the engine are known to
// hold (none before the first pass, which takes the account's as both).
struct PrekeyTaskState {
  std::optional<PrekeyIdLists> saved;
  std::optional<PrekeyIdLists> in_engine;
};

// One pass. not_initialized when the holder holds no account (the task ends on it); success
// also for a pass that had nothing to upload or an unregistered account.
rt::awaitable<KindResult<void>> prekey_pass(PrekeyHolder& holder, PrekeyTaskState& state);

// Passes until the holder's session is gone or it holds no account; a failed pass logs
// "prekey_check_failed".
rt::awaitable<void> prekey_upload_task(std::chrono::seconds interval,
                                       std::shared_ptr<PrekeyHolder> holder);

// Test seam: called with the step of a pass ("begin": it found its session and account;
// "kept": the key set is in the identity row and the engine, the published ids not read yet and
// nothing uploaded). None by default.
using PrekeyStepHook = std::function<void(std::string_view step)>;
void set_prekey_step_hook(PrekeyStepHook hook);

}  // namespace vantrel::api
