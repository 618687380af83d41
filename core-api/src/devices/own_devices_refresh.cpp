#include "vantrel/api/devices/own_devices_refresh.hpp"

#include <utility>
#include <vector>

#include "vantrel/api/account/views.hpp"
#include "vantrel/api/session/own_devices.hpp"
#include "vantrel/mail/enroll/device_lists.hpp"

namespace vantrel::api {

rt::awaitable<KindResult<void>> refresh_own_devices(AppSessionHandle app,
                                                    std::chrono::milliseconds lookup_limit) {
  using proto::ErrorKind;
  if (!app || !app->session) co_return KindResult<void>(std::unexpected(ErrorKind::NotInitialized));
  const SessionHandle session = app->session;

  // What the pass needs of the account, read under its lock.
  ipc::AccountView overview;
  proto::DeviceList list;
  std::vector<proto::PreKeyBundle> bundles;
  proto::HybridPublicKey identity_key;
  proto::Digest32 digest{};
  OwnRecordLookup lookup;
  {
    auto guard = co_await with_app_session(*app);
    if (!guard || !**guard) co_return KindResult<void>(std::unexpected(ErrorKind::NotInitialized));
    const Account& account = ***guard;
    if (!account.identity_key) co_return KindResult<void>(std::unexpected(ErrorKind::Internal));
    overview = account_overview(account);
    list = account.own_device.device_list;
    auto own = build_prekey_bundle(account, session_now_secs(*session));
    if (!own) co_return KindResult<void>(std::unexpected(own.error()));
    bundles.push_back(std::move(*own));
    identity_key = account.identity_key->public_key();
    digest = own_user_fp_digest(account);
    lookup = own_lookup_factory(account, lookup_limit);
  }

  // The directory's bundles of the own devices, when it answers in time.
  if (auto found = co_await lookup()) {
    bundles.insert(bundles.end(), std::make_move_iterator(found->begin()),
                   std::make_move_iterator(found->end()));
  }
  if (app->settings) app->settings->set_pending_slot(std::move(overview));
  {
    std::vector<proto::DeviceId> ids;
    for (const auto& e : list.devices) ids.push_back(e.device_id);
    std::lock_guard lock(session->device_state_mutex);
    session->device_state.list = std::move(ids);
  }

  auto peers = mail::verified_own_device_peers(list, bundles, identity_key, digest, list.version);
  if (!peers) co_return KindResult<void>(std::unexpected(ErrorKind::VerificationFailed));
  std::vector<ConfirmedDevice> records;
  for (const auto& peer : *peers) {
    for (const auto& e : list.devices) {
      if (e.device_id == peer.device_id) {
        records.push_back(ConfirmedDevice{e, peer.bundle});
        break;
      }
    }
  }
  auto synced_task = sync_own_devices(session, std::move(records));
  if (auto synced = co_await std::move(synced_task); !synced) co_return synced;

  {
    std::lock_guard lock(session->device_list_mutex);
    if (session->device_list.fp_digest == list.fp_digest &&
        session->device_list.version < list.version) {
      session->device_list = list;
    }
  }
  if (auto policy = session_policy()) {
    auto policy_task = policy->sync(session);
    co_return co_await std::move(policy_task);
  }
  co_return KindResult<void>{};
}

}  // namespace vantrel::api
