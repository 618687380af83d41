#pragma once
// The contact requests the account exchanges over the network: the requests it sent (with the
// per-device secrets their completion needs), the first-contact requests it received and keeps
// for answering (one per user), the ids of requests already taken in and the invite values the
// outgoing requests were sent with. Each map is keyed by the peer's user address text, in byte
// order. Secrets wipe themselves when dropped; the encoder's buffer is exact and wiped on failure.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/proto/delivery/contact_envelope.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/wipe.hpp"

namespace vantrel::proto {

inline constexpr std::uint8_t kNetworkContactRequestsRowByte = 0xB3;
inline constexpr std::string_view kNetworkContactRequestsLabel = "network contact requests";
inline constexpr std::size_t kSeenRequestsMax = 4'096;
inline constexpr std::uint64_t kSeenRequestsMaxAge = 2'678'400;  // 31 days

// One byte; open while sending, waiting or delivered.
enum class RequestStatus : std::uint8_t {
  Sending = 0,
  Waiting = 1,
  Delivered = 2,
  Failed = 3,
  Expired = 4,
};
inline constexpr std::uint8_t kRequestStatusMax = 4;
std::string_view request_status_text(RequestStatus s) noexcept;
inline bool request_is_open(RequestStatus s) noexcept {
  return s == RequestStatus::Sending || s == RequestStatus::Waiting ||
         s == RequestStatus::Delivered;
}

// A peer device the request was sealed to: its id, the tag its answer is recognised by and the
// secret kept from sealing (wiped when dropped).
struct RequestDevice {
  DeviceId device_id{};
  std::array<std::uint8_t, 32> answer_tag{};
  WipedArray<32> request_secret;
  VANTREL_FIELDS(device_id, answer_tag, request_secret)
  friend bool operator==(const RequestDevice&, const RequestDevice&) = default;
};

struct OutgoingContactRequest {
  std::vector<RequestDevice> devices;  // empty for a failed request
  std::uint8_t status = 0;             // a RequestStatus
  std::uint64_t status_at = 0;
  VANTREL_FIELDS(devices, status, status_at)
  WireResult validate_wire() const {
    if (status > kRequestStatusMax) return wire_fail(WireErrorKind::Custom);
    return {};
  }
  RequestStatus request_status() const noexcept { return static_cast<RequestStatus>(status); }
  friend bool operator==(const OutgoingContactRequest&, const OutgoingContactRequest&) = default;
};

// A received first-contact request as the intake built it: the key agreement it carries, then a
// 32-byte value and a number, stored and handed back unchanged.
struct IncomingContactRequest {
  PqxdhHeader handshake;  // the sender device first
  std::array<std::uint8_t, 32> value{};
  std::uint64_t number = 0;
  VANTREL_FIELDS(handshake, value, number)
  friend bool operator==(const IncomingContactRequest&, const IncomingContactRequest&) = default;
};

struct SeenRequest {
  Id16 request_id{};
  std::uint64_t at = 0;
  VANTREL_FIELDS(request_id, at)
  friend bool operator==(const SeenRequest&, const SeenRequest&) = default;
};

struct NetworkContactRequests {
  std::map<std::string, OutgoingContactRequest> outgoing;
  std::map<std::string, IncomingContactRequest> incoming;
  std::vector<SeenRequest> seen;  // ascending by time, at most 4,096
  std::map<std::string, WipedArray<32>> invite_values;
  VANTREL_FIELDS(outgoing, incoming, seen, invite_values)
  friend bool operator==(const NetworkContactRequests&, const NetworkContactRequests&) = default;
};

// Format version 0, then the fields in order.
std::expected<Bytes, ProtoError> encode_network_contact_requests(
    const NetworkContactRequests& record);
// Version 0 only, read canonically to its end.
std::expected<NetworkContactRequests, ProtoError> decode_network_contact_requests(ByteView row);

// Appends (id, at) unless the id is there (it keeps its time), drops the entries older than
// `now` less 31 days, sorts by time (stable) and keeps the last 4,096.
void remember_request_id(std::vector<SeenRequest>& seen, const Id16& id, std::uint64_t at,
                         std::uint64_t now);

// The answer tag of every device of every open outgoing request, with its user, in map order
// and device order.
std::vector<std::pair<std::array<std::uint8_t, 32>, std::string>> build_open_answer_tags(
    const std::map<std::string, OutgoingContactRequest>& outgoing);

}  // namespace vantrel::proto
