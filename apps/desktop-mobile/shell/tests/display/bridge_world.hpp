#pragma once
// The command bridge's test world: a fixture interface (a page with one hashed inline script and
// one nonce'd module), a registry of test commands, and one host on the private display, shared
// by the tests of a suite.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "context/context_fixture.hpp"
#include "display_world.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/shell/context/app_context.hpp"
#include "vantrel/shell/host/bridge.hpp"
#include "vantrel/shell/ipc/glue.hpp"

namespace vantrel::shell::testing {

inline constexpr std::string_view kFixturePage = R"html(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>Bridge fixture</title>
<script>window.__early = { frozen: Object.isFrozen(Object.prototype), bridge: typeof window.__VANTREL_IPC__, hashed: true }; window.__violations = []; document.addEventListener("securitypolicyviolation", function (e) { window.__violations.push(e.violatedDirective); });</script>
<script type="module" src="/js/page.js" nonce="{{VANTREL_SCRIPT_NONCE}}"></script>
</head>
<body><p>fixture</p><iframe id="box" sandbox srcdoc="<p>boxed</p>"></iframe></body>
</html>
)html";

inline constexpr std::string_view kFixtureModule = R"js(
const unhashed = document.createElement("script");
unhashed.textContent = "window.__unhashedRan = true;";
document.head.append(unhashed);
try { eval("window.__evalRan = true"); } catch (e) { window.__evalBlocked = e.name; }
const nonce = document.querySelector("script[nonce]").nonce;
const nonced = document.createElement("script");
nonced.nonce = nonce;
nonced.textContent = "window.__noncedRan = true;";
document.head.append(nonced);
window.__events = [];
window.__pageReady = true;
)js";

// The byte at `i` of the test bodies, made the same way in the page and here.
inline std::uint8_t pattern_byte(std::size_t i) {
  return static_cast<std::uint8_t>((i * 31 + 7) & 0xff);
}
inline constexpr std::string_view kPatternJs = "((i * 31 + 7) & 255)";

inline std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

inline constexpr std::size_t kBinaryReplyBytes = std::size_t{64} << 20;

class BridgeWorld {
 public:
  explicit BridgeWorld(DisplayWorld& display) : display_(display) {
    folder_.write("index.html", kFixturePage);
    folder_.write("js/page.js", kFixtureModule);
    context_ = std::make_unique<AppContext>(create_context(table_of(folder_)));
    registry_.add("theme_parse",
                  inline_command(arg<std::string>("text"), [](std::string text) { return text; }));
    registry_.add("app_info", inline_command([] { return std::string("info"); }));
    registry_.add("compose_send", async_command(arg<std::uint32_t>("n"), [this](std::uint32_t n) {
                    ++answered_;
                    return n + 1;
                  }));
    Handler import;
    import.route = Route::Async;
    import.task = [](Invocation inv)->rt::awaitable<void> { std::string text = "none";
    if (const RawBody* raw = inv.raw_body()) {
      // The chunks as the host read them, hashed in order.
      crypto::Blake3Hasher hash;
      for (std::size_t i = 0; i < raw->bytes.chunk_count(); ++i) hash.update(raw->bytes.chunk(i));
      text = hex_of(hash.finalize()) + ":" + std::to_string(raw->bytes.size()) + ":" +
             std::to_string(raw->bytes.chunk_count() > 1) + ":" +
             std::string(raw->header("x-mail-import").value_or(""));
    }
    std::string json;
    ipc::append_json_string(json, text);
    inv.responder().answer(JsonSuccess{std::move(json)});
    co_return;
  };
  registry_.add("mail_import", std::move(import));
  registry_.add("mail_export_eml", async_command([] {
                  crypto::SecretBytes out(kBinaryReplyBytes);
                  for (std::size_t i = 0; i < out.size(); ++i) out[i] = pattern_byte(i);
                  return out;
                }));
  host::register_host_commands(registry_);
  host_ = std::make_unique<linux_host::WebkitWindowHost>(*context_, registry_);
  open("main");
}

// Opens a window showing the fixture page and waits for its module to have run.
host::Window*
open(const std::string& label) {
  WindowSettings s = main_window_settings();
  s.label = label;
  s.title = "Fixture " + label;
  s.visible = true;
  host::Window* w = host_->create_window(s);
  EXPECT_TRUE(w != nullptr) << label;
  EXPECT_TRUE(host_->iterate_until(
      [&] { return eval(label, "return window.__pageReady === true;") == "true"; },
      std::chrono::seconds(30)))
      << label;
  return w;
}

// The JSON of an async function body run in window `label`'s page.
std::string eval(const std::string& label, std::string_view body,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  return host_->evaluate(label, body, timeout).value_or("<no result>");
}

linux_host::WebkitWindowHost& host() { return *host_; }
const AppContext& context() const { return *context_; }
int answered() const { return answered_.load(); }

private:
DisplayWorld& display_;
TempFolder folder_;
std::unique_ptr<AppContext> context_;
CommandRegistry registry_;
std::atomic<int> answered_{0};
std::unique_ptr<linux_host::WebkitWindowHost> host_;
};  // namespace vantrel::shell::testing

// The suites on one world: made before the suite's first test when a display is there, gone
// after its last; a test without a display skips (or fails under CI) through VANTREL_NEED_DISPLAY.
class BridgeSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    if (auto* display = DisplayWorld::get(why)) world_ = new BridgeWorld(*display);
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  void SetUp() override {
    VANTREL_NEED_DISPLAY(display);
    ASSERT_NE(world_, nullptr);
  }
  static inline BridgeWorld* world_ = nullptr;
};

}  // namespace vantrel::shell::testing
