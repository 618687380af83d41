// Every invocation is answered exactly once: racing answers deliver one, and an invocation
// released unanswered (dropped, its task aborted or failed) answers the internal error.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "invoke_fixture.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/ipc/reply.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::shell {
namespace {

using testing::Answers;
using testing::json_invocation;
using testing::reply_text;

// The full reply for an unanswered call. ResultsByType expects the same text for a body that
// returns the Internal error kind.
constexpr std::string_view kInternal =
    R"(err:{"code":"internal","message":"Something went wrong."})";

// Installs a capturing logger for the scope of a test. The tests declare it first, so it is
// destroyed last and still catches what invocations log when they are released.
class CapturedLog {
 public:
  // Uses layer_ although it is declared further down: members are initialised before the
  // constructor body runs. The filter is set at Warn, the level at which an unanswered command is
  // logged.
  CapturedLog() { rt::log::replace(rt::log::Filter::level(rt::log::Level::Warn), {layer_}); }
  ~CapturedLog() { rt::log::uninstall(); }
  // Shared with the installed logger, so a test can read the events while logging is still active.
  std::shared_ptr<rt::log::CaptureLayer> layer_ = std::make_shared<rt::log::CaptureLayer>();
};

// All threads answer through the one invocation. The answer that gets through returns true and the
// others return false, so won must end at exactly 1.
TEST(Responder, RacingAnswersDeliverOne) {
  Answers answers;
  Invocation inv = json_invocation(answers, "legal_info", "{}");
  std::atomic<int> won{0};
  // The count must match the number of threads started below: with fewer arrivals every thread
  // would wait forever. The latch releases them together to make the answers collide.
  std::latch start(64);
  std::vector<std::thread> threads;
  for (int i = 0; i < 64; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      if (inv.responder().answer(JsonSuccess{std::to_string(i)})) ++won;
    });
  }
  // Joining first means the counter and the collected answers are final when they are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(answers.take().size(), 1u);
}

// Leaving the inner block destroys the invocation with no answer given, which must both reply with
// the internal error and log one warning naming the command.
TEST(Responder, DroppedInvocationAnswersInternal) {
  CapturedLog log;
  Answers answers;
  { Invocation inv = json_invocation(answers, "mail_list", "{}"); }
  const auto got = answers.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(reply_text(got[0].reply), kInternal);
  const auto events = log.layer_->named("command_unanswered");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, rt::log::Level::Warn);
  // Compares the whole field list, so an added field would fail the test as well as a wrong
  // command name.
  EXPECT_EQ(events[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"command", "mail_list"}}));
}

// A moved invocation takes its answer along: the one moved from answers nothing, and the one
// assigned over answers its own call first.
TEST(Responder, MovedInvocationAnswersOnceWhereItWent) {
  Answers answers;
  {
    Invocation a = json_invocation(answers, "mail_list", "{}");
    Invocation b = json_invocation(answers, "legal_info", "{}");
    // Overwriting b releases its legal_info call, which is answered with the internal error at
    // once. The mail_list call now belongs to b, hence one answer so far.
    b = std::move(a);
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_EQ(b.command(), "mail_list");
    EXPECT_TRUE(reply_null(b));
  }
  const auto got = answers.take();
  // One answer for each of the two calls. When the block ended, a had nothing left to answer and b
  // had already replied.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].command, "legal_info");
  EXPECT_EQ(reply_text(got[0].reply), kInternal);
  EXPECT_EQ(got[1].command, "mail_list");
  EXPECT_EQ(reply_text(got[1].reply), "ok:null");
}

// A copy of an invocation's responder moves its holder to the heap with the command's name:
// copies outlive the invocation, the invocation still reads its texts after it was moved, and
// the last copy released unanswered answers once, naming the command.
TEST(Responder, CopiesKeepTheCallUntilTheLastOneIsReleased) {
  // The first part follows one call from its making to the release of its last copy, and the
  // second checks that a copy and its invocation share a single answer.
  CapturedLog log;
  Answers answers;
  const std::string name = "business_sponsor_upgrade_checkout";  // longer than any inline string
  const std::string body = R"({"plan":"a plan name longer than a short string"})";
  // Declared outside the block so that one copy outlives the invocation and the other copy.
  std::optional<Responder> kept;
  {
    Invocation made = json_invocation(answers, name, body);
    // Moved before anything is read, so the command and the body must still be readable from the
    // new place.
    Invocation inv = std::move(made);
    EXPECT_EQ(inv.command(), name);
    EXPECT_EQ(inv.read<std::string>("plan"), "a plan name longer than a short string");
    kept.emplace(inv.responder());
    // A second copy, destroyed unanswered at the end of the block while kept still exists. It must
    // not trigger the internal error.
    Responder second = *kept;
    EXPECT_FALSE(second.answered());
  }
  // The invocation and one copy are gone and nothing has been answered, so the remaining copy
  // alone keeps the call open.
  EXPECT_EQ(answers.size(), 0u);
  // Releases the last holder. The reply and the warning must still carry the command's name,
  // though the invocation it came from is gone.
  kept.reset();
  const auto got = answers.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].command, name);
  EXPECT_EQ(reply_text(got[0].reply), kInternal);
  const auto events = log.layer_->named("command_unanswered");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"command", name}}));

  // Answered through a copy, the invocation's own release adds nothing.
  {
    Invocation inv = json_invocation(answers, "legal_info", "{}");
    Responder copy = inv.responder();
    EXPECT_TRUE(copy.answer(JsonSuccess{"1"}));
    // Refused because the copy has already answered the same call. The reply stays "ok:1" and the
    // value 2 is dropped.
    EXPECT_FALSE(inv.responder().answer(JsonSuccess{"2"}));
    EXPECT_TRUE(inv.responder().answered());
  }
  const auto second = answers.take();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(reply_text(second[0].reply), "ok:1");
}

// Made with the host's answer function, an invocation keeps its own copies of its texts: every
// length from none to well past the invocation's own room arrives whole, also after a move, next
// to texts of other lengths.
TEST(Responder, TextsOfEveryLengthArriveWhole) {
  // The window label takes n characters and the webview label the remaining 120 - n. At n = 30
  // they are 30 and 90, and at either end one is empty while the other is longest.
  constexpr std::size_t kLongest = 120;
  Answers answers;
  for (std::size_t n = 0; n <= kLongest; ++n) {
    const std::string command(n, 'c');
    const std::string value(n, 'v');
    const std::string body = R"({"k":")" + value + R"("})";
    const Caller caller{std::string(n, 'w'), std::string(kLongest - n, 'b')};
    // command, body and caller are locals of this round, and the move that follows makes the texts
    // survive a change of place as well.
    Invocation made = json_invocation(answers, command, body, nullptr, caller);
    Invocation inv = std::move(made);
    EXPECT_EQ(inv.command(), command) << n;
    EXPECT_EQ(inv.read<std::string>("k"), value) << n;
    EXPECT_EQ(inv.caller().window, caller.window) << n;
    EXPECT_EQ(inv.caller().webview, caller.webview) << n;
    EXPECT_TRUE(inv.responder().answer(JsonSuccess{"null"}));
  }
  // Lengths 0 to 120 inclusive make 121 calls, each with one answer.
  EXPECT_EQ(answers.take().size(), kLongest + 1);
}

// Calls made on one thread, moved to others and answered and released there, while those threads
// make and answer calls of their own: every call reads its own body and is answered once.
TEST(Responder, CallsAnsweredOnOtherThreadsReadTheirOwnBodies) {
  // The main thread makes calls numbered 0 to 199, and four workers take them over, answering one
  // call of their own beside each.
  constexpr int kThreads = 4;
  constexpr int kCalls = 200;
  Answers answers;
  std::mutex m;
  std::vector<Invocation> handed;
  std::atomic<bool> made_all{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (;;) {
        std::optional<Invocation> inv;
        {
          // The lock covers just the taking of a call. Reading and answering happen outside it, so
          // workers do this at the same time as one another and as the making of new calls.
          std::lock_guard lk(m);
          if (!handed.empty()) {
            inv.emplace(std::move(handed.back()));
            handed.pop_back();
          }
        }
        if (!inv) {
          // The list is checked again under the lock because the flag may be set after the first
          // look. A worker can find the list empty, then the last call is pushed and made_all set;
          // returning on the flag alone could leave that call behind.
          if (made_all.load()) {
            std::lock_guard lk(m);
            if (handed.empty()) return;
          }
          std::this_thread::yield();
          continue;
        }
        // The worker's own call.
        Invocation own = json_invocation(answers, "legal_info", R"({"n":-1})");
        // The worker's own call carries -1, a number no handed call has, so a mix-up between the
        // two bodies would show.
        EXPECT_EQ(own.read<int>("n").value_or(0), -1);
        reply_null(own);
        // A failed read gives -2, which the range check at the end rejects.
        const int n = inv->read<int>("n").value_or(-2);
        reply_value(*inv, n);
      }
    });
  }
  for (int i = 0; i < kCalls; ++i) {
    Invocation inv = json_invocation(answers, "legal_info", "{\"n\":" + std::to_string(i) + "}");
    // Taken after the call is made, so building invocations overlaps with the workers' own work.
    std::lock_guard lk(m);
    handed.push_back(std::move(inv));
  }
  // Set after the last push, which lets a worker treat the flag together with an empty list as the
  // end.
  made_all = true;
  for (auto& w : workers) w.join();
  std::vector<int> seen(kCalls, 0);
  int own = 0;
  for (const auto& a : answers.take()) {
    const std::string text = reply_text(a.reply);
    if (text == "ok:null") {
      ++own;
      continue;
    }
    // Skips the three characters of "ok:" to reach the number, so "ok:17" gives 17.
    const int n = std::stoi(text.substr(3));
    // Stops the test before an out-of-range number could index past the end of seen.
    ASSERT_TRUE(n >= 0 && n < kCalls) << text;
    ++seen[static_cast<std::size_t>(n)];
  }
  // Every handed call is paired with one own call, so the null replies must number 200 too, and
  // each number must have come back once.
  EXPECT_EQ(own, kCalls);
  EXPECT_EQ(seen, std::vector<int>(kCalls, 1));
}

// The counterpart of the dropped invocation: once answered, the release adds neither a second
// reply nor a warning.
TEST(Responder, AnsweredInvocationLogsNothingWhenDropped) {
  CapturedLog log;
  Answers answers;
  {
    Invocation inv = json_invocation(answers, "legal_info", "{}");
    reply_null(inv);
  }
  EXPECT_EQ(answers.take().size(), 1u);
  EXPECT_TRUE(log.layer_->named("command_unanswered").empty());
}

TEST(Responder, TaskAbortedByShutdownAnswersInternal) {
  CapturedLog log;
  Answers answers;
  CommandRegistry registry;
  std::atomic<bool> started{false};
  // The coroutine lambda captures nothing and reaches the local flag through this static pointer.
  // It must be set before the command runs.
  static std::atomic<bool>* s_started = nullptr;
  s_started = &started;
  registry.add("mail_list", async_command([]() -> rt::awaitable<int> {
                 s_started->store(true);
                 // Far longer than the test, so the task is still suspended here when the runtime
                 // shuts down and the value 1 is not returned.
                 co_await rt::sleep(std::chrono::hours(1));
                 co_return 1;
               }));
  {
    rt::Runtime runtime(rt::workers(1));
    auto entered = runtime.handle().enter();
    EXPECT_TRUE(registry.ipc_invoke_handler(json_invocation(answers, "mail_list", "{}")));
    // Waits until the body has begun, so that the shutdown meets a started task and not one still
    // waiting to run.
    ASSERT_TRUE(vantrel::testing::eventually([&] { return started.load(); }));
    EXPECT_EQ(answers.size(), 0u);
    // Ends the sleeping task. Its invocation is released unanswered, which produces the internal
    // error and the single warning checked below.
    runtime.shutdown();
  }
  const auto got = answers.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(reply_text(got[0].reply), kInternal);
  EXPECT_EQ(log.layer_->named("command_unanswered").size(), 1u);
}

// The exception stays inside the task, and its text "boom" does not appear in the reply.
TEST(Responder, BodyThatThrowsAnswersInternal) {
  CapturedLog log;
  Answers answers;
  CommandRegistry registry;
  registry.add("mail_folders", async_command([]() -> int { throw std::runtime_error("boom"); }));
  rt::Runtime runtime(rt::workers(1));
  auto entered = runtime.handle().enter();
  EXPECT_TRUE(registry.ipc_invoke_handler(json_invocation(answers, "mail_folders", "{}")));
  // The body runs on the runtime's worker, so the reply may arrive after the handler has returned
  // and has to be waited for.
  ASSERT_TRUE(vantrel::testing::eventually([&] { return answers.size() == 1; }));
  EXPECT_EQ(reply_text(answers.take()[0].reply), kInternal);
}

// Nothing returned, an empty optional and a successful expected<void> are all answered as null. An
// error inside an expected becomes an "err:" reply.
TEST(Responder, ResultsByType) {
  Answers answers;
  CommandRegistry registry;
  registry.add("legal_accept", glue_command([] {}));
  registry.add("notification_pending_open",
               glue_command([] { return std::optional<std::string>{}; }));
  // The value is a, backslash, b, newline; the reply must escape both special characters to be
  // valid JSON.
  registry.add("legal_info", glue_command([] { return std::optional<std::string>("a\\b\n"); }));
  registry.add("legal_status", glue_command([]() -> std::expected<int, ipc::CommandError> {
                 return std::unexpected(ipc::CommandError::from_kind(proto::ErrorKind::Internal));
               }));
  registry.add("legal_open",
               glue_command([]() -> std::expected<void, ipc::CommandError> { return {}; }));
  for (const char* name :
       {"legal_accept", "notification_pending_open", "legal_info", "legal_status", "legal_open"}) {
    EXPECT_TRUE(registry.ipc_invoke_handler(json_invocation(answers, name, "{}")));
  }
  // Compared in calling order, which relies on these rows answering before the handler returns.
  std::vector<std::string> texts;
  for (const auto& a : answers.take()) texts.push_back(reply_text(a.reply));
  EXPECT_EQ(texts, (std::vector<std::string>{"ok:null", "ok:null", R"(ok:"a\\b\n")",
                                             std::string(kInternal), "ok:null"}));
}

}  // namespace
}  // namespace vantrel::shell
