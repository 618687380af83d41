#include "vantrel/api/own_state/handover_records.hpp"

#include <algorithm>
#include <utility>

#include "vantrel/api/own_state/own_records.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/sync/synced_records.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::api::own_state {

namespace {

using proto::ErrorKind;

// The record under `prefix` + id text, decoded; none when absent, oversized or undecodable.
template <class Record, class Decode>
rt::awaitable<KindResult<std::optional<Record>>> read_handover_record(SessionHandle session,
                                                                      std::string_view prefix,
                                                                      std::string id_text,
                                                                      Decode decode) {
  auto value = co_await read_synced_value(std::move(session), std::string(prefix) + id_text);
  if (!value) co_return std::unexpected(value.error());
  if (!*value) co_return std::optional<Record>{};
  auto record = decode(proto::ByteView(**value));
  wipe_bytes(**value);
  if (!record) co_return std::optional<Record>{};
  co_return std::optional<Record>(std::move(*record));
}

}  // namespace

rt::awaitable<KindResult<OwnDeviceText>> own_device_text(SessionHandle session) {
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  const proto::DeviceId own = mail::engine_job_context(session_engine(*session)).own_device;
  OwnDeviceText out;
  {
    std::lock_guard lock(session->device_list_mutex);
    out.devices.assign(session->device_list.devices.begin(), session->device_list.devices.end());
  }
  const bool listed = std::any_of(out.devices.begin(), out.devices.end(),
                                  [&](const auto& d) { return d.device_id == own; });
  if (!listed) co_return std::unexpected(ErrorKind::Internal);
  out.id_text = proto::id16_to_hex(own);
  co_return out;
}

rt::awaitable<KindResult<std::optional<Bytes>>> read_synced_value(SessionHandle session,
                                                                  std::string key) {
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  auto read = co_await mail::sync_read_account_value(session_engine(*session), std::move(key));
  if (!read) co_return std::unexpected(session_job_error_kind(read.error()));
  if (*read && (*read)->empty()) co_return std::optional<Bytes>{};
  co_return std::move(*read);
}

rt::awaitable<KindResult<bool>> write_synced_value(SessionHandle session, std::string key,
                                                   Bytes value) {
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  auto written = co_await mail::sync_write_account_value(session_engine(*session), std::move(key),
                                                         std::move(value));
  if (!written) co_return std::unexpected(session_job_error_kind(written.error()));
  co_return *written;
}

rt::awaitable<KindResult<std::optional<proto::HandoverRequest>>> read_handover_request(
    SessionHandle session, std::string device_id_text) {
  co_return co_await read_handover_record<proto::HandoverRequest>(
      std::move(session), kHandoverRequestPrefix, std::move(device_id_text),
      [](proto::ByteView bytes) { return proto::handover_request_from_bytes(bytes); });
}

rt::awaitable<KindResult<std::optional<proto::HandoverGrant>>> read_handover_grant(
    SessionHandle session, std::string device_id_text) {
  co_return co_await read_handover_record<proto::HandoverGrant>(
      std::move(session), kHandoverGrantPrefix, std::move(device_id_text),
      [](proto::ByteView bytes) { return proto::handover_grant_from_bytes(bytes); });
}

rt::awaitable<KindResult<bool>> own_handover_request_pending(SessionHandle session) {
  auto own = co_await own_device_text(session);
  if (!own) co_return std::unexpected(own.error());
  auto request = co_await read_handover_request(std::move(session), own->id_text);
  if (!request) co_return std::unexpected(request.error());
  co_return request->has_value();
}

}  // namespace vantrel::api::own_state
