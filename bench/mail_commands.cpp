// The mail commands through the command registry beside the work they wrap, on a mailbox of
// 100,000 conversations:
//   - `mail_list`, the threaded newest page of 200 of the inbox, beside the page the command's job
//     builds (the page's entries with their summaries, `list_folder` and the delivery counts):
//     to be at most 1.5x, the difference being the job hop and the JSON writing;
//   - `mail_conversation` of a 50-message conversation beside the view its job builds
//     (`build_conversation_view` and the delivery views; at most 1.3x);
//   - `mail_action` MarkRead of 10,000 message ids on a running session beside the bare
//     mark-read and commit job (`engine_mark_read`) of the same ids (at most 1.2x).
// The commands are invoked as the program's main thread invokes them: from a thread inside the
// runtime's EnterGuard, which starts the command's task and waits for its reply. The first two
// read an in-memory mailbox; their jobs are also timed with the reply's JSON, which splits a
// command's figure into its work, its writing and its hop, and the mailbox's own page of entries
// (without summaries) is timed alone. The third reads a session's store on the temporary
// directory (run with TMPDIR=/dev/shm). The frame's own floor is timed beside them: an
// asynchronous command answering null, and the same with one empty blocking-pool job, both
// through the same registry call and the same wait for the reply, and under them two threads
// waking each other through a condition variable. The program's allocator policy
// is set before anything else, as the program's main sets it.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_command_invoke.hpp"
#include "bench_ids.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/mail/delivery_views.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/mail/delivery/blocking_jobs.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/mailbox/list_views.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/ipc/invocation.hpp"
#include "vantrel/shell/ipc/states.hpp"
#include "vantrel/shell/mail/mail_commands.hpp"
#include "vantrel/shell/startup/allocator.hpp"
#include "vantrel/testing/session_world.hpp"

#include "bench_command_floors.hpp"

namespace {

using namespace vantrel;
using proto::FolderRef;

constexpr std::uint32_t kConversations = 100'000;
constexpr std::uint32_t kThreadLength = 50;
constexpr std::uint32_t kPage = 200;
constexpr std::uint32_t kMarked = 10'000;

void check(bool ok) {
  if (!ok) std::abort();
}

// Before main, so before any thread starts.
const bool allocator_policy_set = [] {
  shell::set_allocator_policy();
  return true;
}();

// Message `n` of the conversation tagged `tag`.
proto::Id16 message_id(std::uint32_t n, std::uint8_t tag) { return bench::numbered_id(tag, n); }

proto::MailItem inbox_item(const proto::Id16& id, const proto::Id16& thread, std::uint64_t date) {
  proto::MailItem it;
  it.id = id;
  it.message_id = id;
  if (id != thread) {
    it.in_reply_to = thread;
    it.references = {thread};
  }
  it.date = date;
  it.folder = FolderRef::of(FolderRef::kInbox);
  it.origin = proto::MailOrigin::Received;
  it.sender = "peer.example";
  return it;
}

// 100,000 one-message conversations (tag 0x10) and, among them, one of 50 messages (tag 0x50).
void fill(mail::Mailbox& m) {
  for (std::uint32_t n = 0; n < kConversations - 1; ++n) {
    const auto id = message_id(n, 0x10);
    mail::put_item(m, inbox_item(id, id, 1'600'000'000 + n));
  }
  const auto thread = message_id(0, 0x50);
  for (std::uint32_t k = 0; k < kThreadLength; ++k)
    mail::put_item(m, inbox_item(message_id(k, 0x50), thread, 1'500'000'000 + k));
}

// The in-memory mailbox as the `Mail` state reads it.
class MemorySource final : public shell::MailSource {
 public:
  MemorySource() {
    fill(state.mailbox);
    mail::list_views(state.mailbox);
  }
  std::expected<void, mail::DeliveryError> read(const shell::MailReader& reader) override {
    std::lock_guard lock(mutex);
    shell::MailRead r{state, nullptr, 0};
    reader(r);
    return {};
  }
  std::mutex mutex;
  mail::MailState state;
};

struct BenchApp final : shell::App {};

// The registry with the mail commands, a runtime, and one invocation awaited to its reply. Beside
// them, the frame's floors in a registry of their own, under two names of the same route: an
// asynchronous command that reads the `Mail` state and answers null ("mail_folders" there), and
// the same with one empty job on the blocking pool between ("mail_locate" there).
struct Commands {
  Commands() {
    shell::add_mail_commands(registry);
    bench::add_command_floors<shell::Mail>(floor, "mail", "mail_folders", "mail_locate");
    states->add(mail);
    states->close();
  }

  // The reply's JSON length; aborts on a failure.
  std::size_t invoke(const std::string& command, const std::string& body) {
    return invoke_in(registry, command, body);
  }
  // The answer is handed over as bench_command_invoke.hpp says.
  std::size_t invoke_in(const shell::CommandRegistry& in, const std::string& command,
                        const std::string& body) {
    return waiter.invoke(runtime, in, states, app, command, body).size();
  }

  bench::ReplyWaiter waiter;
  rt::Runtime runtime;
  shell::CommandRegistry registry;
  shell::CommandRegistry floor;
  std::shared_ptr<shell::Mail> mail = std::make_shared<shell::Mail>();
  std::shared_ptr<shell::StateRegistry> states = std::make_shared<shell::StateRegistry>();
  std::shared_ptr<BenchApp> app = std::make_shared<BenchApp>();
};

// The commands over the in-memory mailbox (its source stands in for the empty store).
Commands& memory_commands() {
  static Commands* c = [] {
    auto* out = new Commands();
    out->mail->empty = std::make_shared<MemorySource>();
    return out;
  }();
  return *c;
}

MemorySource& memory_source() { return static_cast<MemorySource&>(*memory_commands().mail->empty); }

void BM_MailListCommand(benchmark::State& state) {
  auto& c = memory_commands();
  const std::string body = R"({"folder":"inbox","offset":0,"limit":)" + std::to_string(kPage) + "}";
  std::size_t bytes = 0;
  for (auto _ : state) bytes += c.invoke("mail_list", body);
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_MailListCommand)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The frame's floor: the invocation, the hop to a worker for the task and the reply's hop back,
// with the `Mail` state read and null answered.
void BM_NullMailCommand(benchmark::State& state) {
  auto& c = memory_commands();
  std::size_t bytes = 0;
  for (auto _ : state) bytes += c.invoke_in(c.floor, "mail_folders", "{}");
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_NullMailCommand)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same with one empty job on the blocking pool: the least a mail job's command can cost.
void BM_BlockingPoolRoundTrip(benchmark::State& state) {
  auto& c = memory_commands();
  std::size_t bytes = 0;
  for (auto _ : state) bytes += c.invoke_in(c.floor, "mail_locate", "{}");
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_BlockingPoolRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Two wake-ups of sleeping threads and nothing else: this thread wakes a partner through a
// mutex and condition variable, and the partner wakes it back the same way, as a command's call
// wakes a worker and its reply wakes the caller. The least any command that hops to a worker and
// back can cost on this machine.
void BM_ThreadWakeRoundTrip(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;  // 1: the partner's, 0: this thread's, -1: the partner leaves
  std::thread partner([&] {
    std::unique_lock lock(m);
    for (;;) {
      cv.wait(lock, [&] { return turn != 0; });
      if (turn < 0) return;
      turn = 0;
      lock.unlock();
      cv.notify_one();
      lock.lock();
    }
  });
  for (auto _ : state) {
    {
      std::lock_guard lock(m);
      turn = 1;
    }
    cv.notify_one();
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return turn == 0; });
  }
  {
    std::lock_guard lock(m);
    turn = -1;
  }
  cv.notify_one();
  partner.join();
}
BENCHMARK(BM_ThreadWakeRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The page the command's job builds: the entries of the mailbox's list, each turned into its
// summary, with the delivery counts of the listings that carry them.
std::expected<ipc::FolderListing, proto::ErrorKind> list_page_job(mail::MailState& s) {
  auto listing = api::list_folder(s.mailbox, nullptr, "inbox", 0, kPage, {});
  if (listing) api::fill_listing_delivery(*listing, s.mailbox, s.outbox);
  return listing;
}

void BM_ListPageAlone(benchmark::State& state) {
  auto& source = memory_source();
  std::lock_guard lock(source.mutex);
  for (auto _ : state) {
    auto listing = list_page_job(source.state);
    check(listing.has_value() && listing->items.size() == kPage);
    benchmark::DoNotOptimize(listing);
  }
}
BENCHMARK(BM_ListPageAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same page with its reply's JSON: the command's figure beyond this is the hop to the
// blocking pool and back.
void BM_ListPageAndJson(benchmark::State& state) {
  auto& source = memory_source();
  std::lock_guard lock(source.mutex);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto listing = list_page_job(source.state);
    check(listing.has_value());
    bytes += ipc::to_json(*listing).size();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ListPageAndJson)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The mailbox's own page of list entries, without their summaries.
void BM_ListEntriesAlone(benchmark::State& state) {
  auto& source = memory_source();
  std::lock_guard lock(source.mutex);
  const auto& views = mail::list_views(source.state.mailbox);
  const auto key = mail::folder_list_key(FolderRef::of(FolderRef::kInbox));
  for (auto _ : state) {
    auto page = mail::list_page(views, key, 0, kPage);
    check(page.entries.size() == kPage);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListEntriesAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MailConversationCommand(benchmark::State& state) {
  auto& c = memory_commands();
  const std::string body = R"({"id":")" + api::id_text(message_id(0, 0x50)) + R"("})";
  std::size_t bytes = 0;
  for (auto _ : state) bytes += c.invoke("mail_conversation", body);
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_MailConversationCommand)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The view the command's job builds: the messages' views with their delivery views.
std::expected<ipc::ConversationView, proto::ErrorKind> conversation_job(mail::MailState& s,
                                                                        const std::string& id) {
  auto view = api::build_conversation_view(s.mailbox, nullptr, id);
  if (view) api::fill_conversation_delivery(*view, s.outbox);
  return view;
}

void BM_ConversationViewAlone(benchmark::State& state) {
  auto& source = memory_source();
  std::lock_guard lock(source.mutex);
  const std::string id = api::id_text(message_id(0, 0x50));
  for (auto _ : state) {
    auto view = conversation_job(source.state, id);
    check(view.has_value() && view->messages.size() == kThreadLength);
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_ConversationViewAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ConversationViewAndJson(benchmark::State& state) {
  auto& source = memory_source();
  std::lock_guard lock(source.mutex);
  const std::string id = api::id_text(message_id(0, 0x50));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto view = conversation_job(source.state, id);
    check(view.has_value());
    bytes += ipc::to_json(*view).size();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ConversationViewAndJson)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- the running session

testing::SessionWorld& world() {
  static testing::SessionWorld w;
  return w;
}

// A session holding the same mailbox, current in the commands' session cell.
struct SessionBench {
  SessionBench() {
    auto account = world().unlock("mail-commands-bench");
    auto c = world().config(true);
    c.dispatch_period = std::chrono::hours(24);
    c.snooze_wake_period = std::chrono::hours(24);
    auto started = world().start(account, std::move(c));
    check(started.has_value());
    session = *started;
    auto seeded = world().run(mail::mailbox_call(api::session_engine(*session), fill));
    check(seeded.has_value());
    auto slot = std::make_shared<api::SessionSlot>(
        world().dir("mail-commands-bench"),
        [](const api::Account&) { return world().config(true); }, nullptr);
    slot->current = std::make_shared<api::AppSession>(
        std::move(account), session, std::make_shared<api::SettingsService>(proto::AppSettings{}),
        nullptr, 0);
    commands.mail->cell->set(std::move(slot));
    for (std::uint32_t n = 0; n < kMarked; ++n) ids.push_back(message_id(n, 0x10));
    body = R"({"target":{"messages":[)";
    for (std::uint32_t n = 0; n < kMarked; ++n) {
      if (n > 0) body += ',';
      body += '"' + api::id_text(ids[n]) + '"';
    }
    body += R"(]},"action":{"kind":"mark_read"}})";
  }

  // Every marked id unread again, outside the timing.
  void unmark() {
    auto r =
        world().run(mail::mailbox_call(api::session_engine(*session), [this](mail::Mailbox& m) {
          return mail::apply_item_action(
              m, ids, mail::ItemAction::set(mail::ItemAction::Kind::SetRead, false));
        }));
    check(r.has_value() && r->has_value());
  }

  api::SessionHandle session;
  Commands commands;
  std::vector<proto::Id16> ids;
  std::string body;
};

SessionBench& session_bench() {
  static SessionBench* b = new SessionBench();
  return *b;
}

void BM_MailActionMarkRead(benchmark::State& state) {
  auto& b = session_bench();
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    b.unmark();
    state.ResumeTiming();
    bytes += b.commands.invoke("mail_action", b.body);
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_MailActionMarkRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareMarkReadJob(benchmark::State& state) {
  auto& b = session_bench();
  for (auto _ : state) {
    state.PauseTiming();
    b.unmark();
    state.ResumeTiming();
    auto r = world().run(shell::engine_mark_read(api::session_engine(*b.session), b.ids));
    check(r.has_value() && *r == kMarked);
  }
}
BENCHMARK(BM_BareMarkReadJob)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
