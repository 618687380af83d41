/*
 * Opens the payment page for a checkout session: an embedded Stripe page in a window of its own,
 * or a test page handed to the opener for the mock provider. open_checkout_window stores the
 * checkout in ctx.checkout and has the main thread make the window, which then loads its page
 * through the registered scheme. serve_checkout_scheme builds that page from the stored checkout,
 * so the store has to come before the window. checkout_navigation decides on the addresses the
 * window goes to and turns a billing return into the end of the checkout.
 */
#include "vantrel/shell/checkout/checkout_window.hpp"

#include <future>
#include <memory>

#include "vantrel/proto/deployment/endpoint_resolution.hpp"
#include "vantrel/proto/text/hex_digit.hpp"
#include "vantrel/proto/text/url.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/links/links.hpp"

namespace vantrel::shell::checkout {

namespace {

constexpr std::string_view kWindowTarget = "vantrel::shell::checkout";
constexpr std::string_view kPageHost = "vantrel-checkout.localhost";
constexpr std::string_view kMockPath = "/mock/checkout/";
constexpr std::size_t kMockDigits = 32;
constexpr std::size_t kMaxCheckoutText = 512;

// Starts from nothing allowed, so a new kind of source on the page needs its own entry here.
// script-src has no 'unsafe-inline', which is why the page's script is served as /page.js and not
// written into the page; the style block is inline and needs the entry in style-src.
constexpr std::string_view kPolicy =
    "default-src 'none'; "
    "script-src 'self' https://js.stripe.com https://*.js.stripe.com; "
    "frame-src https://js.stripe.com https://*.js.stripe.com https://hooks.stripe.com "
    "https://checkout.stripe.com; "
    "connect-src https://api.stripe.com https://checkout.stripe.com "
    "https://merchant-ui-api.stripe.com https://errors.stripe.com https://r.stripe.com; "
    "img-src https://*.stripe.com data:; "
    "style-src 'self' 'unsafe-inline'; "
    "font-src https://js.stripe.com; "
    "base-uri 'none'; "
    "form-action 'none'; "
    "frame-ancestors 'none'; "
    "object-src 'none'";

// The two marks stand inside quoted attributes and are filled in without escaping, so their values
// must hold no quotes; open_checkout_window has checkout_text_ok test both before the checkout is
// stored.
constexpr std::string_view kPageTemplate = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>Quenvale</title>
<style>
html, body { margin: 0; padding: 0; background: #ffffff; }
#checkout { min-height: 100vh; }
.loading {
  position: absolute; top: 40vh; left: 50%; width: 32px; height: 32px;
  margin-left: -16px; margin-top: -16px; box-sizing: border-box;
  border: 3px solid #d0d5dd; border-top-color: #635bff; border-radius: 50%;
  animation: turn 1s linear infinite;
}
@keyframes turn { to { transform: rotate(360deg); } }
@media (prefers-reduced-motion: reduce) { .loading { animation: none; } }
</style>
<script src="https://js.stripe.com/v3/"></script>
<script src="/page.js" defer></script>
</head>
<body>
<div id="checkout" data-pk="{{PK}}" data-secret="{{SECRET}}"><div class="loading" aria-hidden="true"></div></div>
</body>
</html>
)";

// Deferred, so it runs after the Stripe script that precedes it in the page; if that one did not
// load, it returns and the loading ring stays. The secret is taken off the element once read, so
// it does not stay in the document.
constexpr std::string_view kPageScript = R"((function () {
  "use strict";
  var element = document.getElementById("checkout");
  if (!element || typeof window.Stripe !== "function") return;
  var key = element.getAttribute("data-pk");
  var secret = element.getAttribute("data-secret");
  element.removeAttribute("data-secret");
  try {
    var stripe = window.Stripe(key);
    stripe.initEmbeddedCheckout({
      fetchClientSecret: function () { return Promise.resolve(secret); }
    }).then(function (checkout) {
      element.replaceChildren();
      checkout.mount(element);
    }, function () {});
  } catch (e) {
    // The window stays empty; closing it lets the interface check the payment.
  }
})();
)";

// Only ASCII letters, digits and the underscore count: "pk_1" passes, while "a-b", an empty text
// or one of 513 characters is refused.
bool checkout_text_ok(std::string_view text) {
  if (text.empty() || text.size() > kMaxCheckoutText) return false;
  for (const char c : text) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The 32 digits of a test page address "http(s)://<host>/mock/checkout/<32 hex digits>".
std::optional<std::string_view> mock_digits(std::string_view address) {
  std::string_view rest;
  if (address.starts_with("https://"))
    rest = address.substr(8);
  else if (address.starts_with("http://"))
    rest = address.substr(7);
  else
    return std::nullopt;
  // With a host of 14 characters slash is 14, and after the 15 characters of kMockPath exactly 32
  // must be left, so a trailing slash or a query is refused. A slash at 0 means an empty host.
  const auto slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
  const std::string_view path = rest.substr(slash);
  if (!path.starts_with(kMockPath)) return std::nullopt;
  const std::string_view digits = path.substr(kMockPath.size());
  if (digits.size() != kMockDigits) return std::nullopt;
  for (const char c : digits)
    if (!proto::is_hex_digit(c)) return std::nullopt;
  // The view points into address, so it holds only as long as the caller's text does.
  return digits;
}

// The billing base the test page is opened under: https, or http whose host is exactly
// 127.0.0.1 (a text prefix would let "http://127.0.0.1.evil.example" through).
bool mock_base_ok(std::string_view base) {
  auto url = proto::Url::parse(base);
  if (!url) return false;
  if (url->scheme() == "https") return !url->hostname().empty();
  return url->scheme() == "http" && url->hostname() == "127.0.0.1";
}

// Trailing slashes are cut off because kMockPath begins with one; a base ending in two slashes
// would otherwise give three in a row.
std::string billing_base_of(const BillingContext& ctx) {
  std::string base = ctx.billing_base
                         ? *ctx.billing_base
                         : config::resolve_service_url(config::ServiceKind::Billing,
                                                       config::kBillingDefault.variable,
                                                       config::kBillingDefault.local_default);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::expected<ipc::CheckoutOpened, ipc::UiError> open_test_page(BillingContext& ctx,
                                                                const CheckoutSession& session) {
  // Both flags start as false, which is the answer when the base or the address does not fit: a
  // success that says nothing was opened.
  ipc::CheckoutOpened opened{session.provider, session.session_id, false, false};
  const std::string base = billing_base_of(ctx);
  if (!mock_base_ok(base)) return opened;
  const auto digits =
      mock_digits(std::string_view(session.client_secret.data(), session.client_secret.size()));
  if (!digits) return opened;
  // Only the digits come from the session. Scheme and host come from the billing base, so the
  // address in the session does not choose where the opener is sent.
  const std::string page = base + std::string(kMockPath) + std::string(*digits);
  if (!ctx.opener || !links::open_url(*ctx.opener, page))
    return std::unexpected(ipc::UiError::from_kind(proto::ErrorKind::ServerUnreachable));
  VANTREL_EVENT(rt::log::Level::Info, kWindowTarget, "checkout_test_page_opened");
  opened.test_page = true;
  return opened;
}

WindowSettings checkout_window_settings() {
  WindowSettings s;
  // The label ties the parts together: make_checkout_window finds the old window by it, and
  // serve_checkout_scheme answers other webviews with 403.
  s.label = std::string(kCheckoutWindow);
  s.title = std::string(kCheckoutTitle);
  s.width = 520;
  s.height = 760;
  s.min_width = 400;
  s.min_height = 500;
  s.center = true;
  s.start_page = {StartPageKind::External, std::string(kCheckoutAddress)};
  return s;
}

// On the main thread: the old window goes without a close request, the new one is made and
// watched. False when it cannot be made.
bool make_checkout_window(BillingContext& ctx, std::uint64_t generation) {
  if (host::Window* old = ctx.host.find(kCheckoutWindow)) old->destroy();
  host::WindowOptions options;
  options.url = std::string(kCheckoutAddress);
  // ctx is held by reference here and in the window's event handler, so it has to outlive the
  // window.
  options.navigation = [&ctx](std::string_view url) { return checkout_navigation(ctx, url); };
  host::Window* w = ctx.host.create_window_at(checkout_window_settings(), std::move(options));
  if (!w) return false;
  watch_checkout_window(ctx, *w, generation);
  return true;
}

}  // namespace

// The text of session.url becomes the SecretText; with the mock provider, open_test_page reads it
// as the address of the test page.
CheckoutSession checkout_session_of(const proto::CheckoutSession& session) {
  const std::string_view secret = session.url.view();
  return CheckoutSession{session.provider.str(), session.session_id.str(),
                         SecretText(secret.begin(), secret.end()), session.client_secret.str()};
}

bool checkout_url_allowed(std::string_view url) {
  auto parsed = proto::Url::parse(url);
  if (!parsed) return false;
  // Plain http passes for kPageHost alone, while https and the page's own scheme pass with any
  // host. A text that does not parse, or another scheme, is refused.
  if (parsed->scheme() == "http") return parsed->hostname() == kPageHost;
  return parsed->scheme() == kCheckoutScheme || parsed->scheme() == "https";
}

bool checkout_navigation(BillingContext& ctx, std::string_view url) {
  if (links::is_billing_return(url)) {
    // The window is closed on the main loop, after this navigation's decision.
    ctx.host.post_to_main([&ctx] { finish_billing_return(ctx); });
    return false;
  }
  return checkout_url_allowed(url);
}

std::expected<ipc::CheckoutOpened, ipc::UiError> open_checkout_window(
    BillingContext& ctx, std::string_view kind, const CheckoutSession& session) {
  if (session.provider == "mock") return open_test_page(ctx, session);
  if (session.provider != "stripe")
    return std::unexpected(ipc::UiError::from_kind(proto::ErrorKind::InvalidSetting));
  const std::string_view secret(session.client_secret.data(), session.client_secret.size());
  if (!checkout_text_ok(session.publishable_key) || !checkout_text_ok(secret))
    return std::unexpected(ipc::UiError::from_kind(proto::ErrorKind::ServerUnreachable));

  // The new checkout is stored before the old window goes, so the old window's end finds a
  // newer checkout and ends nothing.
  const std::uint64_t generation = ctx.checkout.store(
      {std::string(kind), session.publishable_key, session.client_secret, false});
  auto made = std::make_shared<std::promise<bool>>();
  auto answer = made->get_future();
  // The window is made on the main thread, and this call blocks in answer.get() until that work
  // has run, so it must not be made from the main thread itself.
  ctx.host.post_to_main(
      [&ctx, generation, made] { made->set_value(make_checkout_window(ctx, generation)); });
  bool ok = false;
  try {
    ok = answer.get();
  } catch (const std::future_error&) {
    ok = false;  // the host stopped before the work ran
  }
  if (!ok) return std::unexpected(ipc::UiError::from_kind(proto::ErrorKind::Internal));
  VANTREL_EVENT(rt::log::Level::Info, kWindowTarget, "checkout_window_opened");
  return ipc::CheckoutOpened{session.provider, session.session_id, true, false};
}

std::string_view checkout_content_policy() { return kPolicy; }
std::string_view checkout_page_script() { return kPageScript; }

host::SchemeResponse checkout_response(int status, std::string_view content_type,
                                       std::string body) {
  host::SchemeResponse r;
  r.status = status;
  // Sent with the error answers too. no-store keeps the page, which holds the client secret, out
  // of caches, and nosniff holds the browser to the given content type.
  r.headers = {{"Content-Type", std::string(content_type)},
               {"Content-Security-Policy", std::string(kPolicy)},
               {"Cache-Control", "no-store"},
               {"Referrer-Policy", "no-referrer"},
               {"X-Content-Type-Options", "nosniff"}};
  r.body = std::move(body);
  return r;
}

std::string checkout_page(std::string_view publishable_key, std::string_view client_secret) {
  auto replace_all = [](std::string& text, std::string_view mark, std::string_view with) {
    // The search goes on behind the inserted text, so a value that held the mark itself could not
    // make the loop run without end.
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + with.size()))
      text.replace(at, mark.size(), with);
  };
  std::string page(kPageTemplate);
  replace_all(page, "{{PK}}", publishable_key);
  replace_all(page, "{{SECRET}}", client_secret);
  return page;
}

host::SchemeResponse serve_checkout_scheme(const CheckoutState& state,
                                           const host::SchemeRequest& request) {
  if (request.webview != kCheckoutWindow) return checkout_response(403, "text/plain", {});
  std::string_view path = request.path;
  // "/page.js?x=1" is served as "/page.js", and a path that is only a query becomes "/" below.
  if (const auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  if (path.empty()) path = "/";
  if (path == "/" || path == "/index.html") {
    // Reading the inputs leaves the checkout pending, so a reload gets the page again; once the
    // checkout has been taken, 404 is answered.
    auto inputs = state.page_inputs();
    if (!inputs) return checkout_response(404, "text/plain", {});
    const std::string_view secret(inputs->second.data(), inputs->second.size());
    return checkout_response(200, "text/html; charset=utf-8", checkout_page(inputs->first, secret));
  }
  if (path == "/page.js")
    return checkout_response(200, "text/javascript; charset=utf-8", std::string(kPageScript));
  return checkout_response(404, "text/plain", {});
}

bool register_checkout_scheme(host::WindowHost& host, const CheckoutState& state) {
  // state is captured by reference and must live as long as the host can send requests.
  return host.register_scheme(
      std::string(kCheckoutScheme),
      [&state](const host::SchemeRequest& request, host::SchemeResponder respond) {
        respond(serve_checkout_scheme(state, request));
      });
}

}  // namespace vantrel::shell::checkout
