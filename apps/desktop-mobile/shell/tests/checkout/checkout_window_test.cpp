/*
 * Tests the payment window from opening to ending: the custom scheme that serves its page, the
 * navigation rule, the checks on provider, key and secret, and the events at the end. CheckoutHost
 * stands in for the window system and keeps the scheme handlers and the newest navigation rule, so
 * tests call them directly as a webview would. The fixture's open goes through
 * open_checkout_window with a Stripe session, while mock sessions go to the fake opener instead of
 * a window. Scheme requests need register_checkout_scheme to have run on the host first.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "../support/fake_window_host.hpp"
#include "vantrel/shell/access/access_table.hpp"
#include "vantrel/shell/checkout/checkout_window.hpp"
#include "vantrel/shell/host/fake_desktop_services.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::shell;
namespace st = vantrel::shell::testing;

// A window host that makes policed windows and serves schemes, records what it emits and runs
// posted work at once (as the main loop would, later).
class CheckoutHost final : public host::WindowHost {
 public:
  host::Window* create_window(const WindowSettings& s) override {
    if (find(s.label) != nullptr) return nullptr;
    windows_.push_back(std::make_unique<st::FakeWindow>(s));
    return windows_.back().get();
  }
  host::Window* create_window_at(const WindowSettings& s, host::WindowOptions o) override {
    // A window without a navigation rule is refused, so the code under test cannot open one
    // unpoliced. The flag lets a test make creation fail.
    if (refuse_windows || !o.navigation) return nullptr;
    host::Window* w = create_window(s);
    if (!w) return nullptr;
    // Recorded only after creation succeeded, so the size of made counts real windows and not
    // attempts.
    made.push_back({s, o.url});
    // Only the newest window's rule is kept; a later window overwrites it.
    navigation = std::move(o.navigation);
    return w;
  }
  bool register_scheme(const std::string& scheme, host::SchemeHandler h) override {
    // A second registration fails and leaves the first handler in place.
    if (schemes.count(scheme)) return false;
    schemes[scheme] = std::move(h);
    return true;
  }
  host::Window* find(std::string_view label) override {
    for (auto& w : windows_)
      if (w->label() == label && !w->destroyed()) return w.get();
    return nullptr;
  }
  // Every window of `label` made so far, the destroyed ones first.
  std::vector<st::FakeWindow*> all(std::string_view label) {
    std::vector<st::FakeWindow*> out;
    // Windows are only ever appended, so the result is in creation order and its last element is
    // the newest.
    for (auto& w : windows_)
      if (w->label() == label) out.push_back(w.get());
    return out;
  }
  void emit(std::string event, std::string json, host::EventTarget) override {
    emitted.push_back(event + " " + json);
  }
  void post_to_main(std::move_only_function<void()> fn) override { fn(); }
  void set_spell_checking(bool, std::vector<std::string>) override {}

  struct Made {
    WindowSettings settings;
    std::string url;
  };
  std::vector<Made> made;
  host::NavigationRule navigation;
  std::map<std::string, host::SchemeHandler> schemes;
  std::vector<std::string> emitted;
  bool refuse_windows = false;

 private:
  std::vector<std::unique_ptr<st::FakeWindow>> windows_;
};

// Takes the key before the secret, but the session wants the secret third and the key last;
// swapping them would still compile at the call site, as both are strings.
checkout::CheckoutSession stripe_session(std::string key, std::string secret) {
  return {"stripe", "cs_1", checkout::SecretText(secret.begin(), secret.end()), std::move(key)};
}

// For this provider the secret field carries the address of the payment page, and the key stays
// empty.
checkout::CheckoutSession mock_session(std::string address) {
  return {"mock", "mock_1", checkout::SecretText(address.begin(), address.end()), ""};
}

// Exactly 32 hexadecimal digits in both letter cases. Tests cut or extend it to get lengths of 31
// and 33.
const std::string kDigits = "0123456789abcdefABCDEF0123456789";

class CheckoutWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    WindowSettings s;
    s.label = "main";
    host_.create_window(s);
    // The opener and the base address are not part of the context's initialiser, so they are set
    // here; single tests override them.
    ctx_.opener = &opener_;
    ctx_.billing_base = "http://127.0.0.1:8084/";
  }
  std::expected<ipc::CheckoutOpened, ipc::UiError> open(std::string kind, std::string key = "pk_1",
                                                        std::string secret = "cs_1_secret_x") {
    return checkout::open_checkout_window(ctx_, kind, stripe_session(key, secret));
  }
  bool shown(std::string_view label) {
    // Judges the newest window of the label, destroyed or not, and answers false when there was
    // none.
    const auto w = host_.all(label);
    if (w.empty()) return false;
    const auto calls = w.back()->calls();
    return std::find(calls.begin(), calls.end(), "show") != calls.end();
  }
  // Calls the registered handler as the webview of that label. The handler must answer before it
  // returns, because the callback writes to a local by reference; at throws if the scheme was
  // never registered.
  host::SchemeResponse request(std::string webview, std::string path) {
    host::SchemeResponse out;
    host_.schemes.at("vantrel-checkout")({webview, "vantrel-checkout://localhost" + path, path},
                                         [&out](host::SchemeResponse r) { out = std::move(r); });
    return out;
  }

  CheckoutHost host_;
  st::FakeOpener opener_;
  checkout::CheckoutState checkout_;
  checkout::PortalState portal_;
  checkout::BillingContext ctx_{host_, checkout_, portal_};
};

// Keeps order and repeats, so comparing with a fixed list catches a missing, extra or moved
// header.
std::vector<std::string> header_names(const host::SchemeResponse& r) {
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.name);
  return names;
}

TEST_F(CheckoutWindow, TheSchemeAnswersOnlyTheCheckoutWebview) {
  ASSERT_TRUE(checkout::register_checkout_scheme(host_, checkout_));
  EXPECT_FALSE(checkout::register_checkout_scheme(host_, checkout_));
  // Nothing pending yet: the page is not there, its script is.
  EXPECT_EQ(request("checkout", "/").status, 404);
  EXPECT_EQ(request("checkout", "/page.js").status, 200);
  // The page rows below expect 200 only because this checkout is now pending; before it, the same
  // path gave 404.
  ASSERT_TRUE(open("plan", "pk_test_K3y", "cs_test_S3cret"));

  struct Case {
    std::string webview, path;
    int status;
    std::string type;
  };
  // Another webview gets 403 even for a path that exists. For the checkout webview an empty path
  // counts as the root and the query is ignored, so /index.html?x=1 is served, but /index.htm must
  // not match by its beginning.
  const Case cases[] = {
      {"main", "/", 403, "text/plain"},
      {"", "/", 403, "text/plain"},
      {"checkout", "/", 200, "text/html; charset=utf-8"},
      {"checkout", "", 200, "text/html; charset=utf-8"},
      {"checkout", "/index.html?x=1", 200, "text/html; charset=utf-8"},
      {"checkout", "/page.js", 200, "text/javascript; charset=utf-8"},
      {"checkout", "/other", 404, "text/plain"},
      {"checkout", "/index.htm", 404, "text/plain"},
  };
  const std::vector<std::string> order{"Content-Type", "Content-Security-Policy", "Cache-Control",
                                       "Referrer-Policy", "X-Content-Type-Options"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.webview + " " + c.path);
    const auto r = request(c.webview, c.path);
    EXPECT_EQ(r.status, c.status);
    // Stops the test on a mismatch, since the lines below index the five headers by position.
    // Refusals carry the same headers as the page, including the content policy.
    ASSERT_EQ(header_names(r), order);
    EXPECT_EQ(r.headers[0].value, c.type);
    EXPECT_EQ(r.headers[1].value, checkout::checkout_content_policy());
    EXPECT_EQ(r.headers[2].value, "no-store");
    EXPECT_EQ(r.headers[3].value, "no-referrer");
    EXPECT_EQ(r.headers[4].value, "nosniff");
    if (c.status != 200) {
      EXPECT_TRUE(r.body.empty());
    }
  }
  const auto page = request("checkout", "/index.html?x=1").body;
  EXPECT_NE(page.find("data-pk=\"pk_test_K3y\""), std::string::npos);
  EXPECT_NE(page.find("data-secret=\"cs_test_S3cret\""), std::string::npos);
  // Finds a template marker that was left unfilled in the served page.
  EXPECT_EQ(page.find("{{"), std::string::npos);
  EXPECT_NE(page.find("<script src=\"https://js.stripe.com/v3/\"></script>"), std::string::npos);
  EXPECT_NE(page.find("<script src=\"/page.js\" defer></script>"), std::string::npos);
  EXPECT_EQ(request("checkout", "/page.js").body, checkout::checkout_page_script());
  // The policy must start by denying everything by default and end without a trailing semicolon.
  EXPECT_TRUE(checkout::checkout_content_policy().starts_with("default-src 'none'; script-src "));
  EXPECT_TRUE(checkout::checkout_content_policy().ends_with("; object-src 'none'"));
}

TEST_F(CheckoutWindow, OpensTheWindowAndClosingItEndsThePaymentOnce) {
  const auto opened = open("family");
  ASSERT_TRUE(opened) << opened.error().message;
  // The last two values tell where the payment went: the third is true when a window was opened,
  // the fourth when the page was handed to the opener.
  EXPECT_EQ(*opened, (ipc::CheckoutOpened{"stripe", "cs_1", true, false}));
  ASSERT_EQ(host_.made.size(), 1u);
  const auto& s = host_.made[0].settings;
  EXPECT_EQ(s.label, "checkout");
  EXPECT_EQ(s.title, "Quenvale");
  EXPECT_EQ(std::pair(s.width, s.height), std::pair(520.0, 760.0));
  EXPECT_EQ(s.min_width, 400.0);
  EXPECT_EQ(s.min_height, 500.0);
  EXPECT_EQ(host_.made[0].url, "vantrel-checkout://localhost/");
  EXPECT_TRUE(checkout_.pending());

  host_.find("checkout")->close();
  EXPECT_EQ(
      host_.emitted,
      (std::vector<std::string>{"checkout_finished {\"kind\":\"family\",\"completed\":false}"}));
  EXPECT_FALSE(checkout_.pending());
  checkout::finish_billing_return(ctx_);  // a return link after the window closed
  EXPECT_EQ(host_.emitted.size(), 1u);
}

TEST_F(CheckoutWindow, TheReturnLinkInsideTheWindowCompletesThePayment) {
  ASSERT_TRUE(open("organization"));
  // A text that only begins like the return link is not it.
  EXPECT_FALSE(host_.navigation("vantrel://billing/returned"));
  EXPECT_NE(host_.find("checkout"), nullptr);
  EXPECT_TRUE(host_.emitted.empty());

  EXPECT_FALSE(host_.navigation("vantrel://billing/return?session_id=cs_1"));
  EXPECT_EQ(host_.find("checkout"), nullptr);
  EXPECT_EQ(host_.emitted,
            (std::vector<std::string>{
                "checkout_finished {\"kind\":\"organization\",\"completed\":true}"}));
  EXPECT_TRUE(shown("main"));
  // The link again (from outside this time): nothing is pending any more.
  checkout::finish_billing_return(ctx_);
  EXPECT_EQ(host_.emitted.size(), 1u);
}

// Both checkouts use the same window label, so the first window has to go before the second can be
// created.
TEST_F(CheckoutWindow, ASecondCheckoutDestroysTheFirstWindowWithoutEndingTheNewOne) {
  ASSERT_TRUE(open("plan", "pk_first", "cs_first"));
  ASSERT_TRUE(open("sponsor_upgrade", "pk_second", "cs_second"));
  const auto windows = host_.all("checkout");
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_TRUE(windows[0]->destroyed());
  const auto first_calls = windows[0]->calls();
  // A close would count as the user ending the payment, so the old window has to be destroyed
  // directly.
  EXPECT_EQ(std::count(first_calls.begin(), first_calls.end(), "close"), 0);  // no close request
  EXPECT_TRUE(host_.emitted.empty());
  // The page inputs already belong to the second checkout, so the scheme would serve its key and
  // not the first one's.
  ASSERT_TRUE(checkout_.page_inputs());
  EXPECT_EQ(checkout_.page_inputs()->first, "pk_second");

  host_.find("checkout")->close();
  EXPECT_EQ(host_.emitted,
            (std::vector<std::string>{
                "checkout_finished {\"kind\":\"sponsor_upgrade\",\"completed\":false}"}));
}

TEST_F(CheckoutWindow, UnusableKeysAndProvidersAreRefusedBeforeAnyWindow) {
  // The longest accepted length for both values: 512 characters pass, and one more is refused.
  const std::string longest(512, 'k');
  struct Case {
    std::string key, secret;
    bool ok;
  };
  // Key and secret are written into quoted attributes of the page, so quotes and angle brackets
  // must not get through. Empty values and a dash are refused too.
  const Case cases[] = {
      {"pk-test", "cs_ok", false},
      {"pk<script", "cs_ok", false},
      {"", "cs_ok", false},
      {"pk_ok", "", false},
      {"pk_ok", "cs\"x", false},
      {longest + "k", "cs_ok", false},
      {"pk_ok", longest + "s", false},
      {longest, longest, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.substr(0, 12) + " " + c.secret.substr(0, 12));
    // Taken per row, so a refusal is shown to happen before the host is asked for a window.
    const std::size_t before = host_.made.size();
    const auto r = open("plan", c.key, c.secret);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().code, "server_unreachable");
      EXPECT_EQ(host_.made.size(), before);
    }
  }
  const auto other = checkout::open_checkout_window(
      ctx_, "plan", {"paypal", "s", checkout::SecretText("cs_1"), "pk_1"});
  // An unknown provider gets its own error code, distinct from the one for an unusable key.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "invalid_setting");
}

TEST_F(CheckoutWindow, AWindowThatCannotBeMadeAnswersInternalAndKeepsTheCheckout) {
  host_.refuse_windows = true;
  const auto r = open("plan");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "internal");
  // The checkout is stored before the window is created, and a failed creation does not take it
  // back.
  EXPECT_TRUE(checkout_.pending());
}

TEST_F(CheckoutWindow, TheNavigationRule) {
  struct Case {
    std::string url;
    bool allowed;
  };
  // The page's own address is allowed in two spellings, as a custom scheme and as an http host.
  // Hosts are compared whole, so a longer name that begins with vantrel-checkout.localhost is
  // refused. The app's other schemes, such as vantrel-ui and ipc, are refused as well.
  const Case cases[] = {
      {"vantrel-checkout://localhost/", true},
      {"vantrel-checkout://localhost/page.js", true},
      {"http://vantrel-checkout.localhost/", true},
      {"https://checkout.stripe.com/c/pay/cs_1", true},
      {"https://hooks.stripe.com/3d_secure", true},
      {"http://vantrel-checkout.localhost.evil.example/", false},
      {"http://example.com/", false},
      {"vantrel-ui://localhost/index.html", false},
      {"ipc://localhost/plan_checkout", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"about:blank", false},
      {"vantrel://billing/returnx", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(checkout::checkout_url_allowed(c.url), c.allowed) << c.url;
}

TEST_F(CheckoutWindow, TheTestProviderOpensOnlyAWellFormedPageUnderTheConfiguredBase) {
  struct Case {
    std::string base, address;
  };
  // The first seven rows break the address: 31 or 33 digits, a trailing slash, no host, a wrong
  // scheme, a wrong path, or 32 characters ending in "zz". The last four break the base instead: a
  // host that only begins with the loopback address, one where that address is just the user part
  // before the @, plain http to a remote host, and a file address.
  const Case refused[] = {
      {"http://127.0.0.1:8084", "http://127.0.0.1:8084/mock/checkout/" + kDigits.substr(1)},
      {"http://127.0.0.1:8084", "http://127.0.0.1:8084/mock/checkout/" + kDigits + "0"},
      {"http://127.0.0.1:8084", "http://127.0.0.1:8084/mock/checkout/" + kDigits + "/"},
      {"http://127.0.0.1:8084", "http:///mock/checkout/" + kDigits},
      {"http://127.0.0.1:8084", "ftp://host/mock/checkout/" + kDigits},
      {"http://127.0.0.1:8084", "http://host/mock/checkouts/" + kDigits},
      {"http://127.0.0.1:8084", "http://host/mock/checkout/" + kDigits.substr(2) + "zz"},
      {"http://127.0.0.1.evil.example", "http://127.0.0.1:8084/mock/checkout/" + kDigits},
      {"http://127.0.0.1@evil.example", "http://127.0.0.1:8084/mock/checkout/" + kDigits},
      {"http://billing.example", "https://billing.example/mock/checkout/" + kDigits},
      {"file:///tmp", "https://billing.example/mock/checkout/" + kDigits},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.base + " " + c.address);
    ctx_.billing_base = c.base;
    const auto r = checkout::open_checkout_window(ctx_, "plan", mock_session(c.address));
    // A refused address is not an error: the call succeeds with both flags false, and the opener
    // is never reached.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (ipc::CheckoutOpened{"mock", "mock_1", false, false}));
  }
  EXPECT_TRUE(opener_.opened().empty());

  // The configured base is opened, not the session's host.
  ctx_.billing_base = "http://127.0.0.1:8084//";
  const auto r = checkout::open_checkout_window(
      ctx_, "plan", mock_session("https://elsewhere.example/mock/checkout/" + kDigits));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (ipc::CheckoutOpened{"mock", "mock_1", false, true}));
  EXPECT_EQ(opener_.opened(),
            (std::vector<std::string>{"http://127.0.0.1:8084/mock/checkout/" + kDigits}));
  ctx_.billing_base = "https://billing.example";
  ASSERT_TRUE(checkout::open_checkout_window(
      ctx_, "plan", mock_session("http://127.0.0.1:8084/mock/checkout/" + kDigits)));
  EXPECT_EQ(opener_.opened().back(), "https://billing.example/mock/checkout/" + kDigits);
  // This provider stores no pending checkout and makes no window, so a later return link has
  // nothing to finish.
  EXPECT_FALSE(checkout_.pending());
  EXPECT_TRUE(host_.made.empty());

  // Here the address is accepted but the opener fails, which is an error, unlike the refused
  // addresses above. A null opener also gives an error.
  opener_.start_error = "xdg-open: not found";
  const auto failed = checkout::open_checkout_window(
      ctx_, "plan", mock_session("https://billing.example/mock/checkout/" + kDigits));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "server_unreachable");
  ctx_.opener = nullptr;
  EXPECT_FALSE(checkout::open_checkout_window(
      ctx_, "plan", mock_session("https://billing.example/mock/checkout/" + kDigits)));
}

// Tries each grant with "checkout" as both names and a local origin, so a window pattern wide
// enough to match that label fails here and prints its key. The payment page therefore has no
// command it may call.
TEST_F(CheckoutWindow, TheWindowMatchesNoCommandGrant) {
  const auto table = access::CommandAccessTable::from_command_list();
  for (const auto& entry : table.entries())
    for (const auto& grant : entry.grants)
      EXPECT_FALSE(grant.admits("checkout", "checkout", access::Origin::local())) << entry.key;
}

}  // namespace
