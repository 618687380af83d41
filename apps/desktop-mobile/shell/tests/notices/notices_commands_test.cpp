/*
 * Drives the notices commands through the registry and checks both their replies and the settings
 * section they store. An accepted id joins an ordered set of seen ids in the session's settings; a
 * reset empties the set and raises a generation count, by which a merge between devices decides
 * whose marks hold. Without a session, reading answers an empty list and writing fails, so the
 * other tests attach one first.
 */
#include "vantrel/shell/notices/notices.hpp"

#include <gtest/gtest.h>

#include "../support/running_session.hpp"
#include "shell/shell_fixture.hpp"
#include "vantrel/shell/legal/legal.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell {
namespace {

// The same refusal answers a malformed id and a new id when the set is full.
const std::string kRefused =
    R"(err:{"code":"invalid_setting","message":"That setting is not one of the available choices."})";

class NoticesCommands : public testing::RunningSessionSuite<NoticesCommands> {
 protected:
  void SetUp() override {
    RunningSessionSuite::SetUp();
    if (HasFatalFailure()) return;
    add_notices_commands(registry_);
    app_->states().add(std::make_shared<Slot>(Slot{cell_}));
  }
  std::string call(std::string command, std::string body = "{}") {
    return testing::invoke(registry_, app_, std::move(command), std::move(body));
  }
  // The id goes into the JSON unescaped, so it must hold no quote or backslash.
  std::string mark(std::string_view id) {
    return call("notices_mark", R"({"id":")" + std::string(id) + "\"}");
  }
  // Reads the session's settings directly, past the commands, so it needs an attached session.
  proto::NoticesPrefs stored() const {
    return running_->app()->settings->current().sections.notices;
  }

  CommandRegistry registry_;
  std::shared_ptr<testing::FakeShellApp> app_ = std::make_shared<testing::FakeShellApp>();
};

TEST_F(NoticesCommands, WithoutASessionNothingIsSeenAndNothingIsWritten) {
  EXPECT_EQ(call("notices_seen"), "ok:[]");
  const std::string not_initialized =
      R"(err:{"code":"not_initialized","message":"No account has been set up on this device yet."})";
  EXPECT_EQ(mark("welcome"), not_initialized);
  EXPECT_EQ(call("notices_reset"), not_initialized);
}

TEST_F(NoticesCommands, IdsAreMarkedOnceAndCheckedByte) {
  running_->attach();
  EXPECT_EQ(mark("welcome"), "ok:null");
  EXPECT_EQ(mark("welcome"), "ok:null");
  EXPECT_EQ(call("notices_seen"), R"(ok:["welcome"])");
  EXPECT_EQ(running_->saves->size(), 2u);  // saved also when nothing changed
  const std::string max(48, 'a');
  // Capitals, apostrophes, spaces and the empty id are refused, while digits, dots, underscores
  // and hyphens pass. The length limit is 48: max fits, and one more character does not.
  const std::pair<std::string, bool> cases[] = {
      {"Welcome", false}, {"what's-new", false}, {"", false},        {"new tab", false},
      {max, true},        {max + "a", false},    {"v1.2_x-y", true},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(mark(id), ok ? "ok:null" : kRefused) << id;
  // The list follows the set's byte order, not the order of marking: "a…" before "v…" before
  // "welcome".
  EXPECT_EQ(call("notices_seen"), "ok:[\"" + max + "\",\"v1.2_x-y\",\"welcome\"]");
}

TEST_F(NoticesCommands, AtMost128AreKept) {
  proto::AppSettings full;
  // Fills the set with n1000 to n1127, so n1000 below is a repeat, accepted even at the limit, and
  // n9999 would be the 129th.
  for (int i = 0; i < 128; ++i) full.sections.notices.seen.insert("n" + std::to_string(1000 + i));
  running_->attach(full);
  EXPECT_EQ(mark("n1000"), "ok:null");
  EXPECT_EQ(mark("n9999"), kRefused);
  EXPECT_EQ(stored().seen.size(), 128u);
}

TEST_F(NoticesCommands, AResetClearsTheMarksOnEveryDevice) {
  running_->attach();
  EXPECT_EQ(mark("welcome"), "ok:null");
  // Copied before the reset, this stands for a device that has not heard of it yet.
  const proto::NoticesPrefs other_device = stored();
  testing::WarnLog quiet;
  EXPECT_EQ(call("notices_reset"), "ok:null");
  EXPECT_EQ(call("notices_seen"), "ok:[]");
  EXPECT_EQ(stored().generation, other_device.generation + 1);
  // The device still holding the old marks loses them when the reset reaches it.
  EXPECT_EQ(notices_section_merge(other_device, stored()), stored());
  // The higher generation wins whole, whichever side it is passed on, so devices merging in
  // different orders agree.
  EXPECT_EQ(notices_section_merge(stored(), other_device), stored());
  // Equal resets join.
  proto::NoticesPrefs a{3, {"alpha"}}, b{3, {"beta"}};
  EXPECT_EQ(notices_section_merge(a, b).seen, (std::set<std::string>{"alpha", "beta"}));
}

TEST_F(NoticesCommands, TheResetCountStopsAtItsLargestValue) {
  proto::AppSettings top;
  top.sections.notices.generation = UINT32_MAX;
  running_->attach(top);
  // Wrapping to 0 would make this reset lose every merge against marks of a higher generation, so
  // the count stays at its maximum.
  EXPECT_EQ(call("notices_reset"), "ok:null");
  EXPECT_EQ(stored().generation, UINT32_MAX);
}

}  // namespace
}  // namespace vantrel::shell
