/*
 * Ends a checkout or a billing portal visit and tells the interface how it went. CheckoutState
 * holds the one pending checkout and its generation, PortalState the kind of the portal visit;
 * both are guarded by a mutex and emptied by take, so a second ending finds nothing. A billing
 * return marks the checkout as returned and closes its window, whose Destroyed event then leads to
 * finish_checkout and the finished event. The generation keeps an old window from ending a newer
 * checkout. open_portal_link checks a portal address before it is opened.
 */
#include "vantrel/shell/checkout/billing_return.hpp"

#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/proto/text/url.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/links/links.hpp"

namespace vantrel::shell::checkout {

namespace {

constexpr std::string_view kBillingTarget = "vantrel::shell::checkout";

std::string finished_json(std::string_view kind, bool completed) {
  return "{\"kind\":" + ipc::to_json(std::string(kind)) +
         ",\"completed\":" + (completed ? "true" : "false") + "}";
}

// The next code point of UTF-8 text, or none for a malformed sequence.

bool refused_code_point(char32_t c) {
  if (c < 0x20 || c == 0x20 || c == '"' || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
      c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000)
    return true;
  return false;
}

}  // namespace

std::uint64_t CheckoutState::store(PendingCheckout checkout) {
  // Declared before the guard, so the replaced checkout is destroyed only after the mutex is
  // released.
  std::optional<PendingCheckout> old;
  std::lock_guard lk(m_);
  old = std::exchange(pending_, std::move(checkout));
  return ++generation_;
}

std::optional<PendingCheckout> CheckoutState::take(std::optional<std::uint64_t> generation) {
  std::lock_guard lk(m_);
  // With two checkouts stored as 1 and 2, take(1) gives nothing and leaves the second one pending;
  // without a number, whatever is pending is taken.
  if (generation && *generation != generation_) return std::nullopt;
  return std::exchange(pending_, std::nullopt);
}

bool CheckoutState::mark_returned() {
  std::lock_guard lk(m_);
  if (!pending_) return false;
  pending_->returned = true;
  return true;
}

bool CheckoutState::pending() const {
  std::lock_guard lk(m_);
  return pending_.has_value();
}

std::optional<std::pair<std::string, SecretText>> CheckoutState::page_inputs() const {
  std::lock_guard lk(m_);
  if (!pending_) return std::nullopt;
  return std::pair<std::string, SecretText>{pending_->publishable_key, pending_->client_secret};
}

void PortalState::store(std::string kind) {
  std::lock_guard lk(m_);
  kind_ = std::move(kind);
}

std::optional<std::string> PortalState::take() {
  std::lock_guard lk(m_);
  return std::exchange(kind_, std::nullopt);
}

std::optional<std::string> PortalState::kind() const {
  std::lock_guard lk(m_);
  return kind_;
}

void finish_checkout(BillingContext& ctx, bool completed, std::optional<std::uint64_t> generation) {
  auto taken = ctx.checkout.take(generation);
  if (!taken) return;
  // A window closed by hand gives false and false, so not completed; after a billing return the
  // flag set by mark_returned makes the same window event count as completed.
  const bool done = completed || taken->returned;
  VANTREL_EVENT(rt::log::Level::Info, kBillingTarget, "checkout_window_closed",
                rt::log::Field("completed", done));
  ctx.host.emit(std::string(kCheckoutFinishedEvent), finished_json(taken->kind, done),
                host::EventTarget::all());
}

void watch_checkout_window(BillingContext& ctx, host::Window& window, std::uint64_t generation) {
  window.on_event([&ctx, generation](host::WindowEventArgs& e) {
    if (e.event == host::WindowEvent::Destroyed) finish_checkout(ctx, false, generation);
  });
}

void finish_billing_return(BillingContext& ctx) {
  if (ctx.checkout.mark_returned()) {
    // Closing leads to the Destroyed event, which finishes the checkout; with no window no such
    // event would come, so it is finished here.
    if (host::Window* w = ctx.host.find(kCheckoutWindow))
      w->close();
    else
      finish_checkout(ctx, true);
    links::show_main_window(ctx.host);
    return;
  }
  if (auto kind = ctx.portal.take()) {
    VANTREL_EVENT(rt::log::Level::Info, kBillingTarget, "billing_portal_returned");
    ctx.host.emit(std::string(kCheckoutFinishedEvent), finished_json(*kind, true),
                  host::EventTarget::all());
    links::show_main_window(ctx.host);
    return;
  }
  if (host::Window* w = ctx.host.find(kCheckoutWindow))
    w->close();
  else
    finish_checkout(ctx, true);
  links::show_main_window(ctx.host);
}

std::expected<void, ipc::UiError> open_portal_link(host::Opener& opener, std::string_view link) {
  const auto unavailable =
      std::unexpected(ipc::UiError::from_kind(proto::ErrorKind::PortalUnavailable));
  for (std::size_t i = 0; i < link.size();) {
    const auto ch = proto::utf8_char_at(link.substr(i));
    // A malformed sequence has length 0, which would also keep this loop from advancing. The raw
    // text is checked because link itself, not the parsed address, is what gets opened.
    if (ch.len == 0 || refused_code_point(ch.code)) return unavailable;
    i += ch.len;
  }
  auto url = proto::Url::parse(link);
  if (!url) return unavailable;
  const bool https = url->scheme() == "https";
  const bool local_http = url->scheme() == "http" && url->hostname() == "127.0.0.1";
  if (!https && !local_http) return unavailable;
  if (!opener.open_url(link)) return unavailable;
  return {};
}

}  // namespace vantrel::shell::checkout
