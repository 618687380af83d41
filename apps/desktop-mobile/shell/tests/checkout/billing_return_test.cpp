/*
 * Tests how a pending checkout or portal visit ends, either by finish_billing_return or by the
 * payment window closing, against a fake window host. The fixture joins the host, the checkout
 * state and the portal state in one BillingContext, and results are read back from the host as
 * "event json" strings. One ending must give one checkout_finished event, so several tests trigger
 * a second ending and check that nothing is added. The last test stands apart and runs a table of
 * links through open_portal_link.
 */
#include <gtest/gtest.h>

#include "../support/fake_window_host.hpp"
#include "vantrel/shell/checkout/billing_return.hpp"
#include "vantrel/shell/host/fake_desktop_services.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::shell;
namespace st = vantrel::shell::testing;

// A window host that records what it is asked to emit and runs posted work at once.
class BillingHost final : public host::WindowHost {
 public:
  host::Window* create_window(const WindowSettings& s) override {
    // Only a live window blocks its label. Once it is destroyed, find skips it and the label can
    // be used again.
    if (find(s.label) != nullptr) return nullptr;
    windows_.push_back(std::make_unique<st::FakeWindow>(s));
    return windows_.back().get();
  }
  host::Window* find(std::string_view label) override {
    for (auto& w : windows_)
      if (w->label() == label && !w->destroyed()) return w.get();
    return nullptr;
  }
  // Unlike find, this also returns a destroyed window, and the oldest one if the label was reused.
  // It is null for a label never created.
  st::FakeWindow* fake(std::string_view label) {
    for (auto& w : windows_)
      if (w->label() == label) return w.get();
    return nullptr;
  }
  void emit(std::string event, std::string json, host::EventTarget) override {
    emitted.push_back(event + " " + json);
  }
  // Running the work inline means its effects can be checked as soon as the call under test
  // returns.
  void post_to_main(std::move_only_function<void()> fn) override { fn(); }
  void set_spell_checking(bool, std::vector<std::string>) override {}
  std::vector<std::string> emitted;

 private:
  // Destroyed windows stay here, and the unique_ptr keeps their addresses stable while the vector
  // grows.
  std::vector<std::unique_ptr<st::FakeWindow>> windows_;
};

class BillingReturn : public ::testing::Test {
 protected:
  // The main window must exist first, because main_shown dereferences it without a check.
  void SetUp() override {
    WindowSettings s;
    s.label = "main";
    host_.create_window(s);
  }
  // A pending checkout of `kind` with its payment window open.
  host::Window* open_checkout(std::string kind) {
    // The value from store goes to the watcher and ties this window to this one checkout. It is
    // taken before the old window is destroyed, so by then the newer checkout is the pending one.
    const auto gen = checkout_.store({std::move(kind), "pk_test_1", "cs_test_secret", false});
    // Without this, create_window would return null for the live duplicate and the dereference of
    // w below would fail.
    if (auto* old = host_.find("checkout")) old->destroy();
    WindowSettings s;
    s.label = "checkout";
    host::Window* w = host_.create_window(s);
    checkout::watch_checkout_window(ctx_, *w, gen);
    return w;
  }
  bool main_shown() {
    const auto calls = host_.fake("main")->calls();
    return std::find(calls.begin(), calls.end(), "show") != calls.end();
  }

  BillingHost host_;
  checkout::CheckoutState checkout_;
  checkout::PortalState portal_;
  // Declared after the three members it is built from, since members are initialised in
  // declaration order.
  checkout::BillingContext ctx_{host_, checkout_, portal_};
};

TEST_F(BillingReturn, CheckoutWithItsWindowOpenFinishesOnceWhenTheWindowCloses) {
  open_checkout("plan");
  checkout::finish_billing_return(ctx_);
  // The return also removes the payment window, and that must not add a completed:false event
  // beside the completed:true one.
  EXPECT_EQ(host_.find("checkout"), nullptr);
  EXPECT_EQ(host_.emitted,
            (std::vector<std::string>{"checkout_finished {\"kind\":\"plan\",\"completed\":true}"}));
  EXPECT_TRUE(main_shown());
  // A second return right after the first: nothing is pending any more.
  checkout::finish_billing_return(ctx_);
  EXPECT_EQ(host_.emitted.size(), 1u);
}

// With both kinds pending, one return ends only the checkout and leaves the portal kind stored;
// the next return ends the portal visit and clears it.
TEST_F(BillingReturn, CheckoutBeforePortal) {
  open_checkout("family");
  portal_.store("organization");
  checkout::finish_billing_return(ctx_);
  ASSERT_EQ(host_.emitted.size(), 1u);
  EXPECT_EQ(host_.emitted[0], "checkout_finished {\"kind\":\"family\",\"completed\":true}");
  EXPECT_EQ(portal_.kind(), "organization");
  checkout::finish_billing_return(ctx_);
  ASSERT_EQ(host_.emitted.size(), 2u);
  EXPECT_EQ(host_.emitted[1], "checkout_finished {\"kind\":\"organization\",\"completed\":true}");
  EXPECT_FALSE(portal_.kind());
}

TEST_F(BillingReturn, PortalOnlyAndNothingPending) {
  portal_.store("personal");
  checkout::finish_billing_return(ctx_);
  EXPECT_EQ(
      host_.emitted,
      (std::vector<std::string>{"checkout_finished {\"kind\":\"personal\",\"completed\":true}"}));
  EXPECT_TRUE(main_shown());
  checkout::finish_billing_return(ctx_);
  EXPECT_EQ(host_.emitted.size(), 1u);
}

TEST_F(BillingReturn, ClosingTheWindowEndsTheCheckoutUncompletedOnce) {
  host::Window* w = open_checkout("plan");
  // A close, unlike the return link, reports completed as false.
  w->close();
  EXPECT_EQ(
      host_.emitted,
      (std::vector<std::string>{"checkout_finished {\"kind\":\"plan\",\"completed\":false}"}));
  // A return link after the window closed: no second event.
  checkout::finish_billing_return(ctx_);
  EXPECT_EQ(host_.emitted.size(), 1u);
}

TEST_F(BillingReturn, AReplacedWindowDoesNotEndTheNewCheckout) {
  open_checkout("plan");
  open_checkout("sponsored_seats");  // destroys the first window
  // Replacing the window is silent: the first checkout gets no event of its own, and the second is
  // still pending until its own window closes.
  EXPECT_TRUE(host_.emitted.empty());
  EXPECT_TRUE(checkout_.pending());
  host_.find("checkout")->close();
  EXPECT_EQ(host_.emitted,
            (std::vector<std::string>{
                "checkout_finished {\"kind\":\"sponsored_seats\",\"completed\":false}"}));
}

TEST(PortalLink, OnlyCleanHttpsAndLocalHttpLinksOpen) {
  st::FakeOpener opener;
  checkout::PortalState portal;
  portal.store("plan");
  struct Case {
    std::string link;
    bool opens;
  };
  const Case cases[] = {
      {"https://billing.example/portal/session?x=%20y", true},
      {"http://127.0.0.1:8084/portal/abc", true},
      {"https://billing.example/portal ", false},
      {"https://billing.example/por\ntal", false},
      {"https://billing.example/por\xc2\xa0tal", false},
      {"https://billing.example/\"x", false},
      {"https://billing.example/\x7f", false},
      {"https://billing.example/\xc2\x85", false},
      {"file:///etc/passwd", false},
      {"otherapp://do/something", false},
      {"http://127.0.0.1.evil.example/portal", false},
      {"http://billing.example/portal", false},
      {"not a link", false},
  };
  for (const auto& c : cases) {
    // Counted anew for each row, so a refused link must add nothing and an accepted one exactly
    // one.
    const auto before = opener.opened().size();
    auto r = checkout::open_portal_link(opener, c.link);
    EXPECT_EQ(r.has_value(), c.opens) << c.link;
    if (!c.opens) {
      EXPECT_EQ(r.error().code, "portal_unavailable") << c.link;
    }
    EXPECT_EQ(opener.opened().size(), before + (c.opens ? 1 : 0)) << c.link;
  }
  // The link used next is well formed, so the failure can only come from the opener.
  opener.start_error = "no browser";
  EXPECT_FALSE(checkout::open_portal_link(opener, "https://billing.example/p"));
  // The kind stays stored after a refusal.
  EXPECT_EQ(portal.kind(), "plan");
}

}  // namespace
