#include "vantrel/api/own_state/membership.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "vantrel/api/account/views.hpp"
#include "vantrel/api/own_state/own_records.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/sync/synced_records.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::api::own_state {

namespace {

std::vector<proto::DeviceListEntry> device_list_copy(Session& session) {
  std::lock_guard lock(session.device_list_mutex);
  return {session.device_list.devices.begin(), session.device_list.devices.end()};
}

proto::DeviceId own_device_id(const Session& session) {
  return mail::engine_job_context(session_engine(session)).own_device;
}

rt::awaitable<KindResult<std::optional<Bytes>>> read_membership(const Session& session,
                                                                const proto::DeviceId& device) {
  std::string key = membership_key(device);
  auto r = co_await mail::sync_read_account_value(session_engine(session), std::move(key));
  if (!r) co_return std::unexpected(session_job_error_kind(r.error()));
  co_return std::move(*r);
}

}  // namespace

std::string membership_key(const proto::DeviceId& device) {
  return std::string(kMembershipPrefix) + proto::id16_to_hex(device);
}

std::string device_label(const proto::DeviceListEntry& device) {
  return kind_view_text(device.kind) + " (" + platform_view_text(device.platform) + ")";
}

rt::awaitable<KindResult<bool>> publish_own_membership(SessionHandle session,
                                                       proto::MembershipRecord record) {
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  const proto::DeviceId own = own_device_id(*session);
  const auto devices = device_list_copy(*session);
  const bool listed = std::any_of(devices.begin(), devices.end(),
                                  [&](const auto& d) { return d.device_id == own; });
  if (!listed) co_return false;
  auto current = co_await read_membership(*session, own);
  if (!current) co_return std::unexpected(current.error());
  if (!*current && proto::membership_is_empty(record)) co_return false;
  auto bytes = proto::membership_to_bytes(record);
  if (!bytes) {
    if (*current) wipe_bytes(**current);
    co_return std::unexpected(ErrorKind::Internal);
  }
  const bool same = *current && **current == *bytes;
  if (*current) wipe_bytes(**current);
  if (same) {
    wipe_bytes(*bytes);
    co_return false;
  }
  std::string key = membership_key(own);
  auto written = co_await mail::sync_write_account_value(session_engine(*session), std::move(key),
                                                         std::move(*bytes));
  if (!written) co_return std::unexpected(session_job_error_kind(written.error()));
  if (*written) session_flag(*session);
  co_return true;
}

rt::awaitable<KindResult<DeviceMemberships>> read_device_memberships(SessionHandle session) {
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  const proto::DeviceId own = own_device_id(*session);
  DeviceMemberships out;
  for (const auto& device : device_list_copy(*session)) {
    if (device.device_id == own) continue;
    auto value = co_await read_membership(*session, device.device_id);
    if (!value) co_return std::unexpected(value.error());
    if (!*value) continue;
    auto record = proto::membership_from_bytes(**value);
    wipe_bytes(**value);
    if (!record) continue;
    const MembershipSource source{device.device_id, device_label(device)};
    if (!out.family && record->family) out.family = {{source, std::move(*record->family)}};
    if (!out.organisation && record->organisation) {
      out.organisation = {{source, std::move(*record->organisation)}};
    }
    if (!out.sponsorship && record->sponsorship) {
      out.sponsorship = {{source, std::move(*record->sponsorship)}};
    }
  }
  co_return out;
}

}  // namespace vantrel::api::own_state
