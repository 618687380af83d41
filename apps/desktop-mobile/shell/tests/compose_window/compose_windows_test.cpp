#include "vantrel/shell/compose_window/compose_windows.hpp"

#include <gtest/gtest.h>

#include "invoke_fixture.hpp"

namespace vantrel::shell {
namespace {

using testing::Answers;
using testing::json_invocation;
using testing::reply_text;

std::string label_of(const ComposeWindows::Reservation& r) {
  if (const auto* n = std::get_if<ComposeWindows::New>(&r)) return "new " + n->label;
  if (const auto* e = std::get_if<ComposeWindows::Existing>(&r)) return "existing " + e->label;
  return "full";
}

TEST(ComposeWindows, LabelsDraftsAndTheLimit) {
  ComposeWindows w;
  const std::string id(32, 'a');
  EXPECT_EQ(label_of(w.reserve(std::nullopt)), "new compose-1");
  w.remove("compose-1");
  EXPECT_EQ(label_of(w.reserve(std::string_view(id))), "new compose-2");
  EXPECT_EQ(label_of(w.reserve(std::string(32, 'A'))), "existing compose-2");
  EXPECT_EQ(w.draft_of("compose-2"), id);
  // A window opened without a draft and saved later is found by its draft.
  EXPECT_EQ(label_of(w.reserve(std::nullopt)), "new compose-3");
  w.set_draft("compose-3", std::string(32, 'B'));
  EXPECT_EQ(label_of(w.reserve(std::string(32, 'b'))), "existing compose-3");
  for (int i = 0; i < 14; ++i)
    ASSERT_TRUE(std::holds_alternative<ComposeWindows::New>(w.reserve(std::nullopt)));
  EXPECT_EQ(label_of(w.reserve(std::nullopt)), "full");
  w.remove("compose-4");
  EXPECT_EQ(label_of(w.reserve(std::nullopt)), "new compose-18");
  EXPECT_EQ(w.take_all().size(), 16u);
  EXPECT_TRUE(w.labels().empty());
}

TEST(ComposeWindows, LabelAndIdChecks) {
  for (const char* ok : {"compose-1", "compose-18446744073709551615"})
    EXPECT_TRUE(valid_compose_label(ok)) << ok;
  for (const char* bad : {"main", "compose-", "compose-x", "compose-123456789012345678901"})
    EXPECT_FALSE(valid_compose_label(bad)) << bad;
  EXPECT_TRUE(valid_draft_id_text(std::string(32, 'F')));
  EXPECT_FALSE(valid_draft_id_text(std::string(31, 'f')));
  EXPECT_FALSE(valid_draft_id_text(std::string(33, 'f')));
  std::string with_g(31, 'f');
  with_g.push_back('g');
  EXPECT_FALSE(valid_draft_id_text(with_g));
}

TEST(ComposeWindows, PlacementTable) {
  const std::vector<PixelRect> two = {{0, 0, 1920, 1040}, {1920, 0, 1920, 1040}};
  const struct {
    const char* name;
    PixelRect main;
    std::int64_t w, h;
    std::vector<PixelRect> monitors;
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
  for (const auto& c : cases)
    EXPECT_EQ(place_compose_window(c.main, c.w, c.h, c.monitors), c.expected) << c.name;
}

TEST(ComposeWindows, NavigationGuard) {
  for (const char* ok : {"vantrel-ui://localhost/index.html", "VANTREL-UI://LOCALHOST/#compose",
                         "https://vantrel-ui.localhost/index.html?x=1"})
    EXPECT_TRUE(compose_navigation_allowed(ok)) << ok;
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
  auto call = [&](const std::string& command, const std::string& body, const std::string& label) {
    EXPECT_TRUE(registry.ipc_invoke_handler(
        json_invocation(answers, command, body, states, Caller{label, label})));
    auto all = answers.take();
    return all.empty() ? std::string() : reply_text(all.back().reply);
  };
  const std::string not_found = "err:{\"code\":\"not_found\",\"message\":\"Not found.\"}";
  EXPECT_EQ(call("window_compose_draft", "{}", "main"), not_found);
  ASSERT_EQ(label_of(windows->reserve(std::nullopt)), "new compose-1");
  EXPECT_EQ(call("window_compose_draft", "{}", "compose-1"), "ok:null");
  const std::string id(32, 'C');
  EXPECT_EQ(call("window_compose_saved", R"({"draftId":")" + id + R"("})", "compose-1"), "ok:null");
  EXPECT_EQ(call("window_compose_draft", "{}", "compose-1"), "ok:\"" + std::string(32, 'c') + "\"");
  EXPECT_EQ(call("window_compose_saved", R"({"draftId":"abc"})", "compose-1"), not_found);
}

}  // namespace
}  // namespace vantrel::shell
