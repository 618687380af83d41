/*
 * Tests the state that tracks compose windows, first alone and then behind its commands. The plain
 * tests call the reservation, label, draft id, placement and navigation rules directly, with no
 * window host. The fixture tests send JSON commands through a registry to a fake host: the open
 * runs on a worker, its window work is drained on the test's thread, and the calls recorded by the
 * fake windows are compared. State and host must agree throughout, so the tests check the list of
 * labels next to the windows themselves.
 */
#include "vantrel/shell/compose_window/compose_windows.hpp"

#include <gtest/gtest.h>

#include "../support/fake_window_host.hpp"
#include "invoke_fixture.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::shell {
namespace {

using testing::Answers;
using testing::json_invocation;
using testing::reply_text;

// Flattens the three outcomes of a reservation into one text, so a test can compare kind and label
// together. Whatever is neither New nor Existing reads as "full".
std::string label_of(const ComposeWindows::Reservation& r) {
  if (const auto* n = std::get_if<ComposeWindows::New>(&r)) return "new " + n->label;
  if (const auto* e = std::get_if<ComposeWindows::Existing>(&r)) return "existing " + e->label;
  return "full";
}

TEST(ComposeWindows, LabelsDraftsAndTheLimit) {
  ComposeWindows w;
  const std::string id(32, 'a');
  EXPECT_EQ(label_of(w.reserve(std::nullopt)), "new compose-1");
  // Removing compose-1 does not give its number back: the next reservation is compose-2.
  w.remove("compose-1");
  EXPECT_EQ(label_of(w.reserve(std::string_view(id))), "new compose-2");
  // Draft ids match without regard to case, because they are kept in lower case. Thirty-two 'A'
  // find the window reserved with thirty-two 'a', and draft_of returns the lower-case form.
  EXPECT_EQ(label_of(w.reserve(std::string(32, 'A'))), "existing compose-2");
  EXPECT_EQ(w.draft_of("compose-2"), id);
  // A window opened without a draft and saved later is found by its draft.
  EXPECT_EQ(label_of(w.reserve(std::nullopt)), "new compose-3");
  w.set_draft("compose-3", std::string(32, 'B'));
  EXPECT_EQ(label_of(w.reserve(std::string(32, 'b'))), "existing compose-3");
  // compose-2 and compose-3 are open here, so 14 more (compose-4 to compose-17) reach the limit of
  // 16.
  for (int i = 0; i < 14; ++i)
    ASSERT_TRUE(std::holds_alternative<ComposeWindows::New>(w.reserve(std::nullopt)));
  EXPECT_EQ(label_of(w.reserve(std::nullopt)), "full");
  w.remove("compose-4");
  // The refused reservation used up no number: after compose-17 the next label is compose-18, not
  // compose-19.
  EXPECT_EQ(label_of(w.reserve(std::nullopt)), "new compose-18");
  EXPECT_EQ(w.take_all().size(), 16u);
  EXPECT_TRUE(w.labels().empty());
}

TEST(ComposeWindows, LabelAndIdChecks) {
  // The longer accepted number is the largest 64-bit unsigned value, with 20 digits. The refused
  // one below has 21.
  for (const char* ok : {"compose-1", "compose-18446744073709551615"})
    EXPECT_TRUE(valid_compose_label(ok)) << ok;
  for (const char* bad : {"main", "compose-", "compose-x", "compose-123456789012345678901"})
    EXPECT_FALSE(valid_compose_label(bad)) << bad;
  EXPECT_TRUE(valid_draft_id_text(std::string(32, 'F')));
  EXPECT_FALSE(valid_draft_id_text(std::string(31, 'f')));
  EXPECT_FALSE(valid_draft_id_text(std::string(33, 'f')));
  // With 'g' added the text has the right length of 32, so the refusal can come from the character
  // alone.
  std::string with_g(31, 'f');
  with_g.push_back('g');
  EXPECT_FALSE(valid_draft_id_text(with_g));
}

TEST(ComposeWindows, PlacementTable) {
  // Rectangles are x, y, width, height. The second monitor starts at x 1920, where the first one
  // ends.
  const std::vector<PixelRect> two = {{0, 0, 1920, 1040}, {1920, 0, 1920, 1040}};
  const struct {
    const char* name;
    PixelRect main;
    std::int64_t w, h;
    std::vector<PixelRect> monitors;
    // An empty optional means the window is not placed. The last member of a Placement holds a new
    // size only when the wanted one does not fit the monitor.
    std::optional<Placement> expected;
  } cases[] = {
      {"main across two monitors: the one holding its centre",
       {1500, 100, 1000, 800},
       760,
       640,
       two,
       Placement{1920, 180, std::nullopt}},
      {"centred on one monitor",
       {100, 100, 1000, 800},
       760,
       640,
       two,
       Placement{220, 180, std::nullopt}},
      {"centre outside every monitor: the largest overlap",
       {-900, -600, 1000, 1000},
       760,
       640,
       {{-1920, 600, 1920, 1040}, {0, 0, 1920, 1040}},
       Placement{0, 0, std::nullopt}},
      {"larger than the work area: shrunk to it at its top-left",
       {0, 0, 800, 600},
       2000,
       1200,
       {{0, 0, 1280, 1000}},
       Placement{0, 0, std::pair<std::int64_t, std::int64_t>{1280, 1000}}},
      {"no monitor: not placed", {0, 0, 800, 600}, 760, 640, {}, std::nullopt},
  };
  // The first case traced: main's centre is (1500 + 500, 100 + 400) = (2000, 500), on the second
  // monitor. Centring 760 by 640 there gives (1620, 180), and x is pushed to that monitor's left
  // edge, 1920. In the third case main covers 100 by 400 pixels of the second monitor and none of
  // the first, so the second is chosen and (-780, -420) is pushed to (0, 0).
  for (const auto& c : cases)
    EXPECT_EQ(place_compose_window(c.main, c.w, c.h, c.monitors), c.expected) << c.name;
}

TEST(ComposeWindows, NavigationGuard) {
  // The interface is reached by its own scheme or by an https host name, and scheme and host match
  // in any case. Path, query and fragment are free.
  for (const char* ok : {"vantrel-ui://localhost/index.html", "VANTREL-UI://LOCALHOST/#compose",
                         "https://vantrel-ui.localhost/index.html?x=1"})
    EXPECT_TRUE(compose_navigation_allowed(ok)) << ok;
  // The host must match whole: "localhost.example" only begins like the allowed one and is
  // refused.
  for (const char* bad : {"https://example.invalid/", "vantrel-ui://localhost.example/",
                          "file:///etc/passwd", "javascript:alert(1)", "http://localhost/"})
    EXPECT_FALSE(compose_navigation_allowed(bad)) << bad;
}

TEST(ComposeWindows, SelfCommandsActOnTheCallingWindow) {
  CommandRegistry registry;
  add_compose_window_commands(registry);
  auto windows = std::make_shared<ComposeWindows>();
  auto states = std::make_shared<StateRegistry>();
  states->add(windows);
  states->close();
  Answers answers;
  // Takes the answer straight after the handler returns, so it suits commands that reply before
  // returning. With no reply yet it gives an empty string, which matches none of the expected
  // texts.
  auto call = [&](const std::string& command, const std::string& body, const std::string& label) {
    EXPECT_TRUE(registry.ipc_invoke_handler(
        json_invocation(answers, command, body, states, Caller{label, label})));
    auto all = answers.take();
    return all.empty() ? std::string() : reply_text(all.back().reply);
  };
  const std::string not_found = "err:{\"code\":\"not_found\",\"message\":\"Not found.\"}";
  // The commands find their window by the caller's label. "main" has no entry among the compose
  // windows, so it gets not_found.
  EXPECT_EQ(call("window_compose_draft", "{}", "main"), not_found);
  ASSERT_EQ(label_of(windows->reserve(std::nullopt)), "new compose-1");
  EXPECT_EQ(call("window_compose_draft", "{}", "compose-1"), "ok:null");
  const std::string id(32, 'C');
  EXPECT_EQ(call("window_compose_saved", R"({"draftId":")" + id + R"("})", "compose-1"), "ok:null");
  // The id was sent as upper-case 'C' and comes back in lower case, as the state stores it.
  EXPECT_EQ(call("window_compose_draft", "{}", "compose-1"), "ok:\"" + std::string(32, 'c') + "\"");
  // A malformed draft id gets the same not_found as an unknown window.
  EXPECT_EQ(call("window_compose_saved", R"({"draftId":"abc"})", "compose-1"), not_found);
}

// The window commands run by a host with window "main" spanning the monitors the test gives,
// as the program runs them: the asynchronous open on a worker, the main-thread work drained here.
class ComposeWindowsHost : public ::testing::Test {
 protected:
  void SetUp() override {
    add_compose_window_commands(registry_);
    states_->add(windows_);
    host::HostAppSettings settings;
    settings.states = states_;
    app_ = std::make_shared<host::HostApp>(host_, settings);
    WindowSettings main;
    main.label = "main";
    host_.create_window(main);
    main_ = host_.fake("main");
    // Main's centre is (600, 500), the point the placement expectations start from.
    main_->set_outer_rect(PixelRect{100, 100, 1000, 800});
    main_->set_monitors({{0, 0, 1920, 1040}});
  }

  // The command from window `label`, its main-thread work run until it answers.
  std::string call(std::string command, std::string body = "{}", std::string label = "main") {
    testing::Answers answers;
    Invocation inv =
        testing::json_invocation(answers, command, std::move(body), states_, Caller{label, label});
    inv.set_app(app_);
    EXPECT_TRUE(registry_.ipc_invoke_handler(std::move(inv))) << command;
    // The pending work has to be run again and again on this thread: the worker posts it at a
    // moment the test can't know, and the open doesn't answer until it has run.
    EXPECT_TRUE(vantrel::testing::eventually([&] {
      host_.run_pending();
      return answers.size() == 1;
    })) << command;
    auto got = answers.take();
    // "answers" stands for a count of replies other than one. It equals no expected reply, so the
    // comparison at the caller fails.
    return got.size() == 1 ? testing::reply_text(got[0].reply) : "answers";
  }
  // Keeps only the moves and size changes, in the order they were made. The label must name a
  // window the host has, because the result of fake() is used unchecked.
  std::vector<std::string> placement_calls(std::string_view label) {
    std::vector<std::string> out;
    for (const auto& c : host_.fake(label)->calls())
      if (c.starts_with("move_to") || c.starts_with("set_outer_size")) out.push_back(c);
    return out;
  }

  // Members are built from the top down and destroyed in reverse. The runtime therefore exists
  // before the guard that enters it, the registry before the host that holds its address, and the
  // app goes before the host it was built on.
  rt::Runtime runtime_{rt::workers(1)};
  rt::Handle::EnterGuard entered_{runtime_.handle().enter()};
  CommandRegistry registry_;
  testing::FakeWindowHost host_{host::BridgeConfig{nullptr, &registry_, nullptr, nullptr}};
  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  std::shared_ptr<ComposeWindows> windows_ = std::make_shared<ComposeWindows>();
  std::shared_ptr<host::HostApp> app_;
  testing::FakeWindow* main_ = nullptr;
};

const std::string kNotFound = R"(err:{"code":"not_found","message":"Not found."})";

TEST_F(ComposeWindowsHost, OpenBuildsAnOwnedWindowOfTheInterfaceCentredOverMain) {
  EXPECT_EQ(call("window_compose_open"), "ok:null");
  testing::FakeWindow* w = host_.fake("compose-1");
  ASSERT_NE(w, nullptr);
  const WindowSettings* s = host_.settings_of("compose-1");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->title, "Quenvale");
  // The minimum sizes are optionals read without a check: a window made without them is a broken
  // precondition here, not a failed comparison.
  EXPECT_EQ(std::tuple(s->width, s->height, *s->min_width, *s->min_height),
            std::tuple(760.0, 640.0, 420.0, 360.0));
  EXPECT_EQ(s->parent, "main");
  const auto webview = host_.webview_of("compose-1");
  ASSERT_TRUE(webview.has_value());
  EXPECT_EQ(host_.url_of(*webview), "vantrel-ui://localhost/index.html?window=compose-1");
  // Centred over main's centre (600, 500).
  EXPECT_EQ(placement_calls("compose-1"), (std::vector<std::string>{"move_to:220,180"}));
  const auto calls = w->calls();
  // Only the last three calls are compared, as the order of the steps that bring the window
  // forward; what came before them is left open.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"show", "unminimize", "focus"}));
  // The page may stay on the interface's own pages only.
  EXPECT_TRUE(host_.navigation_allowed("compose-1", "vantrel-ui://localhost/index.html"));
  EXPECT_FALSE(host_.navigation_allowed("compose-1", "https://example.invalid/"));
  // Closed from itself: its entry goes, and the next window is compose-2.
  EXPECT_EQ(call("window_compose_close", "{}", "main"), kNotFound);
  EXPECT_EQ(call("window_compose_close", "{}", "compose-1"), "ok:null");
  EXPECT_TRUE(w->destroyed());
  EXPECT_TRUE(windows_->labels().empty());
  EXPECT_EQ(call("window_compose_open"), "ok:null");
  EXPECT_EQ(windows_->labels(), (std::vector<std::string>{"compose-2"}));
}

TEST_F(ComposeWindowsHost, ADraftOpenTwiceIsBroughtForwardAndTheSeventeenthIsRefused) {
  const std::string upper(32, 'A');
  EXPECT_EQ(call("window_compose_open", R"({"draftId":")" + std::string(32, 'a') + R"("})"),
            "ok:null");
  // Minimized first, so that the second open has something to undo: it must restore and focus this
  // window instead of making another.
  host_.fake("compose-1")->minimize();
  EXPECT_EQ(call("window_compose_open", R"({"draftId":")" + upper + R"("})"), "ok:null");
  EXPECT_EQ(windows_->labels(), (std::vector<std::string>{"compose-1"}));
  EXPECT_FALSE(host_.fake("compose-1")->minimized());
  EXPECT_EQ(host_.fake("compose-1")->calls().back(), "focus");
  // The first id is too short and the second has letters outside the hex digits. Neither opens a
  // window, so the count below still starts from one.
  for (const char* bad :
       {R"({"draftId":"abc"})", R"({"draftId":"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"})"})
    EXPECT_EQ(call("window_compose_open", bad), kNotFound) << bad;
  // Fifteen more next to compose-1 make 16, with labels up to compose-16. The refused open takes
  // no number, which is why the window opened after compose-3 goes is compose-17.
  for (int i = 0; i < 15; ++i) ASSERT_EQ(call("window_compose_open"), "ok:null");
  EXPECT_EQ(
      call("window_compose_open"),
      R"(err:{"code":"invalid_setting","message":"That setting is not one of the available choices."})");
  EXPECT_EQ(windows_->labels().size(), 16u);
  // A window destroyed by the person leaves room for the next.
  host_.fake("compose-3")->destroy();
  EXPECT_EQ(call("window_compose_open"), "ok:null");
  EXPECT_NE(host_.fake("compose-17"), nullptr);
  // The lock destroys every one at once and empties the state.
  close_compose_windows(host_, *windows_);
  EXPECT_TRUE(windows_->labels().empty());
  EXPECT_EQ(host_.fake("compose-1"), nullptr);
  EXPECT_EQ(host_.fake("compose-17"), nullptr);
}

TEST_F(ComposeWindowsHost, PlacementOnTheMonitorsOfMain) {
  const struct {
    const char* name;
    PixelRect main;
    std::vector<PixelRect> monitors;
    std::vector<std::string> calls;
  } cases[] = {
      {"main across two monitors: the one holding its centre",
       {1500, 100, 1000, 800},
       {{0, 0, 1920, 1040}, {1920, 0, 1920, 1040}},
       {"move_to:1920,180"}},
      {"centre outside every monitor: the largest overlap",
       {-900, -600, 1000, 1000},
       {{-1920, 600, 1920, 1040}, {0, 0, 1920, 1040}},
       {"move_to:0,0"}},
      {"larger than the work area: shrunk at its top-left",
       {0, 0, 600, 400},
       {{0, 0, 700, 500}},
       {"set_outer_size:700x500", "move_to:0,0"}},
      {"no monitor: not placed", {0, 0, 800, 600}, {}, {}},
  };
  // One host serves the whole table: main is moved and its monitors replaced before each open. In
  // the fourth case 760 by 640 does not fit 700 by 500, so the size is set first and the move
  // follows.
  for (const auto& c : cases) {
    main_->set_outer_rect(c.main);
    main_->set_monitors(c.monitors);
    ASSERT_EQ(call("window_compose_open"), "ok:null") << c.name;
    // Label numbers keep rising from case to case, so the label is read back from the state. The
    // close at the end of each round leaves just one to find.
    const std::string label = windows_->labels().back();
    EXPECT_EQ(placement_calls(label), c.calls) << c.name;
    close_compose_windows(host_, *windows_);
  }
  // Without a main window the window is made unowned and not placed.
  main_->destroy();
  ASSERT_EQ(call("window_compose_open"), "ok:null");
  const std::string label = windows_->labels().back();
  // With main gone there is neither an owner to name nor a rectangle to centre over. The open
  // still answers ok.
  EXPECT_FALSE(host_.settings_of(label)->parent.has_value());
  EXPECT_TRUE(placement_calls(label).empty());
}

}  // namespace
}  // namespace vantrel::shell
