/*
 * Keeps the outgoing contact requests as one versioned secret record in a single app-state row,
 * and derives from it the views used in memory. Loading reads the row, decodes it and wipes the
 * raw bytes; saving runs the same path the other way. The history helpers work on a list of
 * request ids passed in by the caller and bound it by age and by count. No lock is taken here.
 */
#include "vantrel/api/requests/request_record.hpp"

#include <algorithm>
#include <utility>

#include "vantrel/mail/store/app_state.hpp"

namespace vantrel::api::requests {

std::string_view request_status_name(RequestStatus status) noexcept {
  switch (status) {
    case RequestStatus::Sending:
      return "sending";
    case RequestStatus::Waiting:
      return "waiting";
    case RequestStatus::Delivered:
      return "delivered";
    case RequestStatus::Failed:
      return "failed";
    case RequestStatus::Expired:
      return "expired";
  }
  // Reached only by a value outside the enumerators above, such as one cast from a number.
  return "failed";
}

std::expected<proto::Bytes, proto::ProtoError> encode_network_contact_requests(
    const NetworkContactRequests& record) {
  return proto::encode_versioned_secret(record);
}

std::expected<NetworkContactRequests, proto::ProtoError> decode_network_contact_requests(
    proto::ByteView bytes) {
  NetworkContactRequests record;
  if (auto r = proto::decode_versioned_into(bytes, record); !r) {
    return std::unexpected(r.error());
  }
  return record;
}

RequestViews request_views(const NetworkContactRequests& record) {
  RequestViews views;
  for (const auto& [user, request] : record.outgoing) {
    views.states.emplace_hint(views.states.end(), user, request.status);
    // A request that is no longer open keeps its status in the view but adds no answer tags.
    if (!request_open(request.status)) continue;
    for (const auto& device : request.devices) {
      views.answer_tags.push_back(AnswerTagEntry{device.answer_tag, user});
    }
  }
  return views;
}

bool request_history_contains(const std::vector<SeenRequest>& history,
                              const Id16& request_id) noexcept {
  return std::any_of(history.begin(), history.end(),
                     [&](const SeenRequest& e) { return e.request_id == request_id; });
}

void request_history_note(std::vector<SeenRequest>& history, const Id16& request_id,
                          std::uint64_t time, std::uint64_t now) {
  // The clamp to 0 stops the unsigned subtraction from wrapping while the clock reads less than
  // the maximum age. If that age were 100, a now of 250 would give 150: an entry at 150 stays, one
  // at 149 goes.
  const std::uint64_t cutoff = now > kHistoryMaxAge ? now - kHistoryMaxAge : 0;
  if (!request_history_contains(history, request_id)) history.push_back({request_id, time});
  std::erase_if(history, [cutoff](const SeenRequest& e) { return e.at < cutoff; });
  // Oldest first, so the trim below can cut from the front; entries with equal times keep their
  // insertion order.
  std::stable_sort(history.begin(), history.end(),
                   [](const SeenRequest& a, const SeenRequest& b) { return a.at < b.at; });
  if (history.size() > kHistoryMax) {
    history.erase(history.begin(),
                  history.begin() + static_cast<std::ptrdiff_t>(history.size() - kHistoryMax));
  }
}

store::RowId network_requests_row() noexcept {
  return mail::app_state_row(kNetworkRequestsRowByte);
}

store::StoreResult<NetworkContactRequests> load_network_contact_requests(store::Store& store) {
  auto raw = mail::read_raw_row(store, network_requests_row());
  if (!raw) return std::unexpected(std::move(raw.error()));
  // A row that was never written reads as an empty record, not as an error.
  if (!*raw) return NetworkContactRequests{};
  // Declared before decoding so that the raw bytes are wiped on the failure path too.
  proto::WipeOnExit wipe{**raw};
  auto record = decode_network_contact_requests(**raw);
  if (!record) return std::unexpected(store::StoreError::malformed(kNetworkRequestsLabel));
  return std::move(*record);
}

store::StoreResult<void> save_network_contact_requests(store::Store& store,
                                                       const NetworkContactRequests& record) {
  auto bytes = encode_network_contact_requests(record);
  if (!bytes) return std::unexpected(store::StoreError::malformed(kNetworkRequestsLabel));
  proto::WipeOnExit wipe{*bytes};
  return mail::put_app_state(store, network_requests_row(), *bytes);
}

}  // namespace vantrel::api::requests
