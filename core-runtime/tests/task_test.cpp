#include <gtest/gtest.h>

#include <sched.h>
#include <time.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "vantrel/runtime/channel.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/notify.hpp"
#include "vantrel/runtime/oneshot.hpp"
#include "vantrel/runtime/sync.hpp"
#include "vantrel/runtime/time.hpp"

namespace vantrel::rt {
namespace {

using namespace std::chrono_literals;
using testing::DropProbe;
using testing::eventually;
using testing::Loopback;
using testing::run;
using tcp = asio::ip::tcp;

awaitable<int> add(int a, int b) { co_return a + b; }

awaitable<int> spawn_and_join(int a, int b) {
  auto h = spawn("adder", add(a, b));
  auto r = co_await h.join();
  co_return r.value();
}

TEST(Tasks, JoinAnswersTheValue) {
  Runtime rt(workers(2));
  EXPECT_EQ(run(rt, spawn_and_join(2, 3)), 5);
  auto h = rt.spawn("direct", add(4, 5));
  EXPECT_EQ(h.join_blocking().value(), 9);
  EXPECT_TRUE(h.is_finished());
}

awaitable<void> throws_once() {
  co_await sleep(1ms);
  throw std::runtime_error("boom");
}

TEST(Tasks, ThrowingBodyIsFailedAndLoggedOnce) {
  auto capture = std::make_shared<log::CaptureLayer>();
  log::replace(log::Filter::level(log::Level::Warn), {capture});
  {
    Runtime rt(workers(2));
    auto h = rt.spawn("thrower", throws_once());
    auto r = h.join_blocking();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), JoinError::Failed);
    EXPECT_EQ(h.join_blocking().error(), JoinError::Failed);
  }
  auto events = capture->named("task_failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Error);
  ASSERT_GE(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0], (std::pair<std::string, std::string>{"task", "thrower"}));
  log::uninstall();
}

// Each waits in a different kind of operation after announcing that it started; the probe in
// its frame shows that the cleanup ran before join answered.
awaitable<void> wait_in_recv(Receiver<int> rx, OneshotSender<int> started,
                             std::atomic<bool>* dropped) {
  DropProbe probe(dropped);
  started.send(1);
  co_await rx.recv();
  ADD_FAILURE() << "recv returned";
}

awaitable<void> wait_in_sleep(OneshotSender<int> started, std::atomic<bool>* dropped) {
  DropProbe probe(dropped);
  started.send(1);
  co_await sleep(3600s);
}

awaitable<void> wait_in_lock(Mutex<int>* m, OneshotSender<int> started,
                             std::atomic<bool>* dropped) {
  DropProbe probe(dropped);
  started.send(1);
  auto g = co_await m->lock();
  ADD_FAILURE() << "lock taken";
}

awaitable<void> wait_in_read(tcp::socket sock, OneshotSender<int> started,
                             std::atomic<bool>* dropped) {
  DropProbe probe(dropped);
  auto guard = co_await cancel_on_abort(sock);
  started.send(1);
  char buf[16];
  co_await sock.async_read_some(asio::buffer(buf), use_awaitable);
  ADD_FAILURE() << "read returned";
}

TEST(Tasks, AbortEndsEveryKindOfWaitAndRunsCleanupFirst) {
  Runtime rt(workers(4));
  auto [tx, rx] = channel<int>(4);
  Mutex<int> held;
  auto guard = held.lock_blocking();
  Loopback pair(rt.handle().io_context());

  struct Case {
    const char* name;
    std::function<TaskHandle<void>(OneshotSender<int>, std::atomic<bool>*)> start;
  };
  Case cases[] = {
      {"recv",
       [&](OneshotSender<int> s, std::atomic<bool>* d) {
         return rt.spawn("recv", wait_in_recv(rx, std::move(s), d));
       }},
      {"sleep",
       [&](OneshotSender<int> s, std::atomic<bool>* d) {
         return rt.spawn("sleep", wait_in_sleep(std::move(s), d));
       }},
      {"lock",
       [&](OneshotSender<int> s, std::atomic<bool>* d) {
         return rt.spawn("lock", wait_in_lock(&held, std::move(s), d));
       }},
      {"tcp read",
       [&](OneshotSender<int> s, std::atomic<bool>* d) {
         return rt.spawn("read", wait_in_read(std::move(pair.client), std::move(s), d));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> dropped{false};
    auto [started_tx, started_rx] = oneshot<int>();
    auto h = c.start(std::move(started_tx), &dropped);
    ASSERT_TRUE(started_rx.recv_blocking());
    std::this_thread::sleep_for(2ms);  // let it reach its wait (abort also lands before it)
    auto t0 = std::chrono::steady_clock::now();
    h.abort();
    auto r = h.join_blocking();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), JoinError::Aborted);
    EXPECT_TRUE(dropped.load());
  }
  // The lock is still held by the test and the channel holds nothing: the aborted waits took
  // nothing.
  EXPECT_FALSE(held.try_lock());
  EXPECT_EQ(rx.len(), 0u);
}

// After an abort: each kind of wait ends at once with TaskAborted, and inside a shield scope the
// same wait runs to its end (a value sent later still arrives; a sleep still sleeps).
struct AfterAbort {
  std::atomic<int> aborted_waits{0};
  std::atomic<bool> shielded_value{false};
  std::atomic<bool> shielded_sleep{false};
  std::atomic<bool> probe_raised_outside{false};
  std::atomic<bool> probe_raised_inside{true};
  std::atomic<bool> started{false};
};

awaitable<void> shielded_part(Receiver<int>* rx, AfterAbort* st) {
  auto probe = co_await abort_probe();
  st->probe_raised_inside = probe.raised();
  auto v = co_await rx->recv();
  st->shielded_value = v.has_value() && *v == 7;
  co_await sleep(1ms);
  st->shielded_sleep = true;
}

awaitable<void> abort_window_body(Receiver<int>* rx, Notify* aborted, AfterAbort* st) {
  try {
    st->started = true;
    co_await aborted->notified();  // never notified: the abort ends it
  } catch (const TaskAborted&) {
    st->aborted_waits++;
  }
  // Every later wait ends at once.
  try {
    co_await sleep(1h);
  } catch (const TaskAborted&) {
    st->aborted_waits++;
  }
  try {
    (void)co_await rx->recv();
  } catch (const TaskAborted&) {
    st->aborted_waits++;
  }
  auto outside = co_await abort_probe();
  st->probe_raised_outside = outside.raised();
  co_await shielded(shielded_part(rx, st));
  co_await sleep(1h);  // the abort holds again past the scope
}

TEST(Tasks, AbortWindowLaterWaitsEndAndShieldedOnesRun) {
  Runtime rt(workers(2));
  auto [tx, rx] = channel<int>(4);
  Notify never;
  AfterAbort st;
  auto h = rt.spawn("after abort", abort_window_body(&rx, &never, &st));
  ASSERT_TRUE(eventually([&] { return st.started.load(); }));
  h.abort();
  ASSERT_TRUE(eventually([&] { return st.probe_raised_outside.load(); }));
  ASSERT_TRUE(tx.try_send(7));
  auto r = h.join_blocking();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), JoinError::Aborted);
  EXPECT_EQ(st.aborted_waits.load(), 3);
  EXPECT_FALSE(st.probe_raised_inside.load());
  EXPECT_TRUE(st.shielded_value.load());
  EXPECT_TRUE(st.shielded_sleep.load());
}

awaitable<int> never_started(std::atomic<bool>* ran) {
  ran->store(true);
  co_return 1;
}

TEST(Tasks, ShutdownAbortsTasksAndLaterSpawnsAnswerShutdown) {
  std::atomic<bool> dropped{false};
  auto rt = std::make_unique<Runtime>(workers(2));
  Handle h = rt->handle();
  auto [started_tx, started_rx] = oneshot<int>();
  auto sleeper = rt->spawn("sleeper", wait_in_sleep(std::move(started_tx), &dropped));
  ASSERT_TRUE(started_rx.recv_blocking());
  rt.reset();
  EXPECT_TRUE(dropped.load());
  EXPECT_EQ(sleeper.join_blocking().error(), JoinError::Aborted);

  std::atomic<bool> ran{false};
  auto late = h.spawn("late", never_started(&ran));
  EXPECT_EQ(late.join_blocking().error(), JoinError::Shutdown);
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(h.is_shut_down());
}

awaitable<bool> has_current_runtime() { co_return Handle::current().has_value(); }

TEST(Tasks, CurrentHandleOnlyInsideTheRuntime) {
  EXPECT_FALSE(Handle::current());
  Runtime rt(workers(1));
  EXPECT_TRUE(run(rt, has_current_runtime()));
  {
    auto g = rt.handle().enter();
    ASSERT_TRUE(Handle::current());
    EXPECT_TRUE(*Handle::current() == rt.handle());
    auto h = spawn("entered", add(1, 1));
    EXPECT_EQ(h.join_blocking().value(), 2);
  }
  EXPECT_FALSE(Handle::current());
  // With no runtime at all, a spawn answers Shutdown.
  EXPECT_EQ(spawn("nowhere", add(1, 1)).join_blocking().error(), JoinError::Shutdown);
}

awaitable<bool> in_a_fiber() {
  co_return detail::fiber_of_executor(co_await asio::this_coro::executor) != nullptr;
}

awaitable<bool> register_outside_a_task(tcp::socket* sock) {
  auto guard = co_await cancel_on_abort(*sock);
  co_return detail::fiber_of_executor(co_await asio::this_coro::executor) != nullptr;
}

TEST(Tasks, PlainAsioExecutorsHaveNoFiber) {
  Runtime rt(workers(1));
  EXPECT_TRUE(run(rt, in_a_fiber()));
  // Outside the runtime a coroutine's executor is some other Asio executor: it has no fiber,
  // and registering I/O for abort must leave that executor's context untouched.
  asio::io_context io;
  const asio::any_io_executor plain = io.get_executor();
  const asio::any_io_executor strand = asio::make_strand(io);
  ASSERT_EQ(detail::fiber_of_executor(plain), nullptr);
  ASSERT_EQ(detail::fiber_of_executor(strand), nullptr);
  ASSERT_EQ(detail::fiber_of_executor(asio::any_io_executor()), nullptr);
  tcp::socket sock(io);
  auto registered = asio::co_spawn(io, register_outside_a_task(&sock), asio::use_future);
  io.run();
  EXPECT_FALSE(registered.get());
  // The context still works: a new strand and a posted job.
  bool ran = false;
  asio::post(asio::make_strand(io), [&] { ran = true; });
  io.restart();
  io.run();
  EXPECT_TRUE(ran);
}

awaitable<void> count_then_wait(std::atomic<int>* count, Receiver<int> rx) {
  count->fetch_add(1);
  co_await rx.recv();
}

TEST(Tasks, DroppedHandleDetachesAndTaskSetAbortsItsTasks) {
  Runtime rt(workers(2));
  auto [tx, rx] = channel<int>(1);
  std::atomic<int> started{0};
  { auto detached = rt.spawn("detached", count_then_wait(&started, rx)); }
  ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
  ASSERT_TRUE(tx.try_send(1));  // the detached task still runs and takes it
  ASSERT_TRUE(eventually([&] { return rx.len() == 0; }));

  std::vector<TaskHandle<void>> handles;
  {
    TaskSet set;
    for (int i = 0; i < 3; ++i)
      handles.push_back(rt.handle().spawn_in(set, "member", count_then_wait(&started, rx)));
    EXPECT_EQ(set.size(), 3u);
    ASSERT_TRUE(eventually([&] { return started.load() == 4; }));
  }
  for (auto& h : handles) EXPECT_EQ(h.join_blocking().error(), JoinError::Aborted);
}

// ---- blocking pool ----

awaitable<int> blocking_sum(int n) {
  co_return co_await spawn_blocking([n] {
    int s = 0;
    for (int i = 1; i <= n; ++i) s += i;
    return s;
  });
}

awaitable<void> blocking_throws() {
  co_await spawn_blocking([]() -> int { throw std::runtime_error("job failed"); });
}

// A blocking job that says it runs and then holds until the test lets it go.
awaitable<void> await_held_job(std::atomic<bool>* running, std::atomic<bool>* release,
                               std::atomic<bool>* finished) {
  co_await spawn_blocking([running, release, finished] {
    running->store(true);
    while (!release->load()) std::this_thread::sleep_for(1ms);
    finished->store(true);
  });
}

// Owned by a blocking job's closure: its destructor takes a while, then says it ran.
struct SlowRelease {
  explicit SlowRelease(std::atomic<bool>* r) : released(r) {}
  ~SlowRelease() {
    std::this_thread::sleep_for(100ms);
    released->store(true);
  }
  std::atomic<bool>* released;
};

// Whether the job's closure had let go of what it captured when the await answered.
awaitable<bool> released_when_answered(std::atomic<bool>* released, bool throws) {
  auto held = std::make_shared<SlowRelease>(released);
  auto job = [held, throws] {
    if (throws) throw std::runtime_error("job failed");
    return 1;
  };
  held.reset();
  try {
    co_await spawn_blocking(std::move(job));
  } catch (const std::runtime_error&) {
  }
  co_return released->load();
}

TEST(BlockingPool, RunsJobsAndHandsBackResultsAndErrors) {
  Runtime rt(workers(2));
  EXPECT_EQ(run(rt, blocking_sum(100)), 5050);
  EXPECT_THROW(run(rt, blocking_throws()), std::runtime_error);
}

// A caller that waits for a job's answer and then expects the job's captures to be gone (the
// last owner of a session, say) must not find them still held by the pool thread.
TEST(BlockingPool, JobLetsGoOfItsCapturesBeforeTheAwaitAnswers) {
  Runtime rt(workers(2));
  for (bool throws : {false, true}) {
    std::atomic<bool> released{false};
    EXPECT_TRUE(run(rt, released_when_answered(&released, throws))) << throws;
  }
}

TEST(BlockingPool, AbortedAwaiterDropsOnlyTheResult) {
  Runtime rt(workers(2));
  std::atomic<bool> running{false}, release{false}, finished{false};
  auto h = rt.spawn("awaiter", await_held_job(&running, &release, &finished));
  ASSERT_TRUE(eventually([&] { return running.load(); }));
  h.abort();
  EXPECT_EQ(h.join_blocking().error(), JoinError::Aborted);
  EXPECT_FALSE(finished.load());  // the awaiter left while the job still ran
  release = true;
  EXPECT_TRUE(eventually([&] { return finished.load(); }));  // the job ran to its end
}

TEST(BlockingPool, GrowsToItsCapAndShutdownWaitsForRunningJobs) {
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> done{0};
  {
    Runtime rt(workers(1).with_blocking_cap(4).with_blocking_idle(20ms));
    for (int i = 0; i < 12; ++i) {
      ASSERT_TRUE(rt.handle().spawn_blocking_detached([&] {
        int now = running.fetch_add(1) + 1;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        std::this_thread::sleep_for(10ms);
        running.fetch_sub(1);
        done.fetch_add(1);
      }));
    }
  }
  EXPECT_EQ(done.load(), 12);  // every submitted job ran to its end
  EXPECT_EQ(peak.load(), 4);
}

TEST(BlockingPool, IdleThreadsLeave) {
  Runtime rt(workers(1).with_blocking_cap(8).with_blocking_idle(30ms));
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(rt.handle().spawn_blocking_detached([&] {
      std::this_thread::sleep_for(5ms);
      done.fetch_add(1);
    }));
  }
  ASSERT_TRUE(eventually([&] { return done.load() == 3; }));
  EXPECT_GE(rt.handle().blocking_threads(), 1u);
  EXPECT_TRUE(eventually([&] { return rt.handle().blocking_threads() == 0; }));
  // A later job starts a thread again.
  EXPECT_EQ(run(rt, blocking_sum(3)), 6);
}

// Jobs that arrive right after others finished, back to back, or well apart, from several
// threads and from an awaiting task at once: each runs exactly once, whichever thread takes it.
TEST(BlockingPool, JobsArrivingBackToBackOrApartRunOnceEach) {
  constexpr int kSubmitters = 4;
  constexpr int kPerSubmitter = 400;
  std::vector<std::atomic<int>> runs(kSubmitters * kPerSubmitter);
  std::atomic<int> done{0};
  {
    Runtime rt(workers(2).with_blocking_cap(3));
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
      submitters.emplace_back([&, s] {
        for (int i = 0; i < kPerSubmitter; ++i) {
          std::atomic<int>* slot = &runs[s * kPerSubmitter + i];
          ASSERT_TRUE(rt.handle().spawn_blocking_detached([slot, &done] {
            slot->fetch_add(1);
            done.fetch_add(1);
          }));
          // From back to back to 150 µs apart.
          if (i % 3 == 1) std::this_thread::sleep_for(std::chrono::microseconds(i % 150));
        }
      });
    }
    // Awaited jobs from a task beside them, each following the last at once.
    EXPECT_EQ(run(rt, blocking_sum(300)), 45150);
    for (auto& t : submitters) t.join();
    ASSERT_TRUE(eventually([&] { return done.load() == kSubmitters * kPerSubmitter; }));
  }
  for (std::size_t k = 0; k < runs.size(); ++k) ASSERT_EQ(runs[k].load(), 1) << k;
}

// A job that holds its thread until `count` reaches `all` (at most 5 s) and says whether it did.
awaitable<bool> await_gathering_job(std::atomic<int>* count, int all) {
  co_return co_await spawn_blocking([count, all] {
    count->fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (count->load() < all) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(200us);
    }
    return true;
  });
}

// Awaited jobs run on whichever thread takes them (a worker with nothing else to do runs the
// one it was handed): the runtime still serves every task meanwhile, and the cap still bounds
// how many jobs run at once.
TEST(BlockingPool, AwaitedJobsLeaveAWorkerServingAndKeepToTheCap) {
  // Each job waits for all the others to have started: only possible when starting every task
  // never waited for a job to end. A timer's sleep ends meanwhile.
  for (std::size_t n : {2u, 3u}) {
    constexpr int kJobs = 6;
    Runtime rt(workers(n).with_blocking_cap(kJobs));
    std::atomic<int> count{0};
    std::vector<TaskHandle<bool>> tasks;
    // One after another, each once the last one's job runs: a worker with nothing else to do
    // takes each.
    for (int i = 0; i < kJobs; ++i) {
      tasks.push_back(rt.spawn("gather", await_gathering_job(&count, kJobs)));
      ASSERT_TRUE(eventually([&] { return count.load() == i + 1; })) << n << " " << i;
    }
    run(rt, sleep(5ms));
    for (auto& t : tasks) EXPECT_TRUE(t.join_blocking().value()) << n;
  }
  {
    std::atomic<int> running{0}, peak{0}, done{0};
    Runtime rt(workers(4).with_blocking_cap(2));
    std::vector<TaskHandle<int>> tasks;
    for (int i = 0; i < 8; ++i) {
      tasks.push_back(rt.spawn("capped",
                               [](std::atomic<int>* running, std::atomic<int>* peak,
                                  std::atomic<int>* done) -> awaitable<int> {
                                 for (int k = 0; k < 5; ++k) {
                                   co_await spawn_blocking([running, peak, done] {
                                     const int now = running->fetch_add(1) + 1;
                                     int p = peak->load();
                                     while (now > p && !peak->compare_exchange_weak(p, now)) {
                                     }
                                     std::this_thread::sleep_for(1ms);
                                     running->fetch_sub(1);
                                     done->fetch_add(1);
                                   });
                                 }
                                 co_return 0;
                               }(&running, &peak, &done)));
    }
    for (auto& t : tasks) EXPECT_TRUE(t.join_blocking().has_value());
    EXPECT_EQ(done.load(), 40);
    EXPECT_LE(peak.load(), 2);
  }
}

// Runs one job, then waits until every worker waits for work (a worker still starting counts as
// busy, and then a job goes to the pool) and the pool's threads have left (the runtime's
// blocking idle time is short).
bool settled_idle(Runtime& rt) {
  if (run(rt, blocking_sum(1)) != 1) return false;
  std::this_thread::sleep_for(50ms);
  return eventually([&] { return rt.handle().blocking_threads() == 0; });
}

// A task on an idle runtime that awaits one job after another: the worker that ran the task
// runs each job itself, so no pool thread is started (and none woken) for them.
TEST(BlockingPool, AJobAwaitedOnAnIdleRuntimeStartsNoPoolThread) {
  Runtime rt(workers(4).with_blocking_idle(20ms));
  ASSERT_TRUE(settled_idle(rt));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(run(rt, blocking_sum(20)), 210);
    EXPECT_EQ(rt.handle().blocking_threads(), 0u) << i;
  }
  // With one worker, that worker must stay on the runtime: the job goes to a pool thread.
  Runtime one(workers(1));
  EXPECT_EQ(run(one, blocking_sum(20)), 210);
  EXPECT_GE(one.handle().blocking_threads(), 1u);
}

// The voluntary context switches of every thread of this process but the calling one: each is
// one wait for work, so it counts the other threads woken meanwhile.
long other_threads_waits() {
  long total = 0;
  const std::string self = std::to_string(::gettid());
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    if (e.path().filename() == self) continue;
    std::ifstream in(e.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
    }
  }
  return total;
}

// A command's route on an idle runtime: a plain thread starts a task that awaits one job. The
// worker woken for the task runs the job and then the task's next step itself, so one thread
// (not two) wakes per command.
TEST(BlockingPool, AnAwaitedJobsAnswerWakesNoOtherThread) {
  Runtime rt(workers(4).with_blocking_idle(20ms));
  ASSERT_TRUE(settled_idle(rt));
  constexpr int kCommands = 200;
  const long before = other_threads_waits();
  for (int i = 0; i < kCommands; ++i) {
    ASSERT_EQ(run(rt, blocking_sum(20)), 210);
    // Let the woken worker go back to sleep, as between a user's commands.
    std::this_thread::sleep_for(200us);
  }
  const long waits = other_threads_waits() - before;
  // Two wake-ups a command (the job's answer waking a second worker) would be 2 * kCommands.
  EXPECT_LT(waits, kCommands * 3 / 2);
}

// A job that a worker runs wakes a task and waits for it: the woken task runs meanwhile on
// another thread (its wake-up is not kept behind the job on the job's worker).
awaitable<bool> job_that_waits_for_a_task(Notify* wake, std::atomic<bool>* answered) {
  co_return co_await spawn_blocking([wake, answered] {
    wake->notify_one();
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!answered->load() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(100us);
    }
    return answered->load();
  });
}

awaitable<void> answer_when_woken(Notify* wake, std::atomic<bool>* answered) {
  co_await wake->notified();
  answered->store(true);
}

TEST(BlockingPool, AJobAWorkerRunsWakesTasksWhileItRuns) {
  for (std::size_t n : {2u, 4u}) {
    Runtime rt(workers(n));
    EXPECT_EQ(run(rt, blocking_sum(1)), 1);
    std::this_thread::sleep_for(20ms);
    for (int round = 0; round < 5; ++round) {
      Notify wake;
      std::atomic<bool> answered{false};
      auto waiter = rt.spawn("waiter", answer_when_woken(&wake, &answered));
      std::this_thread::sleep_for(10ms);  // the waiter is waiting
      EXPECT_TRUE(run(rt, job_that_waits_for_a_task(&wake, &answered))) << n << " " << round;
      EXPECT_TRUE(waiter.join_blocking().has_value());
    }
  }
}

// A runtime shut down while a task awaits a job that a worker runs: the job runs to its end
// before the destructor returns.
TEST(Runtime, ShutdownWaitsForAJobAWorkerRuns) {
  std::atomic<bool> running{false}, release{false}, finished{false};
  std::thread releaser;
  {
    Runtime rt(workers(3));
    // Dropped before the runtime: the task runs on, detached.
    auto h = rt.spawn("awaiter", await_held_job(&running, &release, &finished));
    ASSERT_TRUE(eventually([&] { return running.load(); }));
    releaser = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      release = true;
    });
  }
  EXPECT_TRUE(finished.load());
  releaser.join();
}

// Without a worker count the runtime runs one worker per processor the process may use.
TEST(Runtime, DefaultWorkersFollowTheAffinityMask) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  std::size_t want = 0;
  std::size_t seen = 0;
  std::thread t([&] {
    // Two of this thread's processors (one when it has only one).
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int c = 0, kept = 0; c < CPU_SETSIZE && kept < 2; ++c) {
      if (CPU_ISSET(c, &mine)) {
        CPU_SET(c, &two);
        ++kept;
      }
    }
    want = static_cast<std::size_t>(CPU_COUNT(&two));
    ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
    Runtime rt;
    seen = rt.workers();
  });
  t.join();
  EXPECT_EQ(seen, want);
  Runtime rt;
  EXPECT_EQ(rt.workers(), static_cast<std::size_t>(CPU_COUNT(&mine)));
}

// Shutting down right after work, with a job still queued, ends every thread at once and still
// runs the queued job.
TEST(Runtime, ShutdownRightAfterWorkEndsEveryThread) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> done{0};
    const auto start = std::chrono::steady_clock::now();
    {
      Runtime rt(workers(3).with_blocking_cap(4));
      EXPECT_EQ(run(rt, blocking_sum(3)), 6);
      ASSERT_TRUE(rt.handle().spawn_blocking_detached([&] { done.fetch_add(1); }));
    }
    EXPECT_EQ(done.load(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << round;
  }
}

// A runtime left idle sleeps, whatever it ran before: none of its threads keeps a core busy.
TEST(Runtime, AnIdleRuntimeUsesNoProcessorTime) {
  Runtime rt(workers(4).with_blocking_cap(4));
  EXPECT_EQ(run(rt, blocking_sum(50)), 1275);
  std::this_thread::sleep_for(20ms);
  timespec before{}, after{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
  std::this_thread::sleep_for(300ms);
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
  const double used =
      double(after.tv_sec - before.tv_sec) + double(after.tv_nsec - before.tv_nsec) / 1e9;
  EXPECT_LT(used, 0.03);  // a thread left polling would use the whole 0.3 s
}

}  // namespace
}  // namespace vantrel::rt
