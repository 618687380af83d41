// The payment window on the real engine: its page served from its own scheme, no bridge in it,
// held to its navigation rule, and its end (the return link, a close, a replacement) reported
// once. Every request of its webview goes to a loopback proxy that refuses it, so the provider's
// script is never fetched: the page stays as served.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "display_world.hpp"
#include "vantrel/shell/checkout/checkout_window.hpp"
#include "vantrel/shell/context/app_context.hpp"
#include "vantrel/shell/host/bridge.hpp"

namespace vantrel::shell {
namespace {

// The real host, with the events the payment code emits recorded on their way.
class RecordingHost final : public host::WindowHost {
 public:
  explicit RecordingHost(host::WindowHost& real) : real_(real) {}
  host::Window* create_window(const WindowSettings& s) override { return real_.create_window(s); }
  host::Window* create_window_at(const WindowSettings& s, host::WindowOptions o) override {
    return real_.create_window_at(s, std::move(o));
  }
  bool register_scheme(const std::string& scheme, host::SchemeHandler h) override {
    return real_.register_scheme(scheme, std::move(h));
  }
  host::Window* find(std::string_view label) override { return real_.find(label); }
  void emit(std::string event, std::string json, host::EventTarget to) override {
    {
      std::lock_guard lk(m_);
      emitted_.push_back(event + " " + json);
    }
    real_.emit(std::move(event), std::move(json), std::move(to));
  }
  void post_to_main(std::move_only_function<void()> fn) override {
    real_.post_to_main(std::move(fn));
  }
  void set_spell_checking(bool on, std::vector<std::string> l) override {
    real_.set_spell_checking(on, std::move(l));
  }
  std::vector<std::string> emitted() const {
    std::lock_guard lk(m_);
    return emitted_;
  }

 private:
  host::WindowHost& real_;
  mutable std::mutex m_;
  std::vector<std::string> emitted_;
};

// The webviews' proxy: a loopback listener that counts the connections it is offered and closes
// each at once, so no request of the page leaves this machine and none succeeds.
class RefusingProxy {
 public:
  RefusingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++offered_;
        ::close(c);
      }
    });
  }
  ~RefusingProxy() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  int offered() const { return offered_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> offered_ = 0;
  std::thread thread_;
};

TEST(CheckoutWindowE2e, ThePageIsServedPolicedAndItsEndReportedOnce) {
  VANTREL_NEED_DISPLAY(world);
  RefusingProxy proxy;
  ASSERT_NE(proxy.port(), 0);
  AppContext context = create_context(embedded_interface());
  CommandRegistry registry;
  host::register_host_commands(registry);
  linux_host::WebkitHostOptions options;
  options.network_proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
  linux_host::WebkitWindowHost real(context, registry, std::move(options));
  RecordingHost host(real);
  checkout::CheckoutState state;
  checkout::PortalState portal;
  checkout::BillingContext ctx{host, state, portal};
  ASSERT_TRUE(checkout::register_checkout_scheme(host, state));
  EXPECT_FALSE(
      real.register_scheme("ipc", [](const host::SchemeRequest&, host::SchemeResponder) {}));
  ASSERT_NE(host.create_window(context.config.windows.front()), nullptr);
  const auto wait = [&](const std::function<bool()>& f) {
    return real.iterate_until(f, std::chrono::seconds(20));
  };
  const auto eval = [&](std::string_view label, std::string_view body) {
    return real.evaluate(label, body, std::chrono::seconds(10)).value_or("<none>");
  };
  // The checkout commands open the window from a worker while the main loop runs.
  const auto open = [&](std::string key, std::string secret) {
    std::atomic<bool> done = false;
    std::expected<ipc::CheckoutOpened, ipc::UiError> result;
    std::thread worker([&] {
      result = checkout::open_checkout_window(
          ctx, "plan", {"stripe", "cs_1", checkout::SecretText(secret.begin(), secret.end()), key});
      done = true;
    });
    const bool finished = wait([&] { return done.load(); });
    worker.join();
    EXPECT_TRUE(finished);
    return result;
  };

  const auto opened = open("pk_test_first", "cs_test_first");
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_TRUE(opened->window);
  ASSERT_TRUE(wait([&] { return real.page_loaded("checkout"); }));
  EXPECT_EQ(eval("checkout", "return location.href;"), "\"vantrel-checkout://localhost/\"");
  EXPECT_EQ(eval("checkout", "return document.getElementById('checkout').dataset.pk;"),
            "\"pk_test_first\"");
  EXPECT_EQ(eval("checkout", "return document.title;"), "\"Quenvale\"");
  // The provider's library was asked for, through the proxy alone.
  EXPECT_GE(proxy.offered(), 1);
  // No bridge, and the command scheme is out of reach.
  EXPECT_EQ(eval("checkout", "return typeof window.__VANTREL_IPC__;"), "\"undefined\"");
  EXPECT_EQ(eval("checkout", R"(
    try {
      const r = await fetch("ipc://localhost/app_info", {method: "POST", body: "{}"});
      return "status " + r.status;
    } catch (e) { return "failed"; })"),
            "\"failed\"");

  // Refused navigations leave the page where it is.
  EXPECT_EQ(eval("checkout", "location.href = 'file:///etc/hostname'; return 1;"), "1");
  EXPECT_EQ(eval("checkout", "location.href = 'vantrel-ui://localhost/index.html'; return 1;"),
            "1");
  EXPECT_EQ(eval("checkout", "location.href = 'vantrel://billing/returned'; return 1;"), "1");
  for (int i = 0; i < 20; ++i)
    real.iterate_until([] { return false; }, std::chrono::milliseconds(10));
  EXPECT_EQ(eval("checkout", "return location.href;"), "\"vantrel-checkout://localhost/\"");
  EXPECT_TRUE(host.emitted().empty());

  // A second checkout replaces the first window without ending the new payment.
  ASSERT_TRUE(open("pk_test_second", "cs_test_second"));
  ASSERT_TRUE(wait([&] { return real.page_loaded("checkout"); }));
  EXPECT_EQ(eval("checkout", "return document.getElementById('checkout').dataset.pk;"),
            "\"pk_test_second\"");
  EXPECT_TRUE(host.emitted().empty());
  EXPECT_TRUE(state.pending());

  // The provider sends the page to the return link: the window closes, the payment completes.
  // (The page leaves after this script has answered: the window may be gone before the answer.)
  EXPECT_EQ(eval("checkout", R"(
    setTimeout(() => { location.href = "vantrel://billing/return?session_id=cs_1"; }, 0);
    return 1;)"),
            "1");
  ASSERT_TRUE(wait([&] { return host.find("checkout") == nullptr && !host.emitted().empty(); }));
  EXPECT_EQ(host.emitted(),
            (std::vector<std::string>{"checkout_finished {\"kind\":\"plan\",\"completed\":true}"}));
  checkout::finish_billing_return(ctx);  // the link arriving again from outside
  EXPECT_EQ(host.emitted().size(), 1u);

  // A window closed by the user ends its payment uncompleted.
  ASSERT_TRUE(open("pk_test_third", "cs_test_third"));
  ASSERT_TRUE(wait([&] { return real.page_loaded("checkout"); }));
  host.find("checkout")->close();
  ASSERT_TRUE(wait([&] { return host.emitted().size() == 2; }));
  EXPECT_EQ(host.emitted()[1], "checkout_finished {\"kind\":\"plan\",\"completed\":false}");
  EXPECT_FALSE(state.pending());
}

}  // namespace
}  // namespace vantrel::shell
