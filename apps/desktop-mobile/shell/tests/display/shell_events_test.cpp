// Events from the program to the pages in the real engine, and the spell-check body.

#include <gtest/gtest.h>

#include <thread>

#include "bridge_world.hpp"

namespace vantrel::shell {
namespace {

// Emits events from a separate thread into real pages and checks what their listeners recorded,
// then checks the spell-check settings a page command leaves on the host. Page scripts keep their
// results on `window`, so a later `eval` can read them. Delivery is asynchronous: a test emits,
// waits with `page_holds` for a final "mark", and only then counts ticks.
class ShellEventsE2e : public testing::BridgeSuite {
 protected:
  // Emits from a thread of its own, as the core's workers do.
  static void emit_from_worker(std::vector<std::pair<std::string, std::string>> events) {
    std::thread t([events = std::move(events)] {
      for (const auto& [name, payload] : events)
        world_->host().emit(name, payload, host::EventTarget::all());
    });
    // Joining means every emit call has returned, not that the pages have run their listeners.
    t.join();
  }
  // `condition` is pasted after "return", so it must be a single JavaScript expression; results
  // come back as JSON text, hence the comparison with "true".
  static bool page_holds(const std::string& label, const std::string& condition) {
    return world_->host().iterate_until(
        [&] { return world_->eval(label, "return " + condition + ";") == "true"; },
        std::chrono::seconds(20));
  }
};

TEST_F(ShellEventsE2e, WorkerEventsArriveInOrderUntilUnlistenAndOnlyWhereListened) {
  ASSERT_EQ(world_->eval("main", R"(
    window.__ticks = []; window.__marks = 0;
    window.__tickId = await window.__VANTREL_IPC__.listen("tick", p => window.__ticks.push(p));
    await window.__VANTREL_IPC__.listen("mark", () => window.__marks++);
    return typeof window.__tickId;)"),
            "\"number\"");
  // The world is static and may already hold this window from an earlier test.
  if (!world_->host().find("compose-1")) world_->open("compose-1");
  // A compose window's capability holds no event key: its listen is refused.
  EXPECT_EQ(world_->eval("compose-1", R"(
    window.__ticks = [];
    try { await window.__VANTREL_IPC__.listen("tick", p => window.__ticks.push(p)); return "listening"; }
    catch (e) { return e; })"),
            "\"Command plugin:event|listen not allowed by ACL\"");

  std::vector<std::pair<std::string, std::string>> events;
  // The payload carries U+2028 as raw UTF-8, a line separator that older JavaScript rejects inside
  // string literals. The literal is split because "b" would otherwise extend the \xA8 escape.
  for (int i = 0; i < 50; ++i)
    events.emplace_back("tick", "{\"n\":" + std::to_string(i) +
                                    ",\"s\":\"a\xE2\x80\xA8"
                                    "b\"}");
  events.emplace_back("mark", "null");
  emit_from_worker(std::move(events));
  ASSERT_TRUE(page_holds("main", "window.__marks === 1"));
  // Yields 50 only if each tick matches its index and text; one mismatch yields false.
  EXPECT_EQ(world_->eval("main", R"(
    return window.__ticks.every((p, i) => p.n === i && p.s === "a\u2028b") && window.__ticks.length;)"),
            "50");
  EXPECT_EQ(world_->eval("compose-1", "return window.__ticks.length;"), "0");

  // After unlisten nothing more arrives; the mark emitted after the ticks shows they were sent.
  EXPECT_EQ(world_->eval("main", R"(
    await window.__VANTREL_IPC__.unlisten("tick", window.__tickId); return true;)"),
            "true");
  emit_from_worker({{"tick", "{\"n\":50}"}, {"tick", "{\"n\":51}"}, {"mark", "null"}});
  // The "mark" listener is still registered, so the count goes from 1 to 2.
  ASSERT_TRUE(page_holds("main", "window.__marks === 2"));
  EXPECT_EQ(world_->eval("main", "return window.__ticks.length;"), "50");
}

TEST_F(ShellEventsE2e, SpellCheckTakesEachLanguageOnce) {
  EXPECT_EQ(world_->eval("main", R"(
    return await window.__VANTREL_IPC__.invoke("spellcheck_configure",
        {enabled: true, languages: ["en_US", "en_US", "de_DE"]});)"),
            "null");
  EXPECT_TRUE(world_->host().spell_checking_enabled());
  // The repeated "en_US" collapses and first-seen order is kept.
  EXPECT_EQ(world_->host().spell_checking_languages(),
            (std::vector<std::string>{"en_US", "de_DE"}));
}

}  // namespace
}  // namespace vantrel::shell
