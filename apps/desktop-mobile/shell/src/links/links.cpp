/*
 * Turns link text from outside into a contact or invite, and into the route the page opens for it.
 * handle_link sends one link through open_link, which parses it, derives the route and keeps the
 * parsed link in PendingLink; success raises the main window and emits the route, failure emits an
 * error event. The pending_route command reads that same mutex-guarded PendingLink, so a page that
 * missed the event can still ask. Pasted text enters open_link through contacts_open_link and gets
 * its answer as the command's result, with no event.
 */
#include "vantrel/shell/links/links.hpp"

#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/proto/deployment/endpoint_resolution.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/shell/endpoints.hpp"

namespace vantrel::shell::links {

namespace {

constexpr std::string_view kLinkTarget = "vantrel::shell::links";
constexpr std::string_view kSchemeHead = "vantrel://";
constexpr std::string_view kContactHead = "vantrel://contact/";
constexpr std::string_view kAppScheme = "vantrel";

// Formatting the parsed address again and comparing it with the input accepts just the canonical
// spelling, so one address cannot arrive in several textual forms.
std::optional<ParsedLink> contact_of(std::string_view rest) {
  auto address = proto::parse_user_address(rest);
  if (!address || proto::fmt_user_address(*address) != rest) return std::nullopt;
  return ParsedLink{ContactLink{*address}};
}

std::optional<ParsedLink> invite_of(std::string_view text, std::uint64_t now) {
  auto invite = proto::parse_invite_link(text, kAppScheme, now);
  if (!invite) return std::nullopt;
  return ParsedLink{InviteLinkParts{std::move(*invite)}};
}

std::uint64_t now_of(const LinkContext& ctx) { return ctx.now ? ctx.now() : unix_now_secs(); }

}  // namespace

// An invite's route carries just the address and the expiry; whatever else the invite holds stays
// in PendingLink. Two alternatives are assumed: with a third one in ParsedLink, std::get would
// throw.
ipc::ContactRoute link_route(const ParsedLink& link) {
  if (const auto* c = std::get_if<ContactLink>(&link))
    return ipc::route::ContactAdd{proto::fmt_user_address(c->address)};
  const auto& inv = std::get<InviteLinkParts>(link).invite;
  return ipc::route::ContactInvite{proto::fmt_user_address(inv.address), inv.expires_at};
}

// A newer link replaces one not yet handled; there is no queue.
void PendingLink::store(ParsedLink link) {
  std::optional<ParsedLink> old;
  {
    std::lock_guard lk(m_);
    old = std::exchange(link_, std::move(link));
  }
  // `old` is dropped here, outside the lock; the invite key wipes itself.
}

// Reading does not consume the link, so the same route is given until store or clear changes it.
std::optional<ipc::ContactRoute> PendingLink::route() const {
  std::lock_guard lk(m_);
  if (!link_) return std::nullopt;
  return link_route(*link_);
}

std::optional<ParsedLink> PendingLink::get() const {
  std::lock_guard lk(m_);
  return link_;
}

void PendingLink::clear() {
  // Declared before the lock guard and so destroyed after the mutex is released; with the two
  // lines swapped, the link's destructor would run under the lock.
  std::optional<ParsedLink> old;
  std::lock_guard lk(m_);
  old = std::exchange(link_, std::nullopt);
}

bool is_billing_return(std::string_view text) {
  if (!text.starts_with(kBillingReturnLink)) return false;
  const auto rest = text.substr(kBillingReturnLink.size());
  // The prefix has to end where a link part ends: followed by nothing, "?a=b" or "/x" it matches,
  // followed by a letter it is some other link.
  return rest.empty() || rest.front() == '?' || rest.front() == '/';
}

std::expected<ParsedLink, proto::ErrorKind> parse_link(
    std::string_view text, std::uint64_t now_secs, std::optional<std::string_view> invite_base) {
  const auto invalid = std::unexpected(proto::ErrorKind::InvalidLink);
  if (text.size() > kLinkMaxLen) return invalid;
  // An empty base is skipped because any text starts with it, which would leave the web path as
  // the whole test. Once base and path match, the text is judged as an invite alone and does not
  // fall through to the scheme forms.
  if (invite_base && !invite_base->empty() && text.starts_with(*invite_base) &&
      text.substr(invite_base->size()).starts_with(proto::kInviteWebPath)) {
    if (auto l = invite_of(text, now_secs)) return std::move(*l);
    return invalid;
  }
  if (!text.starts_with(kSchemeHead)) return invalid;
  const auto slash = text.find('/', kSchemeHead.size());
  if (slash == std::string_view::npos) return invalid;
  const auto host = text.substr(kSchemeHead.size(), slash - kSchemeHead.size());
  if (host == "contact") {
    if (auto l = contact_of(text.substr(kContactHead.size()))) return std::move(*l);
    return invalid;
  }
  if (host == "invite") {
    // The invite parser takes the whole link together with the scheme, whereas contact_of gets
    // just the part behind the host.
    if (auto l = invite_of(text, now_secs)) return std::move(*l);
    return invalid;
  }
  return invalid;
}

std::expected<ParsedLink, proto::ErrorKind> parse_link(std::string_view text,
                                                       std::uint64_t now_secs) {
  // Held in a local because the optional passed on is a view into this string.
  const auto base = config::invite_link_base();
  return parse_link(text, now_secs, base ? std::optional<std::string_view>(*base) : std::nullopt);
}

namespace {

// `text` parsed as `parse_link` does and kept as the one pending link; answers the link's route
// (the only error is invalid_link, and nothing is kept then). A launch's links and a link the
// person pasted into the program (`contacts_open_link`) both go this way.
std::expected<ipc::ContactRoute, proto::ErrorKind> open_link(
    PendingLink& pending, std::string_view text, std::uint64_t now_secs,
    std::optional<std::string_view> invite_base) {
  auto parsed = parse_link(text, now_secs, invite_base);
  if (!parsed) return std::unexpected(parsed.error());
  // Derived before the move below, which leaves the parsed link unusable.
  auto route = link_route(*parsed);
  pending.store(std::move(*parsed));
  return route;
}

}  // namespace

void show_main_window(host::WindowHost& host) {
  host::Window* main = host.find("main");
  if (main == nullptr) return;
  main->unminimize();
  main->show();
  main->focus();
}

void handle_link(LinkContext& ctx, std::string_view text) {
  // Tested before parsing, so a return from checkout neither touches the pending link nor raises
  // an error event.
  if (is_billing_return(text)) {
    VANTREL_EVENT(rt::log::Level::Info, kLinkTarget, "checkout_return_link");
    if (ctx.finish_billing_return) ctx.finish_billing_return();
    return;
  }
  const std::optional<std::string> base =
      ctx.invite_base ? *ctx.invite_base : config::invite_link_base();
  auto route = open_link(ctx.pending, text, now_of(ctx),
                         base ? std::optional<std::string_view>(*base) : std::nullopt);
  // A refused link leaves an earlier pending link in place and does not raise the window.
  if (!route) {
    VANTREL_EVENT(rt::log::Level::Info, kLinkTarget, "deep_link_rejected",
                  rt::log::code(route.error()));
    ctx.host.emit(std::string(kLinkErrorEvent),
                  ipc::to_json(ipc::UiError::from_kind(route.error())), host::EventTarget::all());
    return;
  }
  VANTREL_EVENT(rt::log::Level::Info, kLinkTarget, "deep_link_opened");
  show_main_window(ctx.host);
  ctx.host.emit(std::string(kNavigateEvent), ipc::to_json(*route), host::EventTarget::all());
}

void on_deep_link_urls(LinkContext& ctx, std::string_view payload_json) {
  auto urls = ipc::from_json_text<std::vector<std::string>>(payload_json);
  if (!urls) return;
  // Links are handled in order. If two are valid, both routes are emitted and the second one stays
  // pending.
  for (const auto& u : *urls) handle_link(ctx, u);
}

void emit_deep_link_urls(LinkContext& ctx, const std::vector<std::string>& urls) {
  if (urls.empty()) return;
  // Goes through JSON so that these links take the same path as a payload that arrives as text.
  on_deep_link_urls(ctx, ipc::to_json(urls));
}

void on_second_instance(LinkContext& ctx, const std::vector<std::string>& arguments,
                        const std::string& /*working_directory*/) {
  if (ctx.deep_links != nullptr) emit_deep_link_urls(ctx, ctx.deep_links->links_in(arguments));
  // Runs whether or not the arguments held a link, so starting the program again brings up the
  // running window.
  show_main_window(ctx.host);
}

std::optional<ipc::ContactRoute> pending_route_body(const PendingLink& pending) {
  return pending.route();
}

void add_links_commands(CommandRegistry& registry) {
  registry.add("pending_route",
               glue_command(state<PendingLink>("pending"),
                            [](const PendingLink& p) { return pending_route_body(p); }));
  // A pasted invite, personal code or contact link, trimmed, opened as a launch's link is (with the
  // installed deployment's invite base): its route, or invalid_link.
  registry.add("contacts_open_link",
               glue_command(state<PendingLink>("pending"), arg<std::string>("text"),
                            [](PendingLink& p, const std::string& text)
                                -> std::expected<ipc::ContactRoute, ipc::CommandError> {
                              const auto base = config::invite_link_base();
                              auto route = open_link(
                                  p, proto::trim_white_space(text), unix_now_secs(),
                                  base ? std::optional<std::string_view>(*base) : std::nullopt);
                              // Logs the outcome alone, not the pasted text.
                              VANTREL_EVENT(rt::log::Level::Info, kLinkTarget,
                                            route ? "pasted_link_opened" : "pasted_link_rejected");
                              if (!route)
                                return std::unexpected(ipc::CommandError::from_kind(route.error()));
                              return std::move(*route);
                            }));
}

std::expected<void, host::OpenError> open_url(host::Opener& opener, std::string_view url) {
  return opener.open_url(url);
}

std::expected<void, host::OpenError> open_with_explorer(host::Opener& opener,
                                                        std::string_view path) {
  return opener.open_path(path);
}

}  // namespace vantrel::shell::links
