// The dispatcher finds each listed name by its exact text and follows the row's route; a name
// not listed, or listed with an empty slot, is left unanswered to the host.

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "invoke_fixture.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/ipc/reply.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::shell {
namespace {

using testing::Answers;
using testing::json_invocation;
using testing::reply_text;

// Handlers may run on several workers at once, so the map is touched only under `m`. A name that
// never ran has no entry.
struct Hits {
  std::mutex m;
  std::map<std::string, int> by_name;
  void hit(std::string_view name) {
    std::lock_guard lk(m);
    ++by_name[std::string(name)];
  }
};

// A handler for the row's route that records which row's handler ran.
Handler recording(const CommandRow& row, std::shared_ptr<Hits> hits) {
  // The name is copied and the counter shared, so a handler owns all it uses and can outlive the
  // row reference and the caller's own pointer.
  std::string name(row.name);
  auto body = [hits, name] { hits->hit(name); };
  // Each route needs its matching wrapper. A route added without a case here would fall through to
  // the empty Handler below.
  switch (row.route) {
    case Route::Glue:
      return glue_command(body);
    case Route::Inline:
      return inline_command(body);
    case Route::GlueTask:
      return glue_task_command(body);
    case Route::Async:
      return async_command(body);
  }
  return {};
}

class DispatcherTest : public ::testing::Test {
 protected:
  // The runtime comes before the guard that enters it, so the guard is released first. Replies
  // that arrive late are harmless to `answers_`: its answer functions share ownership of the list
  // they write to.
  rt::Runtime runtime_{rt::workers(2)};
  rt::Handle::EnterGuard entered_{runtime_.handle().enter()};
  Answers answers_;
};

TEST_F(DispatcherTest, EveryNameReachesItsOwnHandlerOnce) {
  auto hits = std::make_shared<Hits>();
  CommandRegistry registry;
  for (const CommandRow& r : kCommandRows) registry.add(r.name, recording(r, hits));
  EXPECT_EQ(registry.filled_count(), 355u);
  for (const CommandRow& r : kCommandRows) {
    EXPECT_TRUE(registry.ipc_invoke_handler(json_invocation(answers_, std::string(r.name), "{}")))
        << r.name;
  }
  // The task routes answer from the workers after the call has returned, so all 355 replies have
  // to be waited for.
  ASSERT_TRUE(vantrel::testing::eventually([&] { return answers_.size() == 355; }));
  std::lock_guard lk(hits->m);
  // Checked before the loop because `by_name[...]` adds a zero entry for a missing name. 355
  // entries, each with a count of 1, mean that no handler ran in another's place.
  ASSERT_EQ(hits->by_name.size(), 355u);
  for (const CommandRow& r : kCommandRows)
    EXPECT_EQ(hits->by_name[std::string(r.name)], 1) << r.name;
  // The recording bodies return nothing, which is answered as JSON null.
  for (const auto& a : answers_.take()) EXPECT_EQ(reply_text(a.reply), "ok:null") << a.command;
}

TEST_F(DispatcherTest, NearNamesAreUnmatchedAndRunNothing) {
  auto hits = std::make_shared<Hits>();
  CommandRegistry registry;
  for (const CommandRow& r : kCommandRows) registry.add(r.name, recording(r, hits));
  // Differs from `app_info` by case, a trailing space, a missing letter and an extra character;
  // the last is the empty name.
  for (const std::string_view name : {"APP_INFO", "app_info ", "app_inf", "app_info_", ""}) {
    Invocation inv = json_invocation(answers_, std::string(name), "{}");
    // `std::move` is only a cast: an unmatched call must leave `inv` untouched, since the lines
    // below still use its responder and its command.
    EXPECT_FALSE(registry.ipc_invoke_handler(std::move(inv))) << name;
    // Left with the host, which answers it.
    EXPECT_FALSE(inv.responder().answered());
    // Plays the host's part, and answers at once, so the replies are in the order of the names.
    answer_direct(inv, not_found_text(inv.command()));
  }
  const auto got = answers_.take();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(reply_text(got[0].reply), "err:\"Command APP_INFO not found\"");
  // Two spaces: one belongs to the name. The empty name below gives two as well, one from each
  // side of it.
  EXPECT_EQ(reply_text(got[1].reply), "err:\"Command app_info  not found\"");
  EXPECT_EQ(reply_text(got[4].reply), "err:\"Command  not found\"");
  std::lock_guard lk(hits->m);
  EXPECT_TRUE(hits->by_name.empty());
}

TEST_F(DispatcherTest, EmptySlotIsUnmatched) {
  CommandRegistry registry;
  Invocation inv = json_invocation(answers_, "app_info", "{}");
  EXPECT_FALSE(registry.ipc_invoke_handler(std::move(inv)));
  // The command is still readable after the move, so the invocation was not consumed.
  EXPECT_EQ(inv.command(), "app_info");
  EXPECT_FALSE(inv.responder().answered());
  EXPECT_FALSE(registry.filled("app_info"));
}

TEST(DispatcherTasks, AsyncReturnsBeforeTheTaskReadsItsArguments) {
  // A single worker, so that holding it keeps every other task from running.
  rt::Runtime runtime(rt::workers(1));
  auto entered = runtime.handle().enter();
  Answers answers;
  CommandRegistry registry;
  registry.add("mail_list", async_command(arg<std::uint32_t>("limit"),
                                          [](std::uint32_t) { return std::string("listed"); }));
  // The one worker is held until the dispatcher has returned.
  std::latch hold(1);
  // The latch is passed as a parameter, which is copied into the coroutine's frame. A capture
  // would live in the lambda object, which is gone at the end of this statement while the task
  // still runs.
  auto held = runtime.spawn("hold", [](std::latch* l) -> rt::awaitable<void> {
    l->wait();
    co_return;
  }(&hold));
  // -1 does not fit a u32. Had the dispatcher read the arguments itself, the error would already
  // be among the answers checked on the next line.
  EXPECT_TRUE(
      registry.ipc_invoke_handler(json_invocation(answers, "mail_list", R"({"limit":-1})")));
  EXPECT_EQ(answers.size(), 0u);
  hold.count_down();
  ASSERT_TRUE(vantrel::testing::eventually([&] { return answers.size() == 1; }));
  EXPECT_EQ(reply_text(answers.take()[0].reply),
            "err:\"invalid args `limit` for command `mail_list`: invalid value: integer `-1`, "
            "expected u32\"");
}

TEST(DispatcherTasks, GlueTaskReadsTheCallingWindowFromItsOwnInvocation) {
  rt::Runtime runtime(rt::workers(1));
  auto entered = runtime.handle().enter();
  Answers answers;
  CommandRegistry registry;
  std::latch host_done(1);
  // The body waits until the host's invocation has been replaced, so a label still borrowed from
  // it would show up as wrong text.
  registry.add("support_email", glue_task_command(window(), [&host_done](CallingWindow w) {
                 host_done.wait();
                 return std::string(w.label);
               }));
  {
    // The optional gives both invocations the same storage, so the second is built exactly where
    // the first one was.
    std::optional<Invocation> inv;
    inv.emplace("support_email", CallerView{"compose-7", "compose-7"}, "{}", nullptr,
                answers.answer_fn("support_email"));
    EXPECT_TRUE(registry.ipc_invoke_handler(std::move(*inv)));
    // The host's invocation is gone and its room holds another call's labels before the body
    // reads its window.
    inv.reset();
    // The new labels have nine characters like "compose-7", so a stale view would read back as all
    // z.
    inv.emplace("support_email", CallerView{"zzzzzzzzz", "zzzzzzzzz"}, "{}", nullptr, Responder());
    host_done.count_down();
    ASSERT_TRUE(vantrel::testing::eventually([&] { return answers.size() == 1; }));
  }
  EXPECT_EQ(reply_text(answers.take()[0].reply), "ok:\"compose-7\"");
}

TEST_F(DispatcherTest, GlueAnswersInCallOrder) {
  CommandRegistry registry;
  registry.add("legal_info", glue_command([] { return std::string("first"); }));
  registry.add("legal_status", glue_command([] { return std::string("second"); }));
  EXPECT_TRUE(registry.ipc_invoke_handler(json_invocation(answers_, "legal_info", "{}")));
  EXPECT_TRUE(registry.ipc_invoke_handler(json_invocation(answers_, "legal_status", "{}")));
  // There is no wait here: glue commands must have answered by the time the handler returns.
  const auto got = answers_.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(reply_text(got[0].reply), "ok:\"first\"");
  EXPECT_EQ(reply_text(got[1].reply), "ok:\"second\"");
}

// Lets captureless lambdas reach a latch that is local to the test, which sets this before it
// makes the call.
std::latch* g_first_waits = nullptr;

TEST_F(DispatcherTest, AsyncAnswersInTheOrderTheyFinish) {
  std::latch release(1);
  g_first_waits = &release;
  CommandRegistry registry;
  registry.add("mail_folders", async_command([]() -> rt::awaitable<std::string> {
                 auto wait = [] { g_first_waits->wait(); };
                 // The wait goes to a blocking thread, so the task is suspended without holding
                 // one of the two workers.
                 co_await rt::spawn_blocking(std::move(wait));
                 co_return std::string("first");
               }));
  registry.add("mail_filters", async_command([] { return std::string("second"); }));
  EXPECT_TRUE(registry.ipc_invoke_handler(json_invocation(answers_, "mail_folders", "{}")));
  EXPECT_TRUE(registry.ipc_invoke_handler(json_invocation(answers_, "mail_filters", "{}")));
  // The latch is still closed, so the only reply that can have come is that of `mail_filters`, the
  // second call. Releasing it any earlier would leave the order to chance.
  ASSERT_TRUE(vantrel::testing::eventually([&] { return answers_.size() == 1; }));
  release.count_down();
  ASSERT_TRUE(vantrel::testing::eventually([&] { return answers_.size() == 2; }));
  const auto got = answers_.take();
  EXPECT_EQ(got[0].command, "mail_filters");
  EXPECT_EQ(got[1].command, "mail_folders");
  EXPECT_EQ(reply_text(got[1].reply), "ok:\"first\"");
}

}  // namespace
}  // namespace vantrel::shell
