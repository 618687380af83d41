/*
 * Keeps the records around contact requests: status names, row encoding, the list of request ids
 * already seen, and the answer tags of open requests. The seen list is held within an age and a
 * count limit each time an id is remembered.
 */
#include "vantrel/proto/identity/network_contact_requests.hpp"

#include <algorithm>

namespace vantrel::proto {

std::string_view request_status_text(RequestStatus s) noexcept {
  switch (s) {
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
  return "failed";
}

std::expected<Bytes, ProtoError> encode_network_contact_requests(
    const NetworkContactRequests& record) {
  return encode_versioned_secret(record);
}

std::expected<NetworkContactRequests, ProtoError> decode_network_contact_requests(ByteView row) {
  return decode_versioned<NetworkContactRequests>(row);
}

void remember_request_id(std::vector<SeenRequest>& seen, const Id16& id, std::uint64_t at,
                         std::uint64_t now) {
  // A repeated id keeps its first time; it does not become younger.
  const bool known =
      std::ranges::any_of(seen, [&](const SeenRequest& s) { return s.request_id == id; });
  if (!known) seen.push_back({id, at});
  // Unsigned subtraction would wrap when now is below the age limit, so the cut becomes 0 and
  // nothing is dropped for age.
  const std::uint64_t cut = now < kSeenRequestsMaxAge ? 0 : now - kSeenRequestsMaxAge;
  std::erase_if(seen, [cut](const SeenRequest& s) { return s.at < cut; });
  // Oldest first, so that the erase at the front removes the oldest entries when there are too
  // many.
  std::ranges::stable_sort(seen, {}, &SeenRequest::at);
  if (seen.size() > kSeenRequestsMax) {
    seen.erase(seen.begin(),
               seen.begin() + static_cast<std::ptrdiff_t>(seen.size() - kSeenRequestsMax));
  }
}

std::vector<std::pair<std::array<std::uint8_t, 32>, std::string>> build_open_answer_tags(
    const std::map<std::string, OutgoingContactRequest>& outgoing) {
  std::vector<std::pair<std::array<std::uint8_t, 32>, std::string>> out;
  for (const auto& [user, request] : outgoing) {
    if (!request_is_open(request.request_status())) continue;
    // A user with three devices appears three times, once per tag.
    for (const auto& d : request.devices) out.emplace_back(d.answer_tag, user);
  }
  return out;
}

}  // namespace vantrel::proto
