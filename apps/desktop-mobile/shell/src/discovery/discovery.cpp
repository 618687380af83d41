#include "vantrel/shell/discovery/discovery.hpp"

#include <limits>

#include "vantrel/ipc/errors.hpp"
#include "vantrel/mail/contacts/contact_book_ops.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/contacts/contacts_commands.hpp"
#include "vantrel/shell/contacts/email_invite.hpp"
#include "vantrel/shell/discovery/nearby.hpp"
#include "vantrel/shell/ipc/glue.hpp"

namespace vantrel::shell {

namespace {

std::expected<std::vector<ipc::OwnInviteView>, ipc::UiError> discovery_own_invites_body(
    const ContactsHandle& h) {
  auto service = h.service();
  if (!service) return std::unexpected(ipc::UiError::from_kind(service.error()));
  return own_invites_list(**service, proto::SystemClock().now_unix_secs());
}

std::expected<ipc::ContactRelation, ipc::UiError> discovery_send_id_request_body(
    const ContactsHandle& h, const std::string& user_id, const std::string& note) {
  auto relation = send_request_by_id(h, user_id, note);
  if (!relation) return std::unexpected(ipc::UiError::from_kind(relation.error()));
  return *relation;
}

using NearbyResult = std::expected<ipc::NearbyView, ipc::UiError>;

NearbyResult nearby_fail(proto::ErrorKind kind) {
  return std::unexpected(ipc::UiError::from_kind(kind));
}

NearbyResult nearby_start_body(DiscoveryState& d, const ContactsHandle& h) {
  if (auto allowed = d.check_invite_links_setting(); !allowed) return nearby_fail(allowed.error());
  VANTREL_EVENT(rt::log::Level::Info, "vantrel::shell::discovery", "nearby_started");
  auto service = h.service();
  if (!service) return nearby_fail(service.error());
  return d.with_nearby(*service, [&](NearbyState& nearby) -> NearbyResult {
    auto view = nearby.start(h.now());
    if (!view) return nearby_fail(view.error());
    return std::move(*view);
  });
}

NearbyResult nearby_view_body(DiscoveryState& d, const ContactsHandle& h) {
  auto service = h.service();
  if (!service) return nearby_fail(service.error());
  return d.with_nearby(*service,
                       [&](NearbyState& nearby) -> NearbyResult { return nearby.view(h.now()); });
}

NearbyResult nearby_stop_body(DiscoveryState& d, const ContactsHandle& h) {
  auto service = h.service();
  if (!service) return nearby_fail(service.error());
  return d.with_nearby(*service, [](NearbyState& nearby) -> NearbyResult { return nearby.stop(); });
}

NearbyResult nearby_send_request_body(DiscoveryState& d, const ContactsHandle& h,
                                      const std::string& token, const std::string& note) {
  auto service = h.service();
  if (!service) return nearby_fail(service.error());
  return d.with_nearby(*service, [&](NearbyState& nearby) -> NearbyResult {
    auto view = nearby.send_request(token, note, h.now());
    if (!view) return nearby_fail(view.error());
    return std::move(*view);
  });
}

}  // namespace

api::KindResult<ipc::ContactRelation> send_request_by_id(const ContactsHandle& h,
                                                         const std::string& user_id,
                                                         const std::string& note) {
  auto service = h.service();
  if (!service) return std::unexpected(service.error());
  if (auto allowed = (**service).contact_method_allowed(proto::DiscoveryMethod::HandleLookup);
      !allowed) {
    return std::unexpected(allowed.error());
  }
  if (auto checked = invite_note_check(note); !checked) return std::unexpected(checked.error());
  auto address = proto::parse_user_address(user_id);
  if (!address) return std::unexpected(proto::ErrorKind::InvalidUserId);
  // A request by id has no expiry of its own.
  const auto relation =
      (**service).contact_relation(*address, std::numeric_limits<std::uint64_t>::max(), h.now());
  if (relation != ipc::ContactRelation::New) return relation;
  if (auto sent = (**service).contact_id_request(*address, note); !sent) {
    return std::unexpected(sent.error());
  }
  return ipc::ContactRelation::RequestSent;
}

std::vector<ipc::OwnInviteView> own_invites_list(const api::ContactsService& service,
                                                 std::uint64_t now) {
  std::vector<ipc::OwnInviteView> out;
  auto state = service.shared()->state.read_blocking();
  for (auto& listing : mail::list_invites(*state, now)) {
    out.push_back({std::move(listing.id), listing.expires_at});
  }
  return out;
}

void add_discovery_commands(CommandRegistry& registry) {
  registry.add("discovery_send_id_request",
               glue_command(state<ContactsHandle>("h"), arg<std::string>("userId"),
                            arg<std::string>("note"), discovery_send_id_request_body));
  registry.add("discovery_own_invites",
               glue_command(state<ContactsHandle>("h"), discovery_own_invites_body));
  registry.add("nearby_start", glue_command(state<DiscoveryState>("d"), state<ContactsHandle>("h"),
                                            nearby_start_body));
  registry.add("nearby_view", glue_command(state<DiscoveryState>("d"), state<ContactsHandle>("h"),
                                           nearby_view_body));
  registry.add("nearby_stop", glue_command(state<DiscoveryState>("d"), state<ContactsHandle>("h"),
                                           nearby_stop_body));
  registry.add(
      "nearby_send_request",
      glue_command(state<DiscoveryState>("d"), state<ContactsHandle>("h"),
                   arg<std::string>("token"), arg<std::string>("note"), nearby_send_request_body));
}

}  // namespace vantrel::shell
