// The session's bring-up and shutdown on an account with 1,000 contacts of four devices and
// 10,000 mail items, store on the temporary directory (tmpfs: TMPDIR=/dev/shm), presence and
// the directory off; beside the loads it runs (the mail state, the contact view, the drafts) and
// the store's close alone.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench_contacts.hpp"
#include "bench_session_loops.hpp"
#include "vantrel/api/records/draft_rows.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/mail/delivery/contact_view.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/testing/session_world.hpp"

namespace vantrel {
namespace {

constexpr std::size_t kContacts = 1'000;
constexpr std::size_t kDevices = 4;
constexpr std::uint32_t kItems = 10'000;

void check(bool ok) {
  if (!ok) std::abort();
}

proto::Id16 id_of(std::uint32_t n, std::uint8_t tag) {
  proto::Id16 id{};
  id[0] = tag;
  id[1] = static_cast<std::uint8_t>(n);
  id[2] = static_cast<std::uint8_t>(n >> 8);
  id[3] = static_cast<std::uint8_t>(n >> 16);
  return id;
}

testing::SessionWorld& world() {
  static testing::SessionWorld w;
  return w;
}

// Fills the account "bench" once: the contact book and the mail items.
void populate() {
  static const bool done = [] {
    auto account = world().unlock("bench");
    std::vector<proto::HybridPublicKey> keys;
    for (std::size_t d = 0; d < kDevices; ++d) {
      keys.push_back(crypto::generate_identity_key().value().public_key());
    }
    mail::ContactKeyBook book;
    mail::ContactsState state;
    for (std::size_t c = 0; c < kContacts; ++c) {
      auto made = bench::bench_contact(
          c, kDevices, [&](std::size_t, std::size_t d) { return keys[d]; }, true);
      state.contacts.emplace(made.text, proto::ContactRecord{});
      book.emplace(made.handle, std::move(made.entry));
    }
    auto r = api::with_account_store(account, [&](store::Store& st) -> api::KindResult<bool> {
      if (!mail::save_contact_book(st, book, state)) return false;
      for (std::uint32_t start = 0; start < kItems; start += 1'000) {
        auto w =
            mail::mail_store_transaction(st, [&](store::StoreTxn& txn) -> mail::MailResult<void> {
              auto item = store::txn_create_item(txn);
              if (!item) return std::unexpected(mail::MailStoreError(item.error()));
              for (std::uint32_t n = start; n < start + 1'000; ++n) {
                proto::MailRecord rec;
                rec.item.id = id_of(n, 1);
                rec.item.message_id = id_of(n, 2);
                rec.item.date = 1'700'000'000 + n;
                rec.item.folder = proto::FolderRef::of(proto::FolderRef::kInbox);
                rec.item.size = 4096;
                rec.item.sender = "contact1.0000-0000-0000";
                rec.content_id = id_of(n, 3);
                auto bytes = proto::encode_versioned(rec);
                if (!bytes) return std::unexpected(mail::MailStoreError::malformed("mail record"));
                if (auto p = store::txn_insert_row(txn, mail::tables::kMailItem.name, rec.item.id,
                                                   *item, *bytes);
                    !p) {
                  return std::unexpected(mail::MailStoreError(p.error()));
                }
              }
              return {};
            });
        if (!w) return false;
      }
      return true;
    });
    check(r && *r);
    return true;
  }();
  (void)done;
}

// Times only the start of the named account's session; the unlock and the stop are not counted.
void time_session_starts(benchmark::State& state, const char* name) {
  bench::time_session_starts(state, world(), name);
}

void BM_SessionStart(benchmark::State& state) {
  populate();
  time_session_starts(state, "bench");
}
BENCHMARK(BM_SessionStart)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same start on an empty account: the fixed part (endpoint, tasks, jobs).
void BM_SessionStartEmptyAccount(benchmark::State& state) { time_session_starts(state, "empty"); }
BENCHMARK(BM_SessionStartEmptyAccount)->Unit(benchmark::kMillisecond)->Iterations(5);

// The loads the start runs, alone: the mail state, the contact view and the drafts.
void BM_StartLoadsAlone(benchmark::State& state) {
  populate();
  for (auto _ : state) {
    state.PauseTiming();
    auto account = world().unlock("bench");
    state.ResumeTiming();
    auto r = api::with_account_store(account, [](store::Store& st) -> api::KindResult<bool> {
      auto ms = mail::open_mail_state(st);
      auto cv = mail::load_contact_view(st);
      auto dr = api::records::load_drafts(st);
      return ms.has_value() && cv.has_value() && dr.has_value();
    });
    check(r && *r);
  }
}
BENCHMARK(BM_StartLoadsAlone)->Unit(benchmark::kMillisecond)->Iterations(5);

// Parts of the start, alone: the scanning state (the built-in rule pack compiled).
void BM_ScanStateAlone(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(api::new_scan_state());
}
BENCHMARK(BM_ScanStateAlone)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SessionStop(benchmark::State& state) {
  populate();
  bench::time_session_stops(state, world(), "bench");
}
BENCHMARK(BM_SessionStop)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CloseStoreAlone(benchmark::State& state) {
  populate();
  for (auto _ : state) {
    state.PauseTiming();
    auto account = world().unlock("bench");
    state.ResumeTiming();
    auto r = api::with_account_store(account, [](store::Store& st) -> api::KindResult<bool> {
      return store::close_store(st).has_value();
    });
    check(r && *r);
  }
}
BENCHMARK(BM_CloseStoreAlone)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace vantrel

BENCHMARK_MAIN();
