// The administrator handover between the account's own devices: the new device asks
// (business_handover_request), a device holding the organisation grants (business_handover_grant),
// and every status build on the asking device completes a granted handover (org_handover). The
// devices speak only through the account's synced values.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "business_frame.hpp"
#include "vantrel/api/business/handover.hpp"
#include "vantrel/api/business/org_roles.hpp"
#include "vantrel/api/own_state/handover_records.hpp"
#include "vantrel/api/own_state/membership.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/ipc/org/business_status.hpp"
#include "vantrel/proto/org/handover.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/shell/endpoints.hpp"

namespace vantrel::shell::business {
namespace {

using proto::ErrorKind;
using Status = ipc::BusinessStatusView;
using Done = UiResult<std::monostate>;

constexpr std::string_view kHandoverTarget = "vantrel::api::session::org_handover";

ipc::UiError handover_error(ErrorKind kind) { return ipc::UiError::from_kind(kind); }

void handover_event(std::string_view event) {
  VANTREL_EVENT(rt::log::Level::Info, kHandoverTarget, "org_handover",
                rt::log::Field("event", event));
}

// Null when the slot has no cell, no current app session, or an app session without a session
// inside, so the caller tests one pointer for all three cases.
api::SessionHandle running(const Slot& slot) {
  const std::shared_ptr<api::SessionSlot> cell = slot.slot();
  api::AppSessionHandle app = cell ? api::slot_current(*cell) : nullptr;
  return app ? app->session : nullptr;
}

// Both keys end in the hex id of the device that asks, also for the grant, which another device
// writes. The prefixes alone keep the two records of one device apart.
std::string request_key(std::string_view id) {
  return std::string(api::own_state::kHandoverRequestPrefix) + std::string(id);
}
std::string grant_key(std::string_view id) {
  return std::string(api::own_state::kHandoverGrantPrefix) + std::string(id);
}

// A grant answers the request when it names the request's key.
bool answers(const std::optional<proto::HandoverGrant>& grant,
             const std::optional<proto::HandoverRequest>& request) {
  // False when either record is missing. A grant made for an earlier key stops counting once the
  // request carries a new one: with a grant for key A and a request now naming key B,
  // complete_handover waits and handover_asks lists the device again.
  return grant && request && grant->public_key == request->public_key;
}

// Completes a granted handover on this device; a failure is logged and the records stay for the
// next try. Runs only while the state holds no organisation and this device's request is stored.
rt::awaitable<void> complete_handover(const Slot& slot, BusinessLock& lock) {
  auto opened = co_await business_session_step(slot, lock);
  if (!opened) co_return;
  BusinessFrame frame = std::move(*opened);
  // org_handover read the state before this lock was taken, so another command may have set an
  // organisation meanwhile; completing the handover then could replace it.
  if (frame.state.org) co_return;
  const api::SessionHandle session = frame.app->session;
  // Gathers the steps that can fail into one result with three outcomes: true for a completed
  // handover, false while no grant answers the request, an error for a failed step. The lambda is
  // a named local because its coroutine uses the captures by reference until the await below is
  // over.
  auto finish = [&]() -> rt::awaitable<api::KindResult<bool>> {
    auto own = co_await api::own_state::own_device_text(session);
    if (!own) co_return std::unexpected(own.error());
    auto request = co_await api::own_state::read_handover_request(session, own->id_text);
    if (!request) co_return std::unexpected(request.error());
    auto grant = co_await api::own_state::read_handover_grant(session, own->id_text);
    if (!grant) co_return std::unexpected(grant.error());
    if (!answers(*grant, *request)) co_return false;
    // Works on frame.state in memory only. answers() has shown both optionals to be filled, so the
    // double dereference (the result, then the optional) has a value.
    auto accepted = api::business::accept_org_handover(frame.state, *frame.key_store, **request,
                                                       **grant, session->own_address);
    if (!accepted) co_return std::unexpected(accepted.error());
    // The state is stored before the records are cleared. In the other order a failed save would
    // leave this device without the organisation and without the grant to take it from.
    auto saved = co_await api::records::save_business_state(frame.engine, frame.state);
    if (!saved) co_return std::unexpected(saved.error());
    // Writing an empty value clears a synced record; the request goes first, then the grant.
    for (const std::string& key : {request_key(own->id_text), grant_key(own->id_text)}) {
      auto cleared = co_await api::own_state::write_synced_value(session, key, {});
      if (!cleared) co_return std::unexpected(cleared.error());
    }
    co_return true;
  };
  auto finished = co_await finish();
  if (!finished) {
    VANTREL_EVENT(rt::log::Level::Warn, kBusinessTarget, "org_handover",
                  rt::log::Field("event", "org_handover_not_finished"),
                  rt::log::code(finished.error()));
    co_return;
  }
  // Having no answering grant yet is the normal wait between asking and granting, so nothing is
  // logged.
  if (!*finished) co_return;
  handover_event("org_handover_finished");
  auto published = co_await api::own_state::publish_own_membership(session, unix_now_secs());
  if (!published) {
    VANTREL_EVENT(rt::log::Level::Warn, kBusinessTarget, "membership_not_published",
                  rt::log::code(published.error()));
  }
}

// The other devices that asked and hold no grant for their current key, in device-list order;
// any failed read leaves the list empty.
rt::awaitable<std::vector<ipc::HandoverAskView>> handover_asks(api::SessionHandle session) {
  std::vector<ipc::HandoverAskView> asks;
  auto own = co_await api::own_state::own_device_text(session);
  if (!own) co_return asks;
  for (const auto& device : own->devices) {
    const std::string id = proto::id16_to_hex(device.device_id);
    if (id == own->id_text) continue;
    auto request = co_await api::own_state::read_handover_request(session, id);
    // Returns a new empty list instead of asks, so devices collected before the failed read are
    // dropped too and the interface is not shown part of the list.
    if (!request) co_return std::vector<ipc::HandoverAskView>{};
    if (!*request) continue;
    auto grant = co_await api::own_state::read_handover_grant(session, id);
    if (!grant) co_return std::vector<ipc::HandoverAskView>{};
    if (answers(*grant, *request)) continue;
    asks.push_back(
        ipc::HandoverAskView{id, api::own_state::device_label(device), (*request)->requested_at});
  }
  co_return asks;
}

// The request of this device, stored under its id: the same key while the key store still holds
// it.
rt::awaitable<Done> request_op(BusinessFrame& frame) {
  const api::SessionHandle session = frame.app->session;
  auto own = co_await api::own_state::own_device_text(session);
  if (!own) co_return Done(std::unexpect, handover_error(own.error()));
  // An account of one device has no other device to ask (and keeps no synced values).
  if (own->devices.size() < 2) co_return Done(std::unexpect, handover_error(ErrorKind::NotFound));
  // The stored request, possibly none, goes into request_org_handover so that asking twice can
  // keep the key. A new key would make a grant already written useless, as answers() compares
  // keys.
  auto stored = co_await api::own_state::read_handover_request(session, own->id_text);
  if (!stored) co_return Done(std::unexpect, handover_error(stored.error()));
  auto request =
      api::business::request_org_handover(frame.state, *frame.key_store, *stored, unix_now_secs());
  if (!request) co_return Done(std::unexpect, handover_error(request.error()));
  auto bytes = proto::handover_request_to_bytes(*request);
  if (!bytes) co_return Done(std::unexpect, handover_error(bytes.error()));
  auto written =
      co_await api::own_state::write_synced_value(session, request_key(own->id_text), *bytes);
  if (!written) co_return Done(std::unexpect, handover_error(written.error()));
  handover_event("org_handover_requested");
  co_return Done(std::monostate{});
}

// The grant for another own device that asked: not_found for this device or one that has not.
rt::awaitable<Done> grant_op(BusinessFrame& frame, const std::string& device_id) {
  const api::SessionHandle session = frame.app->session;
  auto own = co_await api::own_state::own_device_text(session);
  if (!own) co_return Done(std::unexpect, handover_error(own.error()));
  // The id comes as text with the command and is compared as text with the form id16_to_hex
  // writes. Only an id from the account's own device list gets past, so grant_key below is built
  // from a known device alone.
  const bool listed = device_id != own->id_text &&
                      std::any_of(own->devices.begin(), own->devices.end(), [&](const auto& d) {
                        return proto::id16_to_hex(d.device_id) == device_id;
                      });
  if (!listed) co_return Done(std::unexpect, handover_error(ErrorKind::NotFound));
  auto request = co_await api::own_state::read_handover_request(session, device_id);
  if (!request) co_return Done(std::unexpect, handover_error(request.error()));
  if (!*request) co_return Done(std::unexpect, handover_error(ErrorKind::NotFound));
  auto grant =
      api::business::grant_org_handover(frame.state, *frame.key_store, **request, unix_now_secs());
  if (!grant) co_return Done(std::unexpect, handover_error(grant.error()));
  auto bytes = proto::handover_grant_to_bytes(*grant);
  if (!bytes) co_return Done(std::unexpect, handover_error(bytes.error()));
  // Stored under the asking device's id, because complete_handover over there reads the grant
  // under its own id.
  auto written = co_await api::own_state::write_synced_value(session, grant_key(device_id), *bytes);
  if (!written) co_return Done(std::unexpect, handover_error(written.error()));
  handover_event("org_handover_granted");
  co_return Done(std::monostate{});
}

// Opens the frame, runs the operation, releases the lock without saving (the handover records
// are synced values; the state is unchanged), logs `event` and answers the status.
template <class Operation>
rt::awaitable<UiResult<Status>> handover_command(const Slot& slot, BusinessLock& lock,
                                                 std::string_view event, Operation operation) {
  Done done(std::unexpect, handover_error(ErrorKind::Internal));
  {
    // The inner block ends the life of the frame, and with it the hold on the lock, before
    // org_handover runs. That call may enter complete_handover, which opens a frame on the same
    // lock and would wait for this one.
    auto opened = co_await business_session_step(slot, lock);
    if (opened) {
      BusinessFrame frame = std::move(*opened);
      done = co_await operation(frame);
    } else {
      done = Done(std::unexpect, std::move(opened.error()));
    }
  }
  business_event(event, done);
  if (!done) co_return UiResult<Status>(std::unexpect, std::move(done.error()));
  // The status is built afresh, so a new request shows as pending, and a request that a stored
  // grant already answers is completed in the same call.
  co_return co_await org_handover(slot, lock);
}

}  // namespace

// Reads the state without the business lock; only complete_handover takes it, so a caller must not
// hold the lock. Failed reads of the handover and membership records leave their part of the
// status empty, while a failed load of the state fails the whole call.
rt::awaitable<UiResult<Status>> org_handover(const Slot& slot, BusinessLock& lock) {
  api::SessionHandle session = running(slot);
  if (!session)
    co_return UiResult<Status>(std::unexpect, handover_error(ErrorKind::NotInitialized));
  auto engine = api::session_engine(*session);
  if (!engine) co_return UiResult<Status>(std::unexpect, handover_error(ErrorKind::NotInitialized));
  auto loaded = co_await api::records::load_business_state(engine);
  if (!loaded) co_return UiResult<Status>(std::unexpect, handover_error(loaded.error()));
  // Nothing stored yet counts as an empty state without an organisation.
  proto::BusinessState state = loaded->value_or(proto::BusinessState{});
  if (!state.org) {
    auto pending = co_await api::own_state::own_handover_request_pending(session);
    if (pending && *pending) {
      co_await complete_handover(slot, lock);
      // complete_handover works on its own copy of the state and reports no outcome, so the stored
      // state is read again to see whether an organisation arrived.
      auto again = co_await api::records::load_business_state(engine);
      if (!again) co_return UiResult<Status>(std::unexpect, handover_error(again.error()));
      state = again->value_or(proto::BusinessState{});
    }
  }
  Status status = co_await business_state_step(slot, state);
  if (!state.org) {
    auto memberships = co_await api::own_state::read_device_memberships(session);
    if (memberships && memberships->organisation) {
      status.elsewhere =
          ipc::MembershipElsewhere{memberships->organisation->source.label,
                                   ipc::org_membership_part_view(memberships->organisation->part)};
    }
    // Read anew, since the attempt above may have changed the stored records; a failed read shows
    // as not pending.
    auto pending = co_await api::own_state::own_handover_request_pending(session);
    status.handover_pending = pending && *pending;
  } else if (api::business::is_org_admin(state)) {
    status.handover_asks = co_await handover_asks(session);
  }
  co_return status;
}

void add_handover_commands(CommandRegistry& registry) {
  registry.add(
      "business_handover_request",
      async_command(state<Slot>("s"), state<BusinessLock>("l"), [](const Slot& s, BusinessLock& l) {
        return handover_command(s, l, "org_handover_requested",
                                [](BusinessFrame& f) { return request_op(f); });
      }));
  registry.add(
      "business_handover_grant",
      async_command(state<Slot>("s"), state<BusinessLock>("l"), arg<std::string>("deviceId"),
                    [](const Slot& s, BusinessLock& l, std::string device_id) {
                      // The id is moved into the closure because this handler may return before
                      // the coroutine has finished. The closure is kept as a parameter in
                      // handover_command's coroutine frame, so the reference that grant_op holds
                      // stays valid to the end.
                      return handover_command(s, l, "org_handover_granted",
                                              [device_id = std::move(device_id)](BusinessFrame& f) {
                                                return grant_op(f, device_id);
                                              });
                    }));
}

}  // namespace vantrel::shell::business
