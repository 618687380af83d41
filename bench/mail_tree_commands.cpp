// The folder commands and the deletion through the command registry beside the bare work they
// wrap, on a running session whose mailbox holds 100,000 messages and 990 folders:
//   - `mail_folder_create` of one top folder beside `create_folder` and the mailbox commit in one
//     mailbox job (at most 1.5x: the job hop, the name and parent resolution, the index job);
//   - `mail_folder_delete` "archive_all" of a folder with a subfolder, both holding 20,000
//     messages, beside `delete_folder` and the commit in one mailbox job (at most 1.3x: the job
//     hop and the name resolution; the moved messages keep their index documents);
//   - `mail_delete_forever` of 10,000 message ids beside the bare removal job `expire_items` of
//     the same ids (at most 1.3x).
// Each iteration's setup (the folder's removal, the subtree and its messages, the trashed
// messages) runs outside the timing. The commands are invoked as the program's main thread
// invokes them (bench/mail_commands.cpp): from a thread inside the runtime's EnterGuard, waiting
// for the reply. The store is on the temporary directory (run with TMPDIR=/dev/shm).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench_ids.hpp"
#include "bench_mail_session.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/mailbox/trees.hpp"

namespace {

using namespace vantrel;
using bench::check;
using bench::world;
using proto::FolderRef;

constexpr std::uint32_t kMessages = 100'000;
constexpr std::uint32_t kFolders = 990;
constexpr std::uint32_t kSubtree = 20'000;
constexpr std::uint32_t kRemoved = 10'000;

proto::Id16 message_id(std::uint32_t n) { return bench::numbered_id(0x10, n); }

// 100,000 one-message conversations in the inbox and 990 top folders.
void fill(mail::Mailbox& m) {
  for (std::uint32_t n = 0; n < kMessages; ++n) {
    proto::MailItem it;
    it.id = it.message_id = message_id(n);
    it.date = 1'600'000'000 + n;
    it.folder = FolderRef::of(FolderRef::kInbox);
    it.origin = proto::MailOrigin::Received;
    it.sender = "peer.example";
    mail::put_item(m, std::move(it));
  }
  for (std::uint32_t f = 0; f < kFolders; ++f)
    check(mail::create_folder(m, "Folder " + std::to_string(f), std::nullopt).has_value());
}

// The mail commands over the running session, one invocation awaited to its reply.
struct Bench : bench::MailCommandSession {
  Bench() : MailCommandSession("mail-tree-bench") { change(fill); }

  // The folder of that name at the top, if there is one.
  std::optional<FolderRef> top_folder(const std::string& name) {
    return change([name](mail::Mailbox& m) -> std::optional<FolderRef> {
      for (const auto& [id, f] : mail::meta_of(m).folders) {
        if (!f.parent && f.name == name) return FolderRef::user(id);
      }
      return std::nullopt;
    });
  }
  void remove_top(const std::string& name) {
    const auto f = top_folder(name);
    if (!f) return;
    change([f](mail::Mailbox& m) {
      check(mail::delete_folder(m, *f, mail::FolderDeleteMode::ArchiveAll).has_value());
    });
  }
  // "Big" with "Inner" inside, the first 20,000 messages moved into them, half each.
  FolderRef subtree() {
    return change([](mail::Mailbox& m) {
      auto big = mail::create_folder(m, "Big", std::nullopt);
      check(big.has_value());
      auto inner = mail::create_folder(m, "Inner", *big);
      check(inner.has_value());
      std::vector<proto::Id16> outer_ids, inner_ids;
      for (std::uint32_t n = 0; n < kSubtree; ++n)
        (n % 2 == 0 ? outer_ids : inner_ids).push_back(message_id(n));
      mail::apply_item_action(m, outer_ids, mail::ItemAction::move(*big));
      mail::apply_item_action(m, inner_ids, mail::ItemAction::move(*inner));
      return *big;
    });
  }
  // The 10,000 ids back in the mailbox, in the trash.
  void trashed() {
    change([this](mail::Mailbox& m) {
      for (std::uint32_t n = 0; n < kRemoved; ++n) {
        proto::MailItem it;
        it.id = it.message_id = removed[n];
        it.date = 1'600'000'000 + n;
        it.folder = FolderRef::of(FolderRef::kTrash);
        it.origin = proto::MailOrigin::Received;
        it.sender = "peer.example";
        mail::put_item(m, std::move(it));
      }
    });
  }

  std::vector<proto::Id16> removed = [] {
    std::vector<proto::Id16> ids;
    for (std::uint32_t n = 0; n < kRemoved; ++n) ids.push_back(message_id(kMessages + n));
    return ids;
  }();
};

Bench& bench() {
  static Bench* b = new Bench();
  return *b;
}

void BM_FolderCreateCommand(benchmark::State& state) {
  auto& b = bench();
  for (auto _ : state) {
    state.PauseTiming();
    b.remove_top("Fresh");
    state.ResumeTiming();
    benchmark::DoNotOptimize(b.invoke("mail_folder_create", R"({"name":"Fresh"})"));
  }
}
BENCHMARK(BM_FolderCreateCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareCreateFolderAndCommit(benchmark::State& state) {
  auto& b = bench();
  for (auto _ : state) {
    state.PauseTiming();
    b.remove_top("Fresh");
    state.ResumeTiming();
    b.change(
        [](mail::Mailbox& m) { check(mail::create_folder(m, "Fresh", std::nullopt).has_value()); });
  }
}
BENCHMARK(BM_BareCreateFolderAndCommit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FolderDeleteArchiveAllCommand(benchmark::State& state) {
  auto& b = bench();
  for (auto _ : state) {
    state.PauseTiming();
    const auto big = b.subtree();
    const std::string body =
        R"({"folder":"folder:)" + std::to_string(big.node) + R"(","mode":"archive_all"})";
    state.ResumeTiming();
    benchmark::DoNotOptimize(b.invoke("mail_folder_delete", body));
  }
}
BENCHMARK(BM_FolderDeleteArchiveAllCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareDeleteFolderAndCommit(benchmark::State& state) {
  auto& b = bench();
  for (auto _ : state) {
    state.PauseTiming();
    const auto big = b.subtree();
    state.ResumeTiming();
    b.change([big](mail::Mailbox& m) {
      check(mail::delete_folder(m, big, mail::FolderDeleteMode::ArchiveAll).has_value());
    });
  }
}
BENCHMARK(BM_BareDeleteFolderAndCommit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeleteForeverCommand(benchmark::State& state) {
  auto& b = bench();
  std::string body = R"({"target":{"messages":[)";
  for (std::uint32_t n = 0; n < kRemoved; ++n) {
    if (n > 0) body += ',';
    body += '"' + api::id_text(b.removed[n]) + '"';
  }
  body += "]}}";
  for (auto _ : state) {
    state.PauseTiming();
    b.trashed();
    state.ResumeTiming();
    const std::string reply = b.invoke("mail_delete_forever", body);
    check(reply == R"({"deleted":10000,"held":0})");
  }
}
BENCHMARK(BM_DeleteForeverCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareRemovalJob(benchmark::State& state) {
  auto& b = bench();
  for (auto _ : state) {
    state.PauseTiming();
    b.trashed();
    state.ResumeTiming();
    auto r = world().run(mail::expire_items(api::session_engine(*b.session), b.removed));
    check(r.has_value() && r->removed.size() == kRemoved);
  }
}
BENCHMARK(BM_BareRemovalJob)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
