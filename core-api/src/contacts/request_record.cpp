/*
 * Keeps the contact request record, one store row holding outgoing and incoming requests, invite
 * values and seen request ids. The operations share one cycle: load the row, run a step on it,
 * write it back, and return the step's answer with fresh views. Lookups by user or id go through
 * the same cycle, so they rewrite the row too. The caller hands the returned views to
 * install_request_views, which puts them into the shared contacts state without losing a request
 * still being sent.
 */
#include "vantrel/api/contacts/request_record.hpp"

#include <algorithm>

#include "vantrel/api/records/app_state_rows.hpp"
#include "vantrel/proto/encoding/wipe.hpp"

namespace vantrel::api {

namespace {

using proto::NetworkContactRequests;
using proto::RequestStatus;
using store::StoreError;

constexpr records::RowSpec kRequestsRow{proto::kNetworkContactRequestsRowByte,
                                        proto::kNetworkContactRequestsLabel, std::nullopt};

// Read, step, write, views. The step cannot fail.
template <class Step>
auto update_network_contact_requests(store::Store& store, Step&& step)
    -> RequestJobResult<decltype(step(std::declval<NetworkContactRequests&>()))> {
  using T = decltype(step(std::declval<NetworkContactRequests&>()));
  // A load error ends here, before the step, so a failed read does not lead to the row being
  // overwritten with an empty record.
  auto loaded = load_network_contact_requests(store);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // The answer is taken before the write but returned only after it succeeds, so a caller never
  // acts on a change that was not stored.
  T result = step(*loaded);
  if (auto saved = save_network_contact_requests(store, *loaded); !saved) {
    return std::unexpected(std::move(saved.error()));  // a copied secret wipes itself
  }
  return RequestJobAnswer<T>{std::move(result), request_views_of(*loaded)};
}

}  // namespace

store::StoreResult<std::optional<NetworkContactRequests>> read_network_contact_requests_row(
    store::Store& store) {
  // Three outcomes: an error if the store read fails, an empty optional if the reader answers
  // false, else the decoded record. out is filled only when decoding succeeds.
  std::optional<NetworkContactRequests> out;
  auto read = records::read_bounded_row(store, kRequestsRow, [&](std::span<std::uint8_t> bytes) {
    auto decoded = proto::decode_network_contact_requests(bytes);
    if (!decoded) return false;
    out.emplace(std::move(*decoded));
    return true;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::optional<NetworkContactRequests>{};
  return out;
}

store::StoreResult<NetworkContactRequests> load_network_contact_requests(store::Store& store) {
  auto read = read_network_contact_requests_row(store);
  if (!read) return std::unexpected(std::move(read.error()));
  // No record counts as an empty one, so a step always has something to work on, and the write
  // after it creates the row.
  if (!*read) return NetworkContactRequests{};
  return std::move(**read);
}

store::StoreResult<void> save_network_contact_requests(store::Store& store,
                                                       const NetworkContactRequests& record) {
  auto encoded = proto::encode_network_contact_requests(record);
  if (!encoded) return std::unexpected(StoreError::malformed(kRequestsRow.label));
  return records::write_encoded_row(store, kRequestsRow, std::move(*encoded), true);
}

RequestViews request_views_of(const NetworkContactRequests& record) {
  RequestViews views;
  for (const auto& [user, request] : record.outgoing) {
    views.status_by_user.emplace_hint(views.status_by_user.end(), user, request.status);
    views.status_at_by_user.emplace_hint(views.status_at_by_user.end(), user, request.status_at);
  }
  views.open_answer_tags = proto::build_open_answer_tags(record.outgoing);
  return views;
}

RequestJobResult<NoResult> forget_contact_requests(store::Store& store, std::string_view user) {
  return update_network_contact_requests(store, [&](NetworkContactRequests& r) {
    const std::string key(user);
    // The three entries go in one write. Erasing an absent key does nothing, so a repeated call
    // leaves the record unchanged; seen request ids are kept.
    r.outgoing.erase(key);
    r.incoming.erase(key);
    r.invite_values.erase(key);
    return NoResult{};
  });
}

RequestJobResult<std::optional<proto::WipedArray<32>>> find_request_secret(
    store::Store& store, std::string_view user, const proto::DeviceId& device) {
  return update_network_contact_requests(
      store, [&](NetworkContactRequests& r) -> std::optional<proto::WipedArray<32>> {
        const auto it = r.outgoing.find(std::string(user));
        if (it == r.outgoing.end()) return std::nullopt;
        for (const auto& d : it->second.devices) {
          // The secret is copied out and the record keeps its own for later lookups. An empty
          // answer means either no request to the user or no such device in it.
          if (d.device_id == device) return d.request_secret;
        }
        return std::nullopt;
      });
}

RequestJobResult<std::optional<std::vector<proto::RequestDevice>>> outgoing_request_devices(
    store::Store& store, std::string_view user) {
  return update_network_contact_requests(
      store, [&](NetworkContactRequests& r) -> std::optional<std::vector<proto::RequestDevice>> {
        const auto it = r.outgoing.find(std::string(user));
        // Empty means no request at all, while an empty list means one without devices, such as
        // the entry record_failed_request leaves.
        if (it == r.outgoing.end()) return std::nullopt;
        return it->second.devices;
      });
}

RequestJobResult<std::optional<proto::IncomingContactRequest>> pending_incoming_request(
    store::Store& store, std::string_view user) {
  return update_network_contact_requests(
      store, [&](NetworkContactRequests& r) -> std::optional<proto::IncomingContactRequest> {
        const auto it = r.incoming.find(std::string(user));
        if (it == r.incoming.end()) return std::nullopt;
        return it->second;
      });
}

RequestJobResult<bool> set_outgoing_request_status(store::Store& store, std::string_view user,
                                                   std::span<const RequestStatus> allowed,
                                                   RequestStatus status, std::uint64_t time) {
  return update_network_contact_requests(store, [&](NetworkContactRequests& r) {
    const auto it = r.outgoing.find(std::string(user));
    if (it == r.outgoing.end()) return false;
    const RequestStatus current = it->second.request_status();
    // A repeat of the same status gives false and keeps the earlier time.
    if (current == status) return false;
    // An empty allowed list accepts every current status. With allowed holding only Waiting, a
    // request that has become Failed is left as it is and the answer is false.
    if (!allowed.empty() && std::ranges::find(allowed, current) == allowed.end()) return false;
    it->second.status = static_cast<std::uint8_t>(status);
    it->second.status_at = time;
    return true;
  });
}

RequestJobResult<bool> request_id_seen(store::Store& store, const proto::Id16& id) {
  return update_network_contact_requests(store, [&](NetworkContactRequests& r) {
    // Looking does not mark the id; note_request_seen does that in a separate call.
    return std::ranges::any_of(r.seen,
                               [&](const proto::SeenRequest& s) { return s.request_id == id; });
  });
}

RequestJobResult<std::optional<proto::WipedArray<32>>> store_incoming_request(
    store::Store& store, std::string_view user, const proto::IncomingContactRequest& request) {
  return update_network_contact_requests(
      store, [&](NetworkContactRequests& r) -> std::optional<proto::WipedArray<32>> {
        const std::string key(user);
        std::optional<proto::WipedArray<32>> crossed;
        // Both sides may have asked each other: if the outgoing request to this user is still
        // open, the secret kept for the sending device is returned. With devices A and B listed
        // and B sending, the answer is B's secret; a closed request or an unlisted device gives
        // empty.
        if (const auto it = r.outgoing.find(key);
            it != r.outgoing.end() && proto::request_is_open(it->second.request_status())) {
          for (const proto::RequestDevice& d : it->second.devices) {
            if (d.device_id == request.handshake.sender_device) crossed = d.request_secret;
          }
        }
        r.incoming.insert_or_assign(key, request);
        return crossed;
      });
}

RequestJobResult<std::optional<proto::WipedArray<32>>> finish_contact_requests(
    store::Store& store, std::string_view user) {
  return update_network_contact_requests(
      store, [&](NetworkContactRequests& r) -> std::optional<proto::WipedArray<32>> {
        const std::string key(user);
        r.incoming.erase(key);
        r.outgoing.erase(key);
        const auto it = r.invite_values.find(key);
        if (it == r.invite_values.end()) return std::nullopt;
        // The invite value is copied and stays in the record, unlike the two requests;
        // forget_contact_requests or a later send without an invite removes it.
        return it->second;
      });
}

RequestJobResult<NoResult> note_request_seen(store::Store& store, const proto::Id16& id,
                                             std::uint64_t at, std::uint64_t now) {
  return update_network_contact_requests(store, [&](NetworkContactRequests& r) {
    proto::remember_request_id(r.seen, id, at, now);
    return NoResult{};
  });
}

RequestJobResult<NoResult> refresh_contact_request_views(store::Store& store) {
  return update_network_contact_requests(store, [](NetworkContactRequests&) { return NoResult{}; });
}

RequestJobResult<bool> record_sent_request(store::Store& store, std::string_view user,
                                           std::vector<proto::RequestDevice> devices,
                                           std::uint64_t sent_at,
                                           std::optional<proto::WipedArray<32>> invite) {
  return update_network_contact_requests(store, [&](NetworkContactRequests& r) {
    const std::string key(user);
    // An invite value left from an earlier send must go when this one has none, or
    // finish_contact_requests would return the old value.
    if (invite) {
      r.invite_values.insert_or_assign(key, *invite);
    } else {
      r.invite_values.erase(key);
    }
    proto::OutgoingContactRequest request;
    request.devices = std::move(devices);
    request.status = static_cast<std::uint8_t>(RequestStatus::Waiting);
    request.status_at = sent_at;
    r.outgoing.insert_or_assign(key, std::move(request));
    return r.incoming.contains(key);
  });
}

RequestJobResult<NoResult> record_failed_request(store::Store& store, std::string_view user,
                                                 std::uint64_t time) {
  return update_network_contact_requests(store, [&](NetworkContactRequests& r) {
    // The new entry replaces the old one whole, so the device secrets stored there are gone and
    // lookups by device find nothing until a new request is recorded.
    proto::OutgoingContactRequest request;
    request.status = static_cast<std::uint8_t>(RequestStatus::Failed);
    request.status_at = time;
    r.outgoing.insert_or_assign(std::string(user), std::move(request));
    return NoResult{};
  });
}

void install_request_views(ContactsState& state, RequestViews views) {
  {
    std::lock_guard lock(state.request_mutex);
    // A request being sent is held here only (its record is written once it is sealed), so a view
    // read from the store in the meantime, which lacks it or holds an earlier status of the same
    // address, leaves it Sending; a status the store recorded at or after its start replaces it.
    constexpr auto kSending = static_cast<std::uint8_t>(RequestStatus::Sending);
    for (const auto& [user, status] : state.requests) {
      if (status != kSending) continue;
      // A send started at 100 stays Sending over a stored status from 90, but gives way to one
      // from 100 or later. A missing start time counts as 0, so any stored status with a time
      // wins.
      const auto since = state.request_times.find(user);
      const std::uint64_t started = since == state.request_times.end() ? 0 : since->second;
      const auto stored_at = views.status_at_by_user.find(user);
      const bool stored = views.status_by_user.contains(user);
      if (stored && stored_at != views.status_at_by_user.end() && stored_at->second >= started) {
        continue;
      }
      views.status_by_user.insert_or_assign(user, kSending);
      views.status_at_by_user.insert_or_assign(user, started);
    }
    state.requests = std::move(views.status_by_user);
    state.request_times = std::move(views.status_at_by_user);
  }
  // Built before the lock is taken, which keeps the locked part short; if a tag occurs twice, the
  // later entry wins. The two mutexes are never held together here, so no lock order arises
  // between them.
  std::map<std::array<std::uint8_t, 32>, std::string> tags;
  for (auto& [tag, user] : views.open_answer_tags) tags.insert_or_assign(tag, std::move(user));
  std::lock_guard lock(state.answer_tag_mutex);
  state.answer_tags = std::move(tags);
}

}  // namespace vantrel::api
