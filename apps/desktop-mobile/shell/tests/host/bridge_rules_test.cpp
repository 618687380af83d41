// The command bridge's rules on the fake host: the order of its checks, its replies, the host's
// own commands, events and the spell-check body.

#include <gtest/gtest.h>

// Requests are written with designated initializers naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <latch>
#include <thread>

#include "../support/fake_window_host.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/context/window_settings.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::shell {
namespace {

using host::BridgeResponse;
using testing::FakeRequest;
using testing::FakeWindowHost;

// Copies the main window's settings and changes only the label, so windows made with it differ in
// nothing else and a different answer can be put down to the label.
WindowSettings window_labelled(std::string label) {
  WindowSettings s = main_window_settings();
  s.label = std::move(label);
  return s;
}

// A reply carries its body in `bytes` when `binary` is set and in `text` otherwise; reading
// through here lets a case compare bodies without knowing which form was used.
std::string body_text(const BridgeResponse& r) {
  return r.binary ? std::string(r.bytes.begin(), r.bytes.end()) : r.text;
}

// The name is compared with its exact case and the first match wins. A missing header and one with
// an empty value both read as "".
std::string header_of(const BridgeResponse& r, std::string_view name) {
  for (const auto& h : r.headers)
    if (h.name == name) return h.value;
  return "";
}

// The constructor body runs after every member is built, so the commands are registered when the
// host and its two windows already exist. That works because the host holds a pointer to the
// registry and sees what is added later.
class BridgeRules : public ::testing::Test {
 protected:
  BridgeRules() {
    // Counting here tells a call that reached its body from one the bridge answered by itself.
    registry_.add("app_info", inline_command([] {
                    ++dispatched_;
                    return std::string("info");
                  }));
    // Answers its argument plus one, so a reply can be traced to its call: 41 gives 42.
    registry_.add("compose_send",
                  async_command(arg<std::uint32_t>("n"), [](std::uint32_t n) { return n + 1; }));
    // Ignores what it was sent, so a "true" reply shows only that the request got past the
    // bridge's checks.
    registry_.add("mail_import", async_command([] { return true; }));
    // Answers the size of its raw body, or false for a JSON one.
    Handler sized;
    // Route and task are set directly, which gives the coroutine the whole Invocation. It is taken
    // by value and so lives in the coroutine's frame until the reply is made.
    sized.route = Route::Async;
    sized.task = [](Invocation inv) -> rt::awaitable<void> {
      const RawBody* body = inv.raw_body();
      if (body == nullptr) {
        reply_value(inv, false);
      } else {
        reply_value(inv, static_cast<std::uint64_t>(body->bytes.size()));
      }
      // Nothing above awaits, so this statement is what makes the lambda a coroutine.
      co_return;
    };
    registry_.add("profile_set_avatar", std::move(sized));
    host::register_host_commands(registry_);
  }

  // Sends one request and runs the main loop until its reply arrives.
  BridgeResponse send(int webview, FakeRequest r) {
    // No earlier reply may be left untaken: the wait is for a count of exactly one, and a leftover
    // would be mistaken for this request's answer or push the count past it.
    host_.request(webview, std::move(r));
    EXPECT_TRUE(vantrel::testing::eventually([&] {
      host_.run_pending();
      return host_.response_count() == 1;
    }));
    // After a timeout the list can be empty; the expectation above has then failed, and a default
    // response is returned instead of indexing nothing.
    auto got = host_.take_responses();
    if (got.empty()) return {};
    EXPECT_EQ(got[0].thread, std::this_thread::get_id());
    return std::move(got[0].response);
  }

  // Members are destroyed in reverse order, so the host goes first, while the registry, the access
  // authority and the entered runtime it was used with are still alive. Keep the runtime at the
  // top.
  rt::Runtime runtime_{rt::workers(4)};
  rt::Handle::EnterGuard entered_{runtime_.handle().enter()};
  access::AccessAuthority access_ = access::AccessAuthority::for_program();
  CommandRegistry registry_;
  // Static so that the captureless `app_info` handler can reach it. It therefore outlives each
  // fixture, and a test that reads it has to reset it first.
  static inline std::atomic<int> dispatched_{0};
  // The config takes the addresses of `access_` and `registry_`, so both must be declared above
  // this line.
  FakeWindowHost host_{host::BridgeConfig{&access_, &registry_, nullptr, nullptr}};
  host::Window* main_ = host_.create_window(window_labelled("main"));
  host::Window* compose_ = host_.create_window(window_labelled("compose-1"));
};

TEST_F(BridgeRules, ChecksRunInOrderAndEachAnswersItsOwnWay) {
  dispatched_ = 0;
  const int main_view = *host_.webview_of("main");
  const int other_scheme_view = *host_.webview_of("compose-1");
  // The webview stays known to the host; only its document's scheme is now wrong, which separates
  // this case from the unknown webview.
  host_.navigate(other_scheme_view, "file:///tmp/page.html");
  // One byte past the JSON limit.
  std::string over_json(host::kJsonBodyLimit + 1, ' ');
  struct Case {
    const char* name;
    int webview;
    FakeRequest request;
    int status;
    std::string body;
  };
  // "bad origin" and "JSON over its limit" use `app_info` from main, the key and window the last
  // case shows to be admitted, so their refusals come from the origin and the size. The two 400
  // answers differ in their text: `window_compose_close` is refused to main by the access rules,
  // while `mail_list` passes them and then finds no handler, since the fixture registers none.
  // Error bodies are JSON strings, hence the inner quotes.
  const std::vector<Case> cases = {
      {"unknown webview", 99, {.key = "app_info"}, 403, ""},
      {"document on another scheme", other_scheme_view, {.key = "app_info"}, 403, ""},
      {"bad origin",
       main_view,
       {.key = "app_info",
        .headers = {{"Content-Type", "application/json"}, {"Origin", "vantrel-ui://evil"}}},
       403,
       ""},
      {"JSON over its limit",
       main_view,
       {.key = "app_info", .body = over_json},
       413,
       "\"request body too large\""},
      {"key of another window",
       main_view,
       {.key = "window_compose_close"},
       400,
       "\"Command window_compose_close not allowed by ACL\""},
      {"listed key with no body in this build",
       main_view,
       {.key = "mail_list"},
       400,
       "\"Command mail_list not found\""},
      {"plugin key", main_view, {.key = "plugin%3Awindow%7Cis_maximized"}, 200, "false"},
      {"program key",
       main_view,
       {.key = "app_info",
        .headers = {{"Content-Type", "application/json"}, {"Origin", "vantrel-ui://localhost"}}},
       200,
       "\"info\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = send(c.webview, c.request);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(body_text(resp), c.body);
    // A page can read a cross-origin reply only if this header admits its origin, so the errors
    // meant for the page need it as much as the successes. The 403 answers are not held to these
    // headers.
    if (c.status == 200 || c.status == 400 || c.status == 413) {
      EXPECT_EQ(header_of(resp, "Access-Control-Allow-Origin"), "vantrel-ui://localhost");
      EXPECT_EQ(header_of(resp, "Cache-Control"), "no-store");
      EXPECT_EQ(resp.content_type, "application/json");
    }
  }
  // Of all these, only the one admitted program call reached its body.
  EXPECT_EQ(dispatched_.load(), 1);
}

TEST_F(BridgeRules, ComposeWindowIsHeldToItsOwnKeys) {
  const int compose = *host_.webview_of("compose-1");
  EXPECT_EQ(body_text(send(compose, {.key = "window_compose_open"})),
            "\"Command window_compose_open not allowed by ACL\"");
  // The key travels percent-encoded in the request, but the refusal names it decoded: %3A is ":"
  // and %7C is "|".
  EXPECT_EQ(
      body_text(send(compose, {.key = "plugin%3Aevent%7Clisten", .body = R"({"event":"x"})"})),
      "\"Command plugin:event|listen not allowed by ACL\"");
  // A JSON body read in several chunks is read whole.
  for (const std::string& body :
       {std::string(R"({"n":41})"), R"({"n":41)" + std::string(9000, ' ') + "}"}) {
    // Both bodies mean n = 41. The 9000 spaces sit before the closing brace, so a read that
    // stopped early would lose the brace and fail to parse instead of answering 42.
    auto sent = send(compose, {.key = "compose_send", .body = body});
    EXPECT_EQ(sent.status, 200);
    EXPECT_EQ(sent.text, "42");
  }
  // A window no grant names is refused every key.
  host_.create_window(window_labelled("checkout"));
  const int checkout = *host_.webview_of("checkout");
  // Registered program keys, a window key and an unknown name all end in 400 here.
  for (const char* key : {"app_info", "compose_send", "plugin%3Awindow%7Cclose", "nope"})
    EXPECT_EQ(send(checkout, {.key = key}).status, 400) << key;
}

TEST_F(BridgeRules, PreflightAndRawBodies) {
  const int main_view = *host_.webview_of("main");
  // Browsers send such an OPTIONS request ahead of a cross-origin POST that carries custom
  // headers, and drop the POST if the method or a header is not listed in the answer. A new
  // metadata header therefore has to appear in this list as well.
  auto pre = send(main_view, {.method = "OPTIONS",
                              .key = "mail_import",
                              .headers = {{"Origin", "vantrel-ui://localhost"}}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(header_of(pre, "Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(header_of(pre, "Access-Control-Allow-Headers"),
            "content-type, x-mail-import, x-compose-attach");
  // A raw body may pass the JSON limit up to its own.
  FakeRequest raw{.key = "mail_import",
                  .body = std::string(host::kJsonBodyLimit + 1, 'x'),
                  .headers = {{"Content-Type", "application/octet-stream"},
                              {"X-Mail-Import", R"({"folder":"inbox"})"}}};
  // The same size was refused with 413 as JSON; here the content type puts it under the raw limit.
  EXPECT_EQ(send(main_view, raw).text, "true");
  raw.body.assign(host::kRawBodyLimit + 1, 'x');
  EXPECT_EQ(send(main_view, raw).status, 413);
  // A binary body without a metadata header is a raw body too; a JSON one is not.
  FakeRequest picture{.key = "profile_set_avatar",
                      .body = std::string(host::kJsonBodyLimit + 1, 'p'),
                      .headers = {{"Content-Type", "application/octet-stream"}}};
  // The handler answers the size it received, so this also shows that the body arrived whole.
  EXPECT_EQ(send(main_view, picture).text, std::to_string(host::kJsonBodyLimit + 1));
  // With a JSON content type the same command finds no raw body and answers false.
  picture.body = "{}";
  picture.headers = {{"Content-Type", "application/json"}};
  EXPECT_EQ(send(main_view, picture).text, "false");
}

TEST_F(BridgeRules, RepliesFromWorkersAreDeliveredOnTheMainThread) {
  const int compose = *host_.webview_of("compose-1");
  constexpr int kCalls = 100;
  // The calls are made on the main thread; their bodies answer from the runtime's workers.
  for (int i = 0; i < kCalls; ++i)
    host_.request(compose, {.key = "compose_send", .body = "{\"n\":" + std::to_string(i) + "}"});
  // Replies come from the workers but are delivered by the loop run here, so the wait has to keep
  // turning it.
  ASSERT_TRUE(vantrel::testing::eventually([&] {
    host_.run_pending();
    return host_.response_count() == kCalls;
  }));
  // Call i answers i + 1, so replies run from 1 to 100 and slot 0 stays unused. Four workers may
  // finish in any order, so only the set of answers is checked.
  std::vector<bool> seen(kCalls + 1, false);
  for (auto& d : host_.take_responses()) {
    EXPECT_EQ(d.thread, std::this_thread::get_id());
    ASSERT_EQ(d.response.status, 200);
    const int n = std::stoi(d.response.text);
    // These bounds must hold before `seen` is indexed, or a wrong reply would write outside it.
    ASSERT_GE(n, 1);
    ASSERT_LE(n, kCalls);
    // With 100 replies, all in 1..100 and none repeated, each call was answered exactly once.
    EXPECT_FALSE(seen[n]) << n;
    seen[n] = true;
  }
}

TEST_F(BridgeRules, ShellKeysActOnTheCallingWindow) {
  const int main_view = *host_.webview_of("main");
  bool close_requested = false;
  main_->on_event([&](host::WindowEventArgs& e) {
    if (e.event == host::WindowEvent::CloseRequested) {
      close_requested = true;
      // Keeps the window in place, so the requests after "close" still have a main window to act
      // on.
      e.prevent_close();
    }
  });
  for (const char* key : {"minimize", "toggle_maximize", "start_dragging", "close"})
    EXPECT_EQ(send(main_view, {.key = std::string("plugin%3Awindow%7C") + key}).text, "null");
  // The loop toggled once, so the window is maximized; the internal toggle below turns it back.
  EXPECT_EQ(send(main_view, {.key = "plugin%3Awindow%7Cis_maximized"}).text, "true");
  EXPECT_EQ(send(main_view, {.key = "plugin%3Awindow%7Cinternal_toggle_maximize"}).text, "null");
  EXPECT_FALSE(main_->is_maximized());
  EXPECT_TRUE(close_requested);
  EXPECT_FALSE(host_.fake("main")->destroyed());  // the handler prevented it
  // `is_maximized` leaves no entry, being only a question, and the internal toggle is recorded as
  // an ordinary `toggle_maximize`.
  EXPECT_EQ(host_.fake("main")->calls(),
            (std::vector<std::string>{"minimize", "toggle_maximize", "start_dragging", "close",
                                      "toggle_maximize"}));
  EXPECT_TRUE(host_.fake("compose-1")->calls().empty());
}

TEST_F(BridgeRules, EventsReachOnlyListeningPages) {
  const int main_view = *host_.webview_of("main");
  // The reply's text is the listener's id, needed below to unlisten.
  auto id = send(main_view,
                 {.key = "plugin%3Aevent%7Clisten", .body = R"({"event":"mail-new","handler":1})"});
  ASSERT_EQ(id.status, 200);
  // The three bytes are U+2028 in UTF-8. The literal is split after them because "b" is a hex
  // digit and would otherwise be read as part of the last escape.
  host_.emit("mail-new",
             "{\"t\":\"a\xE2\x80\xA8"
             "b\"}",
             host::EventTarget::all());
  // Nobody listens for this name, so it must add no script; the compose window, which never
  // listened, gets none for the first event either.
  host_.emit("other", "1", host::EventTarget::all());
  host_.run_pending();
  ASSERT_EQ(host_.scripts().size(), 1u);
  EXPECT_EQ(host_.scripts()[0].label, "main");
  // U+2028 arrives escaped: older JavaScript engines treat the raw character as a line end, which
  // would break the string literal in the script.
  EXPECT_EQ(host_.scripts()[0].text,
            R"(window.__VANTREL_IPC__.dispatch("mail-new",{"t":"a\u2028b"});)");
  // The id is spliced in without quotes, as the JSON number it was answered as.
  EXPECT_EQ(send(main_view, {.key = "plugin%3Aevent%7Cunlisten",
                             .body = R"({"event":"mail-new","eventId":)" + id.text + "}"})
                .text,
            "null");
  // The list of scripts is not cleared in between, so a count still at 1 means this event produced
  // none.
  host_.emit("mail-new", "2", host::EventTarget::all());
  host_.run_pending();
  EXPECT_EQ(host_.scripts().size(), 1u);
}

TEST_F(BridgeRules, SpellCheckTakesTheLanguagesOnceInFirstSeenOrder) {
  const int main_view = *host_.webview_of("main");
  auto r = send(main_view, {.key = "spellcheck_configure",
                            .body = R"({"enabled":true,"languages":["en_US","en_US","de_DE"]})"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.text, "null");
  EXPECT_TRUE(host_.spell_enabled());
  // The repeated "en_US" is dropped and the order of the rest is kept.
  EXPECT_EQ(host_.spell_languages(), (std::vector<std::string>{"en_US", "de_DE"}));
}

// Only language tags reach the engine: a list the command refuses answers the argument's error
// and leaves the engine's settings as they were.
class SpellcheckLanguages : public BridgeRules {};

TEST_F(SpellcheckLanguages, OnlyTagsOfTheEnginesFormAreTaken) {
  // 35 characters is the longest tag taken; one of the refused cases adds a 36th.
  const std::string longest(35, 'a');
  std::string sixteen = "[", seventeen;
  std::vector<std::string> sixteen_tags;
  for (int i = 0; i < 16; ++i) {
    sixteen_tags.push_back("l" + std::to_string(i));
    sixteen += (i ? ",\"" : "\"") + sixteen_tags.back() + "\"";
  }
  // Has to come before the closing bracket is added to `sixteen`: it extends the still open list
  // l0..l15 with l16, one more than allowed.
  seventeen = sixteen + ",\"l16\"]";
  sixteen += "]";
  struct Case {
    std::string languages;  // the JSON list
    bool taken;
    std::string reason;             // a refusal's reason, after the argument's name
    std::vector<std::string> kept;  // what the engine is given when taken
  };
  const Case cases[] = {
      {R"([])", true, "", {}},
      {R"(["en_US","de-CH","sr-Latn","es-419","pt_BR","en_US"])",
       true,
       "",
       {"en_US", "de-CH", "sr-Latn", "es-419", "pt_BR"}},
      {"[\"" + longest + "\"]", true, "", {longest}},
      {sixteen, true, "", sixteen_tags},
      {"[\"" + longest + "a\"]", false,
       "invalid value: string \"" + longest + "a\", expected a language tag"},
      {R"([""])", false, R"(invalid value: string "", expected a language tag)"},
      {R"(["en US"])", false, R"(invalid value: string "en US", expected a language tag)"},
      {R"(["en_US","../../etc/passwd"])", false,
       R"(invalid value: string "../../etc/passwd", expected a language tag)"},
      {R"(["de;rm"])", false, R"(invalid value: string "de;rm", expected a language tag)"},
      {R"(["fr\u00e9"])", false, "invalid value: string \"fr\u00e9\", expected a language tag"},
      {R"(["en\u0000"])", false, "invalid value: string \"en\\u0000\", expected a language tag"},
      {R"([5])", false, "invalid value: integer `5`, expected a language tag"},
      {R"(["en",null])", false, "invalid value: null, expected a language tag"},
      {R"("en_US")", false,
       R"(invalid type: string "en_US", expected a sequence of at most 16 language tags)"},
      {seventeen, false, "invalid length 17, expected a sequence of at most 16 language tags"},
  };
  const int main_view = *host_.webview_of("main");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.languages);
    // Sets a known state, enabled with "xx", before each case. The request under test then asks
    // for disabled, so the flag and the list both show whether it took effect, even for the empty
    // list.
    ASSERT_EQ(send(main_view, {.key = "spellcheck_configure",
                               .body = R"({"enabled":true,"languages":["xx"]})"})
                  .text,
              "null");
    auto r = send(main_view, {.key = "spellcheck_configure",
                              .body = R"({"enabled":false,"languages":)" + c.languages + "}"});
    if (c.taken) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.text, "null");
      EXPECT_FALSE(host_.spell_enabled());
      EXPECT_EQ(host_.spell_languages(), c.kept);
    } else {
      EXPECT_NE(r.status, 200);
      // The error is a JSON string; decoding it first lets the reasons above be written without a
      // second layer of escapes.
      auto text = ipc::parse_payload(r.text);
      ASSERT_TRUE(text.has_value()) << r.text;
      EXPECT_EQ(text->root().as_string(),
                "invalid args `languages` for command `spellcheck_configure`: " + c.reason);
      EXPECT_TRUE(host_.spell_enabled());
      EXPECT_EQ(host_.spell_languages(), std::vector<std::string>{"xx"});
    }
  }
}

TEST(BridgeKeys, PathsDecodeOrAreRefused) {
  EXPECT_EQ(host::bridge_key_of("/plugin%3Aevent%7Clisten"), "plugin:event|listen");
  EXPECT_EQ(host::bridge_key_of("/mail_list"), "mail_list");
  // A cut-off escape and one with non-hex digits give no key at all, rather than being passed on
  // undecoded.
  EXPECT_EQ(host::bridge_key_of("/bad%2"), std::nullopt);
  EXPECT_EQ(host::bridge_key_of("/bad%zz"), std::nullopt);
}

}  // namespace
}  // namespace vantrel::shell
