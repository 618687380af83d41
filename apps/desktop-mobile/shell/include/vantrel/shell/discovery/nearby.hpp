#pragma once
// The nearby window: for 300 seconds the device announces an invite of the account on the local
// network and lists the people whose devices announce theirs. The window ends on a stop, a
// restart, the first nearby command at or after its end, or the end timer (a runtime task bound to
// the window), which withdraws the announcement even when no command comes.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vantrel/api/contacts/contacts_service.hpp"
#include "vantrel/ipc/contacts/contact_views.hpp"
#include "vantrel/net/nearby/nearby.hpp"
#include "vantrel/proto/account/settings_sections.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::shell {

inline constexpr std::uint64_t kNearbyWindowSecs = 300;

// One window's state, bound to one contacts service. Released, it withdraws its announcement.
class NearbyState : public std::enable_shared_from_this<NearbyState> {
 public:
  NearbyState(std::shared_ptr<api::ContactsService> service,
              std::shared_ptr<net::NearbyService> discovery);
  ~NearbyState();
  NearbyState(const NearbyState&) = delete;
  NearbyState& operator=(const NearbyState&) = delete;

  const std::shared_ptr<api::ContactsService>& service() const noexcept { return service_; }
  const std::shared_ptr<net::NearbyService>& discovery() const noexcept { return discovery_; }

  // The window's operations (below) are the state's own.
  friend api::KindResult<ipc::NearbyView> nearby_state_start(NearbyState& state, std::uint64_t now);
  friend ipc::NearbyView nearby_state_stop(NearbyState& state);
  friend ipc::NearbyView nearby_state_view(NearbyState& state, std::uint64_t now);
  friend api::KindResult<ipc::NearbyView> nearby_state_send_request(NearbyState& state,
                                                                    const std::string& token,
                                                                    const std::string& note,
                                                                    std::uint64_t now);

  // The end timer's step: ends the window of generation `run` if it is still that one.
  void end_window(std::uint64_t run);

 private:
  bool end_if_active(std::optional<std::uint64_t> run);
  void cancel_timer();
  std::vector<std::pair<ipc::NearbyPeerView, proto::InviteLink>> peers(std::uint64_t now);

  std::shared_ptr<api::ContactsService> service_;
  std::shared_ptr<net::NearbyService> discovery_;
  // Serialises the discovery service's start and stop between the commands and the end timer.
  std::mutex service_mutex_;
  // Guards the fields below; never held while the discovery service starts or stops.
  std::mutex mutex_;
  bool active_ = false;
  std::uint64_t ends_at_ = 0;
  std::uint64_t run_ = 0;
  std::optional<rt::TaskHandle<void>> timer_;
};

// A new invite, a new key and a new window ending at now + 300 (saturating); the end timer armed
// on the calling thread's runtime when it has one. crypto_failed, server_unreachable (the window
// then stays inactive).
api::KindResult<ipc::NearbyView> nearby_state_start(NearbyState& state, std::uint64_t now);
// The inactive view; the announcement withdrawn when the window was active.
ipc::NearbyView nearby_state_stop(NearbyState& state);
// The window as it is at `now`: a run-out window is ended first.
ipc::NearbyView nearby_state_view(NearbyState& state, std::uint64_t now);
// A contact request through the invite of the listed peer `token`: nearby_inactive, not_found,
// then the request's errors; the fresh view.
api::KindResult<ipc::NearbyView> nearby_state_send_request(NearbyState& state,
                                                           const std::string& token,
                                                           const std::string& note,
                                                           std::uint64_t now);

// The managed state "d": the window of the contacts service last used by a nearby command.
class DiscoveryState {
 public:
  using DiscoveryFactory = std::function<std::shared_ptr<net::NearbyService>()>;
  // The running session's Discovery settings; none while no session runs.
  using SettingsReader = std::function<std::optional<proto::Discovery>()>;

  // The multicast discovery of this machine.
  DiscoveryState();
  explicit DiscoveryState(DiscoveryFactory factory, SettingsReader settings = {});

  void set_settings_reader(SettingsReader settings);
  // discovery_off when a session runs and its inviteLinks switch is off.
  api::KindResult<void> check_invite_links_setting() const;

  // Runs `body` with the window of `service` under the state's lock: the held window stays when
  // it was made for the same contact book object (each command gets a service of its own over the
  // running session's book); otherwise a new one replaces it (the replaced one withdraws its
  // announcement when released).
  template <class F>
  auto with_nearby(const std::shared_ptr<api::ContactsService>& service, F&& body) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<NearbyState> replaced;
    if (!nearby_ || nearby_->service()->shared() != service->shared()) {
      replaced = std::move(nearby_);
      nearby_ = std::make_shared<NearbyState>(service, factory_());
    }
    replaced.reset();
    return body(*nearby_);
  }

 private:
  mutable std::mutex mutex_;
  DiscoveryFactory factory_;
  SettingsReader settings_;
  std::shared_ptr<NearbyState> nearby_;
};

// The 32 lower-case hexadecimal characters of a peer's key.
std::string nearby_token(const net::NearbyKey& key);

}  // namespace vantrel::shell
