#pragma once
// The network contact requests record (app_state row 0xB3) and the twelve jobs on it. Each job is
// one read-modify-write of the whole record inside a store job (the store held throughout): the
// row read (absent: the empty record; undecodable: Malformed "network contact requests", the row
// left as it was), the job's own step, the record encoded and written in every case, the encode
// buffer wiped. After a write each job answers its own result with the two views built from the
// record as written: the status of every outgoing request by user, and the answer tags of the
// open ones. `install_request_views` puts both into the session's contacts state.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vantrel/api/session/session.hpp"
#include "vantrel/proto/identity/network_contact_requests.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::api {

using AnswerTags = std::vector<std::pair<std::array<std::uint8_t, 32>, std::string>>;

struct RequestViews {
  std::map<std::string, std::uint8_t> status_by_user;
  AnswerTags open_answer_tags;
  // The time of each outgoing request's last status change (its sent time while it waits).
  std::map<std::string, std::uint64_t> status_at_by_user;
  friend bool operator==(const RequestViews&, const RequestViews&) = default;
};

template <class T>
struct RequestJobAnswer {
  T result;
  RequestViews views;
};
template <class T>
using RequestJobResult = store::StoreResult<RequestJobAnswer<T>>;
using NoResult = std::monostate;

// The row: none when absent; Malformed "network contact requests" when it does not decode. The
// bytes read are wiped.
store::StoreResult<std::optional<proto::NetworkContactRequests>> read_network_contact_requests_row(
    store::Store& store);
store::StoreResult<proto::NetworkContactRequests> load_network_contact_requests(
    store::Store& store);
store::StoreResult<void> save_network_contact_requests(store::Store& store,
                                                       const proto::NetworkContactRequests& record);

RequestViews request_views_of(const proto::NetworkContactRequests& record);

// The jobs' own steps, in the store job frame (the caller holds the store).
RequestJobResult<NoResult> forget_contact_requests(store::Store& store, std::string_view user);
RequestJobResult<std::optional<proto::WipedArray<32>>> find_request_secret(
    store::Store& store, std::string_view user, const proto::DeviceId& device);
RequestJobResult<std::optional<std::vector<proto::RequestDevice>>> outgoing_request_devices(
    store::Store& store, std::string_view user);
RequestJobResult<std::optional<proto::IncomingContactRequest>> pending_incoming_request(
    store::Store& store, std::string_view user);
// False without an entry, when the status is already `status` (its time kept too), or when
// `allowed` is not empty and does not hold the current status.
RequestJobResult<bool> set_outgoing_request_status(store::Store& store, std::string_view user,
                                                   std::span<const proto::RequestStatus> allowed,
                                                   proto::RequestStatus status, std::uint64_t time);
RequestJobResult<bool> request_id_seen(store::Store& store, const proto::Id16& id);
// The request kept as the user's incoming entry, replacing an earlier one. When this account's
// own request to `user` is still open (sending, waiting, delivered) and was sealed to the
// request's sending device, the two requests cross: the answer is a copy of that copy's request
// secret; otherwise none.
RequestJobResult<std::optional<proto::WipedArray<32>>> store_incoming_request(
    store::Store& store, std::string_view user, const proto::IncomingContactRequest& request);
// Out of incoming and outgoing; the invite value stays, and a copy of it is the answer (none
// when the request was not made from an invite).
RequestJobResult<std::optional<proto::WipedArray<32>>> finish_contact_requests(
    store::Store& store, std::string_view user);
RequestJobResult<NoResult> note_request_seen(store::Store& store, const proto::Id16& id,
                                             std::uint64_t at, std::uint64_t now);
RequestJobResult<NoResult> refresh_contact_request_views(store::Store& store);
// The invite value stored (none: removed) and the request "waiting" with its devices; whether a
// request of that user waits in the incoming map (it arrived while this one was being made).
RequestJobResult<bool> record_sent_request(store::Store& store, std::string_view user,
                                           std::vector<proto::RequestDevice> devices,
                                           std::uint64_t sent_at,
                                           std::optional<proto::WipedArray<32>> invite);
// The request "failed" with no devices: the earlier secrets and tags are gone.
RequestJobResult<NoResult> record_failed_request(store::Store& store, std::string_view user,
                                                 std::uint64_t time);

// Replaces the state's request statuses and answer-tag table with the views.
void install_request_views(ContactsState& state, RequestViews views);

}  // namespace vantrel::api
