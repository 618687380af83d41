// The recovery phrase's shield: a counter of the screens showing the phrase, window "main" kept
// out of captures while it is above zero.

#include "vantrel/shell/shell/phrase_shield.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "../support/fake_window_host.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/context/window_settings.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::shell {
namespace {

// The result of move tells whether the shield is still active afterwards. An off at zero leaves
// the count at zero, so a stray off cannot cancel a later on. From there on, on, off, off counts
// 1, 2, 1, 0.
TEST(PhraseShield, EndsOnlyAfterAsManyOffsAsOns) {
  PhraseShield shield;
  EXPECT_FALSE(shield.move(false)) << "off at zero";
  EXPECT_EQ(shield.count(), 0u);
  EXPECT_TRUE(shield.move(true));
  EXPECT_TRUE(shield.move(true));
  EXPECT_TRUE(shield.move(false)) << "on, on, off stays active";
  EXPECT_FALSE(shield.move(false));
  EXPECT_FALSE(shield.active());
  EXPECT_EQ(shield.count(), 0u);
}

// Sends the command through a fake window host as a page in window "main" would. Member order
// matters: the runtime is entered first, and access_ and registry_ come before host_, which is
// given their addresses.
class PhraseShieldCommand : public ::testing::Test {
 protected:
  PhraseShieldCommand() { add_phrase_shield_commands(registry_); }

  host::BridgeResponse shield(bool on) {
    host_.request(*host_.webview_of("main"), {.key = "recovery_phrase_shield",
                                              .body = on ? R"({"on":true})" : R"({"on":false})"});
    // The answer may need several rounds of pending work, so the host is pumped until it arrives.
    // Taking the responses afterwards lets the next request again wait for a count of one.
    EXPECT_TRUE(vantrel::testing::eventually([&] {
      host_.run_pending();
      return host_.response_count() == 1;
    }));
    auto got = host_.take_responses();
    // After a timeout an empty response is returned, so the caller's status check fails instead of
    // an empty list being indexed.
    if (got.empty()) return {};
    return std::move(got[0].response);
  }

  rt::Runtime runtime_{rt::workers(2)};
  rt::Handle::EnterGuard entered_{runtime_.handle().enter()};
  access::AccessAuthority access_ = access::AccessAuthority::for_program();
  CommandRegistry registry_;
  testing::FakeWindowHost host_{host::BridgeConfig{&access_, &registry_, nullptr, nullptr}};
  host::Window* main_ = host_.create_window(main_window_settings());
};

TEST_F(PhraseShieldCommand, ProtectsWindowMainWhileAPhraseIsShown) {
  // The counter is reached through a free function, not the fixture, so it is compared with its
  // starting value.
  const std::uint32_t before = phrase_shield().count();
  for (bool on : {true, true, false, false}) {
    auto r = shield(on);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.text, "null");
  }
  EXPECT_EQ(phrase_shield().count(), before);
  // Every request sets the window's protection again, even when nothing changes: counts 1, 2, 1, 0
  // give true, true, true, false.
  EXPECT_EQ(
      host_.fake("main")->calls(),
      (std::vector<std::string>{"set_capture_protection:true", "set_capture_protection:true",
                                "set_capture_protection:true", "set_capture_protection:false"}));
  // The lambda runs at once and sends a body without "on"; the request must still be answered, but
  // not with 200, and the count must not move.
  auto missing = [&] {
    host_.request(*host_.webview_of("main"), {.key = "recovery_phrase_shield", .body = "{}"});
    EXPECT_TRUE(vantrel::testing::eventually([&] {
      host_.run_pending();
      return host_.response_count() == 1;
    }));
    return host_.take_responses();
  }();
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_NE(missing[0].response.status, 200) << "an input failure changes nothing";
  EXPECT_EQ(phrase_shield().count(), before);
}

}  // namespace
}  // namespace vantrel::shell
