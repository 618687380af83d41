#pragma once
// The payment window: the provider's embedded checkout in a small window of its own, labelled
// "checkout", whose page the program serves from "vantrel-checkout://localhost/" and which
// reaches no command of the core; or, for the billing service's test provider, the service's
// test page in the browser. Its end (the return link or the window closed) reaches the pages as
// one "checkout_finished".

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/ipc/billing/plans.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/shell/checkout/billing_return.hpp"
#include "vantrel/shell/host/window_host.hpp"

namespace vantrel::shell::checkout {

inline constexpr std::string_view kCheckoutScheme = "vantrel-checkout";
inline constexpr std::string_view kCheckoutAddress = "vantrel-checkout://localhost/";
inline constexpr std::string_view kCheckoutTitle = "Quenvale";

// The billing service's checkout session as the payment window reads it. For the test provider
// `client_secret` carries the address of the service's test page.
struct CheckoutSession {
  std::string provider;  // "stripe" or "mock"
  std::string session_id;
  SecretText client_secret;
  std::string publishable_key;
};

// The billing service's session as the window reads it: its third text is the client secret
// (for the test provider the address of its test page), its fourth the publishable key.
CheckoutSession checkout_session_of(const proto::CheckoutSession& session);

// Opens the payment of `kind` ("plan", "family", "organization", "sponsored_seats",
// "sponsor_upgrade"). Called off the main thread (the checkout commands are asynchronous): the
// window work runs on the main loop while the caller waits. Errors: invalid_setting for an
// unknown provider, server_unreachable for an unusable key or secret or a browser that does not
// start, internal when the window cannot be made (the new checkout stays pending).
std::expected<ipc::CheckoutOpened, ipc::UiError> open_checkout_window(
    BillingContext& ctx, std::string_view kind, const CheckoutSession& session);

// The payment window's navigation rule: the program's own page (the scheme, or its http form on
// "vantrel-checkout.localhost") and any https page; nothing else.
bool checkout_url_allowed(std::string_view url);

// The payment window's navigation handler: the billing return link is refused and ends the
// payment (`finish_billing_return`, posted to the main loop); anything else asks
// `checkout_url_allowed`.
bool checkout_navigation(BillingContext& ctx, std::string_view url);

// The scheme's answer: 403 to any webview but "checkout"; the page for "/" and "/index.html"
// while a checkout is pending, "/page.js" always, 404 otherwise.
host::SchemeResponse serve_checkout_scheme(const CheckoutState& state,
                                           const host::SchemeRequest& request);
// Registers `serve_checkout_scheme` for "vantrel-checkout" with the window host.
bool register_checkout_scheme(host::WindowHost& host, const CheckoutState& state);

// The page with the key and the secret put in (both checked to letters, digits and '_').
std::string checkout_page(std::string_view publishable_key, std::string_view client_secret);
std::string_view checkout_page_script();
// A response with the content type and the fixed security headers, in their order.
host::SchemeResponse checkout_response(int status, std::string_view content_type, std::string body);
std::string_view checkout_content_policy();

}  // namespace vantrel::shell::checkout
