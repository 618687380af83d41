#pragma once
// The program's links: "vantrel://contact/<address>", "vantrel://invite/<address>#<token>", web
// invite links under the deployment's invite base, and the payment return
// "vantrel://billing/return". A launch's links (the first start's or a later one's, handed over
// by the single instance) end in `handle_link`, which finishes a payment return or keeps the
// parsed link as the one pending link, shows the main window and tells the interface where to
// go. Also the small window and system operations many commands use.

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantrel/ipc/contacts/contacts.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/identity/invite_link.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/shell/host/desktop_services.hpp"
#include "vantrel/shell/host/window_host.hpp"

namespace vantrel::shell {

class CommandRegistry;

namespace links {

inline constexpr std::size_t kLinkMaxLen = 512;
inline constexpr std::string_view kBillingReturnLink = "vantrel://billing/return";

// Events to the interface and the single instance's inner event.
inline constexpr std::string_view kNavigateEvent = "navigate";
inline constexpr std::string_view kLinkErrorEvent = "link_error";
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

struct ContactLink {
  proto::UserAddress address;
};
// The invite's key is wiped when the link is dropped.
struct InviteLinkParts {
  proto::InviteLink invite;
};
using ParsedLink = std::variant<ContactLink, InviteLinkParts>;

// The route the interface is sent to for a link ({"screen":"contact_add","user_id":...} or
// {"screen":"contact_invite","user_id":...,"expires_at":...}).
ipc::ContactRoute link_route(const ParsedLink& link);

// The one pending link: a new link replaces (and wipes) the previous one.
class PendingLink {
 public:
  void store(ParsedLink link);
  std::optional<ipc::ContactRoute> route() const;
  // The held link's copy, or none.
  std::optional<ParsedLink> get() const;
  // Drops the held link (closing the invite screen).
  void clear();

 private:
  mutable std::mutex m_;
  std::optional<ParsedLink> link_;
};

// `text` as a contact or invite link at `now_secs`; the only error is invalid_link. `invite_base`
// is the installed deployment's invite link base, when it has one.
std::expected<ParsedLink, proto::ErrorKind> parse_link(std::string_view text,
                                                       std::uint64_t now_secs,
                                                       std::optional<std::string_view> invite_base);
// The same with the installed deployment's base.
std::expected<ParsedLink, proto::ErrorKind> parse_link(std::string_view text,
                                                       std::uint64_t now_secs);

// Whether `text` is the payment return: "vantrel://billing/return" alone or followed by '?' or
// '/'.
bool is_billing_return(std::string_view text);

// What the link handling reaches: the window host, the pending link, the launch's link filter,
// and the payment return's finish (the checkout's; nothing happens when unset).
struct LinkContext {
  host::WindowHost& host;
  PendingLink& pending;
  const host::DeepLinks* deep_links = nullptr;
  std::function<void()> finish_billing_return;
  // The deployment's invite base; unset: the installed deployment's.
  std::optional<std::optional<std::string>> invite_base;
  // The clock in whole seconds since 1970; unset: the system clock.
  std::function<std::uint64_t()> now;
};

// Handles one link (see the file comment); no result.
void handle_link(LinkContext& ctx, std::string_view text);
// The single instance's callback: the launch's links go out as the "deep-link://new-url" event
// (which reaches `on_deep_link_urls`), then the main window is shown.
void on_second_instance(LinkContext& ctx, const std::vector<std::string>& arguments,
                        const std::string& working_directory);
// The listener of "deep-link://new-url": a JSON list of URLs, each handed to `handle_link` in
// order; any other payload is ignored.
void on_deep_link_urls(LinkContext& ctx, std::string_view payload_json);
// Delivers the "deep-link://new-url" event of the shell itself (the single instance's links, the
// first start's links) to `on_deep_link_urls`.
void emit_deep_link_urls(LinkContext& ctx, const std::vector<std::string>& urls);

std::optional<ipc::ContactRoute> pending_route_body(const PendingLink& pending);
// The pending_route command (needs the PendingLink state).
void add_links_commands(CommandRegistry& registry);

// Restores, shows and focuses window "main" when it exists.
void show_main_window(host::WindowHost& host);

// The opener's operations as commands use them: the refusal or the start error's text.
std::expected<void, host::OpenError> open_url(host::Opener& opener, std::string_view url);
std::expected<void, host::OpenError> open_with_explorer(host::Opener& opener,
                                                        std::string_view path);

}  // namespace links
}  // namespace vantrel::shell
