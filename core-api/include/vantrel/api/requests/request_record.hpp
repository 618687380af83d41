#pragma once
// The account's network contact-request record: one app_state row (sixteen bytes 0xB3, label
// "network contact requests"), synced to the account's devices. It holds the requests this
// account sent (one per peer user, with the per-device secrets their completion needs), the
// received first-contact requests kept for matching and answering (one per peer user), the
// history of request ids already taken in (replay protection) and the invite values outgoing
// requests were sent with.
//
// Stored form: format version 0, then the four members in declaration order; each map as a
// varint count and its entries in ascending byte order of the user address text (a shorter text
// before a longer one with the same beginning); fixed arrays bare, numbers as varints. A decode
// refuses another version, trailing bytes and bytes that do not encode back to themselves.
//
// Two views are derived from the record after every change: the state index (every outgoing
// request's status by user) and the key list (the answer tag of every device of every open
// request, with its user, in map order and device order).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::api::requests {

using proto::Digest32;
using proto::Id16;

inline constexpr std::uint8_t kNetworkRequestsRowByte = 0xB3;
inline constexpr std::string_view kNetworkRequestsLabel = "network contact requests";
inline constexpr std::size_t kHistoryMax = 4'096;
inline constexpr std::uint64_t kHistoryMaxAge = 2'678'400;  // 31 days
inline constexpr std::size_t kKemCiphertextLen = 1'088;

// The status of a sent request; the interface shows the names of `request_status_name`.
enum class RequestStatus : std::uint8_t {
  Sending = 0,
  Waiting = 1,
  Delivered = 2,
  Failed = 3,
  Expired = 4,
};
VANTREL_WIRE_ENUM(RequestStatus, Expired)
std::string_view request_status_name(RequestStatus status) noexcept;
// Sending, waiting and delivered requests are open: their answers are still expected.
constexpr bool request_open(RequestStatus status) noexcept {
  return status == RequestStatus::Sending || status == RequestStatus::Waiting ||
         status == RequestStatus::Delivered;
}

// One device of the peer a request was sealed to.
struct RequestDevice {
  Id16 device_id{};
  Digest32 answer_tag{};                 // how that device's answer is recognised
  proto::WipedArray<32> request_secret;  // kept from sealing; the completion needs it
  VANTREL_FIELDS(device_id, answer_tag, request_secret)
  friend bool operator==(const RequestDevice&, const RequestDevice&) = default;
};

struct OutgoingContactRequest {
  std::vector<RequestDevice> devices;  // empty for a failed request
  RequestStatus status = RequestStatus::Waiting;
  std::uint64_t status_at = 0;  // when recorded as sent, or of its last status change
  VANTREL_FIELDS(devices, status, status_at)
  friend bool operator==(const OutgoingContactRequest&, const OutgoingContactRequest&) = default;
};

// A received first-contact request as the intake built it; stored, copied and removed here, only
// the sending device is read.
struct IncomingContactRequest {
  Id16 sender_device_id{};
  Id16 target_device_id{};
  Digest32 identity_value{};
  Digest32 ephemeral_value{};
  std::uint32_t signed_prekey_id = 0;
  std::uint32_t kem_prekey_id = 0;
  std::array<std::uint8_t, kKemCiphertextLen> kem_ciphertext{};
  std::uint64_t sent_at = 0;
  Digest32 key_digest{};
  std::uint64_t stamp = 0;
  VANTREL_FIELDS(sender_device_id, target_device_id, identity_value, ephemeral_value,
                 signed_prekey_id, kem_prekey_id, kem_ciphertext, sent_at, key_digest, stamp)
  friend bool operator==(const IncomingContactRequest&, const IncomingContactRequest&) = default;
};

struct SeenRequest {
  Id16 request_id{};
  std::uint64_t at = 0;  // the request's own time, seconds
  VANTREL_FIELDS(request_id, at)
  friend bool operator==(const SeenRequest&, const SeenRequest&) = default;
};

struct NetworkContactRequests {
  std::map<std::string, OutgoingContactRequest> outgoing;
  std::map<std::string, IncomingContactRequest> incoming;
  std::vector<SeenRequest> seen;  // by time, oldest first, at most 4,096
  std::map<std::string, proto::WipedArray<32>> invite_values;
  VANTREL_FIELDS(outgoing, incoming, seen, invite_values)
  friend bool operator==(const NetworkContactRequests&, const NetworkContactRequests&) = default;
};

std::expected<proto::Bytes, proto::ProtoError> encode_network_contact_requests(
    const NetworkContactRequests& record);
std::expected<NetworkContactRequests, proto::ProtoError> decode_network_contact_requests(
    proto::ByteView bytes);

// The derived views.
using RequestStateIndex = std::map<std::string, RequestStatus>;
struct AnswerTagEntry {
  Digest32 answer_tag{};
  std::string user_id;
  friend bool operator==(const AnswerTagEntry&, const AnswerTagEntry&) = default;
};
using AnswerTagList = std::vector<AnswerTagEntry>;
struct RequestViews {
  RequestStateIndex states;
  AnswerTagList answer_tags;
  friend bool operator==(const RequestViews&, const RequestViews&) = default;
};
RequestViews request_views(const NetworkContactRequests& record);

// The request history: an id not yet present is appended with `time` (a present one keeps its
// first time); entries older than now - 31 days (0 when now is smaller; an entry exactly at the
// cut-off stays) go; the rest is sorted by time with a stable sort; past 4,096 the oldest go.
void request_history_note(std::vector<SeenRequest>& history, const Id16& request_id,
                          std::uint64_t time, std::uint64_t now);
bool request_history_contains(const std::vector<SeenRequest>& history,
                              const Id16& request_id) noexcept;

// The record's row; an absent row loads as the empty record. Malformed "network contact
// requests" for bytes that do not decode (read) or a record that does not encode (save); the
// read bytes and the encoded buffer are wiped.
store::RowId network_requests_row() noexcept;
store::StoreResult<NetworkContactRequests> load_network_contact_requests(store::Store& store);
store::StoreResult<void> save_network_contact_requests(store::Store& store,
                                                       const NetworkContactRequests& record);

}  // namespace vantrel::api::requests
