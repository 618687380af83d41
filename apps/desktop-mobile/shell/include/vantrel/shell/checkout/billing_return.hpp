#pragma once
// The pending purchase and portal visit, and the billing return link that ends them: a pending
// checkout takes precedence over a portal visit, and each ends with one "checkout_finished"
// {kind, completed} to every window.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/shell/host/desktop_services.hpp"
#include "vantrel/shell/host/window_host.hpp"

namespace vantrel::shell::checkout {

inline constexpr std::string_view kCheckoutWindow = "checkout";
inline constexpr std::string_view kCheckoutFinishedEvent = "checkout_finished";

// A secret text held in memory that is wiped when it is given back (client secrets are longer
// than the inline buffer of a short string).
using SecretText = std::basic_string<char, std::char_traits<char>, crypto::ZeroingAllocator<char>>;

struct PendingCheckout {
  std::string kind;
  std::string publishable_key;
  SecretText client_secret;
  bool returned = false;
};

// The one pending checkout. Each stored checkout gets a new generation: the payment window's
// destruction ends the checkout only when it still is the one the window was opened for.
class CheckoutState {
 public:
  // Replaces any pending checkout (without an event); the new generation.
  std::uint64_t store(PendingCheckout checkout);
  // Takes the pending checkout out; with a generation, only when it is still that one.
  std::optional<PendingCheckout> take(std::optional<std::uint64_t> generation = std::nullopt);
  // Marks the pending checkout returned; false when none is pending.
  bool mark_returned();
  bool pending() const;
  // The key and the secret of the pending checkout, for its page.
  std::optional<std::pair<std::string, SecretText>> page_inputs() const;

 private:
  mutable std::mutex m_;
  std::optional<PendingCheckout> pending_;
  std::uint64_t generation_ = 0;
};

// The billing kind of the portal visit in progress.
class PortalState {
 public:
  void store(std::string kind);
  std::optional<std::string> take();
  std::optional<std::string> kind() const;

 private:
  mutable std::mutex m_;
  std::optional<std::string> kind_;
};

// What the billing return and the payment window reach. It outlives the payment window (whose
// handlers refer to it).
struct BillingContext {
  BillingContext(host::WindowHost& h, CheckoutState& c, PortalState& p)
      : host(h), checkout(c), portal(p) {}
  host::WindowHost& host;
  CheckoutState& checkout;
  PortalState& portal;
  // The browser for the test provider's page; none: that page cannot be opened.
  host::Opener* opener = nullptr;
  // The billing service's base address; unset: the installed deployment's, else
  // VANTREL_BILLING_URL, else the local default.
  std::optional<std::string> billing_base;
};

// Ends the pending checkout (of `generation` when given): logs "checkout_window_closed" and emits
// "checkout_finished" {kind, completed}, completed when `completed` or the return link was seen.
// Nothing happens when no checkout (or another one) is pending.
void finish_checkout(BillingContext& ctx, bool completed,
                     std::optional<std::uint64_t> generation = std::nullopt);

// Makes the payment window's destruction end the checkout of `generation` (and no later one).
void watch_checkout_window(BillingContext& ctx, host::Window& window, std::uint64_t generation);

// One arrival of the billing return link.
void finish_billing_return(BillingContext& ctx);

// Opens the billing portal's link in the browser: https links, and http links to 127.0.0.1 (the
// test billing service), holding no white space, '"' or control character; anything else, and a
// browser that does not start, answers portal_unavailable.
std::expected<void, ipc::UiError> open_portal_link(host::Opener& opener, std::string_view link);

}  // namespace vantrel::shell::checkout
