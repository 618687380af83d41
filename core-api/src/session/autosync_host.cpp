/*
 * Gives the autosync engine its view of one account session and applies what the engine reports
 * back to it. The host holds the session weakly and locks it at the start of each call that needs
 * it, so a session that is gone gives an empty answer or no action. The device list, the reach map
 * and the wake function are accessed under their mutexes, in blocks that end before the next
 * await. Starting the sync also leaves a wake function in the session, through which a pass can be
 * triggered.
 */
#include "vantrel/api/session/autosync_host.hpp"

#include <utility>

#include "vantrel/api/records/record_jobs.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/net/account_directory.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/select.hpp"

namespace vantrel::api {

namespace {

// Turns the reach map held in memory into the row that is saved. A part that does not fit its
// bounded field is left out, and the device still gets its entry.
proto::OwnReach own_reach_row_of(const std::map<proto::DeviceId, mail::PeerReach>& map) {
  proto::OwnReach row;
  for (const auto& [id, reach] : map) {
    proto::OwnEndpoint ep;
    for (const auto& a : reach.direct) {
      // The first address the bounded list refuses ends the copy; those already added stay.
      if (!ep.direct_addresses.push(a)) break;
    }
    if (reach.relay) {
      if (auto relay = proto::BoundedString<proto::kOwnRelayUrlMaxLen>::from(*reach.relay))
        ep.relay_url = std::move(*relay);
    }
    ep.ip_address = reach.address_hint;
    row.devices.emplace(id, std::move(ep));
  }
  return row;
}

}  // namespace

SessionAutosyncHost::SessionAutosyncHost(std::weak_ptr<Session> session,
                                         std::chrono::milliseconds refetch_limit)
    : session_(std::move(session)), refetch_limit_(refetch_limit) {}

rt::awaitable<void> SessionAutosyncHost::device_reach_changed(
    proto::DeviceId device, std::optional<mail::PeerReach> reach) {
  auto session = session_.lock();
  if (!session) co_return;
  proto::OwnReach row;
  {
    std::lock_guard lock(session->device_state_mutex);
    auto& map = session->device_state.own_reach;
    auto it = map.find(device);
    if (reach) {
      // An unchanged reach, like the removal of an unknown device below, returns here, so a report
      // that changes nothing causes no save.
      if (it != map.end() && it->second == *reach) co_return;
      map[device] = std::move(*reach);
    } else {
      if (it == map.end()) co_return;
      map.erase(it);
    }
    // The whole map is copied out under the lock, because the save below awaits and the mutex must
    // not be held across that.
    row = own_reach_row_of(map);
  }
  const mail::EngineHandle engine = session_engine(*session);
  auto ctx = mail::engine_job_context(engine);
  ctx.on_change = {};
  auto job = co_await records::save_own_reach_job(std::move(ctx), std::move(row));
  auto saved = records::detail::answer_of(*engine, std::move(job), true);
  if (!saved) {
    VANTREL_EVENT(rt::log::Level::Warn, kAutosyncLogTarget, "own_reach_save_failed",
                  rt::log::code(saved.error()));
  }
}

rt::awaitable<std::optional<mail::RefetchedDevices>> SessionAutosyncHost::refetch_device_records(
    proto::DeviceId) {
  auto session = session_.lock();
  if (!session) co_return std::nullopt;
  auto directory = session->directory;
  if (!directory) co_return std::nullopt;
  auto lookup = net::account_lookup_user(directory, session->own_address);
  session.reset();  // not kept alive across the wait
  auto r = co_await rt::with_timeout(std::move(lookup),
                                     std::chrono::duration_cast<rt::Duration>(refetch_limit_));
  // Both layers are checked, the time limit outside and the lookup inside; a failure of either
  // gives no answer.
  if (!r || !*r) {
    VANTREL_EVENT(rt::log::Level::Info, kAutosyncLogTarget, "own_prekeys_refetch_failed");
    co_return std::nullopt;
  }
  mail::RefetchedDevices out;
  out.list = std::move((**r).answer.device_list);
  out.bundles.assign((**r).answer.prekey_bundles.begin(), (**r).answer.prekey_bundles.end());
  co_return out;
}

// Collects what the session holds at this moment. Fields it cannot fill keep their defaults, so a
// session that is gone gives an empty anchor.
mail::DeviceListAnchor SessionAutosyncHost::device_list_anchor() {
  mail::DeviceListAnchor anchor;
  auto session = session_.lock();
  if (!session) return anchor;
  anchor.own_address = proto::fmt_user_address(session->own_address);
  // The span below has a fixed extent, so the size must match exactly before it is built; a key of
  // another length leaves identity_key unset.
  if (session->identity_key.size() == proto::kHybridPublicKeyLen) {
    anchor.identity_key =
        proto::HybridPublicKey::from(std::span<const std::uint8_t, proto::kHybridPublicKeyLen>(
            session->identity_key.data(), proto::kHybridPublicKeyLen));
  }
  if (session->identity) anchor.fp_digest = session->identity->user_fp_digest;
  std::lock_guard lock(session->device_list_mutex);
  // An empty list counts as holding none, so its version is not reported.
  if (!session->device_list.devices.empty()) anchor.held_version = session->device_list.version;
  return anchor;
}

rt::awaitable<void> SessionAutosyncHost::device_list_installed(proto::DeviceList list) {
  auto session = session_.lock();
  if (!session) co_return;
  // The ids are gathered before the list is moved into the session. The two mutexes below are
  // taken one after the other, not nested, so no lock order arises between them.
  std::vector<proto::DeviceId> ids;
  for (const auto& e : list.devices) ids.push_back(e.device_id);
  {
    std::lock_guard lock(session->device_list_mutex);
    session->device_list = std::move(list);
  }
  {
    std::lock_guard lock(session->device_state_mutex);
    session->device_state.list = std::move(ids);  // the own-reach map is not touched
  }
  VANTREL_EVENT(rt::log::Level::Info, kAutosyncLogTarget, "own_prekeys_refetched");
}

rt::awaitable<void> SessionAutosyncHost::after_round() {
  auto session = session_.lock();
  if (!session) co_return;
  auto policy = session_policy();
  if (!policy) co_return;
  auto synced = co_await policy->sync(session);
  if (!synced) {
    VANTREL_EVENT(rt::log::Level::Warn, kAutosyncLogTarget, "archive_proof_sync_failed",
                  rt::log::code(synced.error()));
  }
}

rt::awaitable<std::optional<mail::HubProfile>> SessionAutosyncHost::hub_profile() {
  auto session = session_.lock();
  if (!session) co_return std::nullopt;
  co_return hub_profile_of_word(api::hub_profile(*session));
}

rt::awaitable<void> SessionAutosyncHost::report_hub_role(std::uint8_t role) {
  VANTREL_EVENT(rt::log::Level::Info, kAutosyncLogTarget, "sync_hub_role",
                rt::log::Field("acting", role != 0));
  co_return;
}

std::optional<mail::HubProfile> hub_profile_of_word(std::uint64_t word) {
  // The whole word 2 stands for no profile. Other words are read byte by byte from the low end:
  // 0x0300020101 gives costly true, bonus true, power 2, hub_class 0 and storage 3.
  if (word == 2) return std::nullopt;
  mail::HubProfile p;
  p.costly = (word & 0xff) != 0;
  p.bonus = ((word >> 8) & 0xff) != 0;
  p.power = static_cast<std::uint8_t>(word >> 16);
  p.hub_class = static_cast<std::uint8_t>(word >> 24);
  p.storage = static_cast<std::uint8_t>(word >> 32);
  return p;
}

rt::TaskHandle<void> spawn_session_autosync(const SessionHandle& session,
                                            std::chrono::seconds period) {
  auto timing = mail::autosync_timing_default();
  // The period must not be negative: the cast to unsigned would turn it into a huge interval.
  timing.pass_interval = mail::Duration::seconds(static_cast<std::uint64_t>(period.count()));
  auto host = std::make_shared<SessionAutosyncHost>(session);
  auto [trigger, handle] = mail::spawn_autosync(session_engine(*session), timing, std::move(host));
  {
    // The function owns a copy of the trigger, so it stays usable after this call returns.
    std::lock_guard lock(session->sync_wake_mutex);
    session->sync_wake = [trigger = trigger] { trigger.notify(); };
  }
  return std::move(handle);
}

}  // namespace vantrel::api
