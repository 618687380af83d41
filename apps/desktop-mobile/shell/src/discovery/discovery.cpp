#include "vantrel/shell/discovery/discovery.hpp"

#include "vantrel/ipc/errors.hpp"
#include "vantrel/mail/contacts/contact_book_ops.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/shell/contacts/contacts_commands.hpp"
#include "vantrel/shell/ipc/glue.hpp"

namespace vantrel::shell {

namespace {

std::expected<std::vector<ipc::OwnInviteView>, ipc::UiError> discovery_own_invites_body(
    const ContactsHandle& h) {
  auto service = h.service();
  if (!service) return std::unexpected(ipc::UiError::from_kind(service.error()));
  return own_invites_list(**service, proto::SystemClock().now_unix_secs());
}

}  // namespace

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
  registry.add("discovery_own_invites",
               glue_command(state<ContactsHandle>("h"), discovery_own_invites_body));
}

}  // namespace vantrel::shell
