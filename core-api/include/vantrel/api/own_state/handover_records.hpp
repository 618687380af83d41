#pragma once
// The organisation handover's records in the account's synced own state: a new device posts its
// request under "org-handover/req/" + its device id text and reads the grant a sibling writes
// back under "org-handover/grant/" + the same text (32 lower-case hex digits, nothing between).
// A value over 262,144 bytes is not decoded, and one that does not decode reads as absent, so a
// damaged record never blocks a new one. Every read bytes buffer is wiped after decoding.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/session/session.hpp"
#include "vantrel/proto/org/handover.hpp"

namespace vantrel::api::own_state {

inline constexpr std::string_view kHandoverRequestPrefix = "org-handover/req/";
inline constexpr std::string_view kHandoverGrantPrefix = "org-handover/grant/";

struct OwnDeviceText {
  std::string id_text;  // this device's id, as its device view shows it
  std::vector<proto::DeviceListEntry> devices;
};
// not_initialized without a running session; internal when this device is not in its list.
rt::awaitable<KindResult<OwnDeviceText>> own_device_text(SessionHandle session);

// The synced value under `key` (after "account/"), a copy; none when absent or empty. The kinds
// of a failed store job; not_initialized without a session.
rt::awaitable<KindResult<std::optional<proto::Bytes>>> read_synced_value(SessionHandle session,
                                                                         std::string key);

// Writes `value` under `key` (after "account/") for the account's other devices; an empty value
// clears the key. False when nothing was recorded (the same value again, or an account of one
// device, which keeps no synced values). not_initialized without a session; the kinds of a
// failed store job.
rt::awaitable<KindResult<bool>> write_synced_value(SessionHandle session, std::string key,
                                                   proto::Bytes value);

rt::awaitable<KindResult<std::optional<proto::HandoverRequest>>> read_handover_request(
    SessionHandle session, std::string device_id_text);
rt::awaitable<KindResult<std::optional<proto::HandoverGrant>>> read_handover_grant(
    SessionHandle session, std::string device_id_text);

// True when a request of this device is stored (and reads).
rt::awaitable<KindResult<bool>> own_handover_request_pending(SessionHandle session);

}  // namespace vantrel::api::own_state
