/*
 * Opens a timed window in which this device announces an invite, lists the peers discovered
 * nearby, and sends a contact request to one of them. Starting closes the previous window, creates
 * the invite, starts discovery and spawns a timer that carries the window's run number. Stop, the
 * timer and a view taken after the end all close the window through the same step. Where both
 * locks are held, service_mutex_ is taken before mutex_. DiscoveryState separately holds the
 * discovery factory and the reader behind the invite link setting.
 */
#include "vantrel/shell/discovery/nearby.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "vantrel/api/contacts/book_access.hpp"
#include "vantrel/api/contacts/nearby_announce.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/proto/identity/invite_link.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/shell/discovery/discovery.hpp"

namespace vantrel::shell {

namespace {

constexpr std::string_view kNearbyLinkScheme = "vantrel";

// Saturates instead of wrapping: with now at max - 1 the end is max, while a wrapped sum would be
// a small number and the window would look over at once.
std::uint64_t nearby_window_end(std::uint64_t now) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return now > max - kNearbyWindowSecs ? max : now + kNearbyWindowSecs;
}

// Waits until `deadline` on the runtime's clock (fixed when the window starts, so a late first
// run of the task does not move it), then ends the window of that run on the blocking pool
// (withdrawing an announcement waits for the responder to stop).
rt::awaitable<void> nearby_end_timer(std::weak_ptr<NearbyState> weak, std::uint64_t run,
                                     rt::Instant deadline) {
  co_await rt::sleep_until(deadline);
  // The sleeping task holds only a weak reference, so it does not keep the state alive. If the
  // state is gone, its destructor has already stopped an active discovery.
  auto state = weak.lock();
  if (!state) co_return;
  // Named before the await: a capturing closure made inside the co_await is destroyed twice.
  auto job = [state, run] { state->end_window(run); };
  co_await rt::spawn_blocking(std::move(job));
}

// The runtime instant `secs` from its clock's now, saturating.
rt::Instant nearby_deadline(const rt::Handle& handle, std::uint64_t secs) {
  // The count is capped at the whole seconds rt::Duration can hold before it is converted, since a
  // larger one could overflow in the cast. The sum with now is then saturated separately.
  const auto max_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(rt::Duration::max()).count());
  return rt::saturating_add(
      handle.time().now(),
      std::chrono::duration_cast<rt::Duration>(std::chrono::seconds(std::min(secs, max_secs))));
}

}  // namespace

std::string nearby_token(const net::NearbyKey& key) { return net::nearby_instance_name(key); }

NearbyState::NearbyState(std::shared_ptr<api::ContactsService> service,
                         std::shared_ptr<net::NearbyService> discovery)
    : service_(std::move(service)), discovery_(std::move(discovery)) {}

// No lock is taken: the timer's job holds a shared_ptr to the state, so this cannot run while that
// job is ending a window.
NearbyState::~NearbyState() {
  cancel_timer();
  if (active_ && discovery_) discovery_->nearby_discovery_stop();
}

// Without a run this closes whichever window is open; with one, only that window. If run 3's timer
// fires after run 4 has started, run_ is 4 and nothing happens. service_mutex_ is held throughout,
// so a start cannot slip in between clearing the flag and stopping discovery. mutex_ is released
// before the stop, which may wait, so views are not held up.
bool NearbyState::end_if_active(std::optional<std::uint64_t> run) {
  std::lock_guard service_lock(service_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (!active_ || (run && *run != run_)) return false;
    active_ = false;
    ends_at_ = 0;
  }
  discovery_->nearby_discovery_stop();
  return true;
}

void NearbyState::end_window(std::uint64_t run) { end_if_active(run); }

void NearbyState::cancel_timer() {
  if (timer_) {
    timer_->abort();
    timer_.reset();
  }
}

// The old window is closed before anything can fail, so an error from here on leaves no window
// open.
api::KindResult<ipc::NearbyView> nearby_state_start(NearbyState& state, std::uint64_t now) {
  state.cancel_timer();
  state.end_if_active(std::nullopt);
  const std::uint64_t ends_at = nearby_window_end(now);

  // The invite the window announces, valid until the window's end. The book keeps every invite
  // for at least an hour, so its kept expiry is brought back to the window's end.
  auto invite = state.service_->contact_create_invite(kNearbyWindowSecs, now);
  if (!invite) return std::unexpected(invite.error());
  invite->expires_at = ends_at;
  api::set_invite_expiry(*state.service_, *invite, ends_at);

  auto announced = api::nearby_announcement(*invite);
  if (!announced) return std::unexpected(announced.error());
  net::NearbyInfo info = std::move(*announced);
  std::uint64_t run = 0;
  {
    std::lock_guard service_lock(state.service_mutex_);
    // active_ is still false here, so a failed start is stopped directly; end_if_active would
    // return early.
    if (!state.discovery_->nearby_discovery_start(info)) {
      state.discovery_->nearby_discovery_stop();
      return std::unexpected(proto::ErrorKind::ServerUnreachable);
    }
    std::lock_guard lock(state.mutex_);
    state.active_ = true;
    state.ends_at_ = ends_at;
    run = ++state.run_;
  }
  // Without a current runtime no timer is spawned, and the window closes when nearby_state_view
  // next sees that its end has passed. ends_at is never below now, so the subtraction cannot wrap.
  if (auto handle = rt::Handle::current()) {
    state.timer_ = handle->spawn(
        "nearby-window-end",
        nearby_end_timer(state.weak_from_this(), run, nearby_deadline(*handle, ends_at - now)));
  }
  return nearby_state_view(state, now);
}

ipc::NearbyView nearby_state_stop(NearbyState& state) {
  state.cancel_timer();
  state.end_if_active(std::nullopt);
  return {};
}

std::vector<std::pair<ipc::NearbyPeerView, proto::InviteLink>> NearbyState::peers(
    std::uint64_t now) {
  std::vector<std::pair<ipc::NearbyPeerView, proto::InviteLink>> out;
  // Each peer's id and f are put back into invite link form, so that the ordinary link parser
  // validates them against now. Peers that fail to parse are left out, as is this device's own
  // announcement.
  for (auto& peer : discovery_->nearby_discovery_peers()) {
    std::string text = std::string(kNearbyLinkScheme) + std::string(proto::kInviteAppPath) +
                       peer.id + "#" + peer.f;
    auto invite = proto::parse_invite_link(text, kNearbyLinkScheme, now);
    if (!invite || invite->address == service_->own_address()) continue;
    ipc::NearbyPeerView view;
    view.token = nearby_token(peer.key);
    view.user_id = proto::fmt_user_address(invite->address);
    view.status = contact_summary(*service_, *invite, now);
    out.emplace_back(std::move(view), std::move(*invite));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first.user_id < b.first.user_id; });
  return out;
}

ipc::NearbyView nearby_state_view(NearbyState& state, std::uint64_t now) {
  std::uint64_t ends_at = 0;
  {
    // ends_at is copied out and the lock released first, because nearby_state_stop takes mutex_
    // again.
    std::lock_guard lock(state.mutex_);
    if (!state.active_) return {};
    ends_at = state.ends_at_;
  }
  // The end itself is already outside the window: with ends_at 1000, a view at 999 is active and
  // one at 1000 closes it.
  if (now >= ends_at) return nearby_state_stop(state);
  ipc::NearbyView out{true, ends_at, {}};
  for (auto& [peer, invite] : state.peers(now)) out.peers.push_back(std::move(peer));
  return out;
}

api::KindResult<ipc::NearbyView> nearby_state_send_request(NearbyState& state,
                                                           const std::string& token,
                                                           const std::string& note,
                                                           std::uint64_t now) {
  if (!nearby_state_view(state, now).active) {
    return std::unexpected(proto::ErrorKind::NearbyInactive);
  }
  // The token is looked up in a fresh list, not the one the caller was shown, so a peer that has
  // left since gives NotFound.
  auto listed = state.peers(now);
  auto it = std::find_if(listed.begin(), listed.end(),
                         [&](const auto& entry) { return entry.first.token == token; });
  if (it == listed.end()) return std::unexpected(proto::ErrorKind::NotFound);
  if (proto::utf8_char_count(note) > kRequestNoteMaxChars) {
    return std::unexpected(proto::ErrorKind::Internal);
  }
  const auto relation = contact_summary(*state.service_, it->second, now);
  if (relation == ipc::ContactRelation::Expired) {
    return std::unexpected(proto::ErrorKind::InviteExpired);
  }
  // Only a New contact is sent a request. Any other relation that is not Expired sends nothing and
  // still returns the view as a success.
  if (relation == ipc::ContactRelation::New) {
    if (auto sent = state.service_->contact_invite_request(it->second, note); !sent) {
      return std::unexpected(sent.error());
    }
  }
  return nearby_state_view(state, now);
}

DiscoveryState::DiscoveryState()
    : factory_([] { return std::shared_ptr<net::NearbyService>(net::nearby_discovery_new()); }) {}

DiscoveryState::DiscoveryState(DiscoveryFactory factory, SettingsReader settings)
    : factory_(std::move(factory)), settings_(std::move(settings)) {}

void DiscoveryState::set_settings_reader(SettingsReader settings) {
  std::lock_guard lock(mutex_);
  settings_ = std::move(settings);
}

api::KindResult<void> DiscoveryState::check_invite_links_setting() const {
  SettingsReader reader;
  {
    // The reader is copied under the lock and called outside it, so it may take its time or call
    // set_settings_reader without deadlock. With no reader, or no settings from it, the check
    // passes.
    std::lock_guard lock(mutex_);
    reader = settings_;
  }
  if (!reader) return {};
  auto discovery = reader();
  if (discovery && !discovery->invite_links) return std::unexpected(proto::ErrorKind::DiscoveryOff);
  return {};
}

}  // namespace vantrel::shell
