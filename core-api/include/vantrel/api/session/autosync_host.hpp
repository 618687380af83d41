#pragma once
// The session's side of the autosync task: the own devices' reach kept and stored, the own
// device records fetched again from the directory, the archive proof synced after each round,
// this device's hub profile and its hub role logged. The host holds the session weakly: once the
// session is released every operation returns at once (no profile, no records).

#include <chrono>
#include <memory>
#include <optional>

#include "vantrel/api/session/session.hpp"
#include "vantrel/mail/delivery/autosync.hpp"

namespace vantrel::api {

inline constexpr std::string_view kAutosyncLogTarget = "vantrel::api::session";
inline constexpr std::chrono::milliseconds kOwnRefetchLimit{10'000};

class SessionAutosyncHost final : public mail::AutosyncHost {
 public:
  explicit SessionAutosyncHost(std::weak_ptr<Session> session,
                               std::chrono::milliseconds refetch_limit = kOwnRefetchLimit);

  // Sets (or, without a reach, forgets) the device's entry; an equal entry, or forgetting one
  // that is absent, writes nothing. Otherwise the whole map is stored as the own-reach row (in
  // ascending device order); a failed write logs WARN "own_reach_save_failed" and keeps the map.
  rt::awaitable<void> device_reach_changed(proto::DeviceId device,
                                           std::optional<mail::PeerReach> reach) override;
  // The own account looked up again under the refetch limit; none without a directory (no log)
  // or on failure (INFO "own_prekeys_refetch_failed").
  rt::awaitable<std::optional<mail::RefetchedDevices>> refetch_device_records(
      proto::DeviceId device) override;
  mail::DeviceListAnchor device_list_anchor() override;
  // The checked list becomes the session's own (INFO "own_prekeys_refetched").
  rt::awaitable<void> device_list_installed(proto::DeviceList list) override;
  // The organisation archive-proof sync; a failure logs WARN "archive_proof_sync_failed".
  rt::awaitable<void> after_round() override;
  rt::awaitable<std::optional<mail::HubProfile>> hub_profile() override;
  // INFO "sync_hub_role" with `acting`.
  rt::awaitable<void> report_hub_role(std::uint8_t role) override;

 private:
  std::weak_ptr<Session> session_;
  std::chrono::milliseconds refetch_limit_;
};

// The session's hub profile word (`hub_profile`) as the hub step reads it; none for 2.
std::optional<mail::HubProfile> hub_profile_of_word(std::uint64_t word);

// Spawns the autosync task with the session's host (the pass interval `period`); the caller
// registers the handle with the session's tasks.
rt::TaskHandle<void> spawn_session_autosync(const SessionHandle& session,
                                            std::chrono::seconds period);

}  // namespace vantrel::api
