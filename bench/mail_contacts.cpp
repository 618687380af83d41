// Saving the contact book of 1,000 contacts (key rows with four devices and their pre-key
// bundles, contact rows, the book row): with nothing changed, beside encoding the same rows
// alone, and with one contact changed. The rows written per save are counted from SQLite's
// change count. The store lives in VANTREL_BENCH_DIR (default the system's temporary directory).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "bench_dir.hpp"
#include "bench_main.hpp"
#include "support/contact_builders.hpp"
#include "vantrel/mail/store/contact_book.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::mail;

constexpr std::size_t kContacts = 1'000;
constexpr std::size_t kDevices = 4;

void check(const auto& r) {
  if (!r) std::abort();
}

struct Account {
  std::filesystem::path dir;
  std::optional<store::Store> store;
  LoadedContactBook book;
  CommittedContactRows committed;
};

Account& account() {
  static Account a = [] {
    Account acc;
    acc.dir = bench::temp_dir();
    std::array<std::uint8_t, 32> key{};
    key.fill(0x42);
    const auto master = crypto::Key32::take(key);
    auto s = store::open_store(acc.dir, master.view());
    check(s);
    acc.store.emplace(std::move(*s));
    acc.book = mail::testing::contact_book_of(kContacts, kDevices);
    check(save_contact_book(*acc.store, acc.book.keys, acc.book.state, &acc.committed));
    return acc;
  }();
  return a;
}

std::int64_t total_changes(store::Store& s) {
  return sqlite3_total_changes64(s.connection.handle());
}

void BM_SaveUnchanged(benchmark::State& state) {
  Account& a = account();
  const auto before = total_changes(*a.store);
  for (auto _ : state) {
    check(save_contact_book(*a.store, a.book.keys, a.book.state, &a.committed));
  }
  state.counters["rows_written"] = static_cast<double>(total_changes(*a.store) - before);
}
BENCHMARK(BM_SaveUnchanged)->Unit(benchmark::kMillisecond);

// The baseline: the same rows encoded, nothing else.
void BM_EncodeRowsAlone(benchmark::State& state) {
  Account& a = account();
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& [handle, entry] : a.book.keys) {
      auto r = encode_contact_keys_row(entry);
      check(r);
      bytes += r->size();
    }
    for (const auto& [address, record] : a.book.state.contacts) {
      auto r = encode_contact_row(address, record);
      check(r);
      bytes += r->size();
    }
    auto book = proto::encode_contact_book(a.book.state.book);
    check(book);
    bytes += book->size();
    benchmark::DoNotOptimize(bytes);
    state.SetBytesProcessed(state.bytes_processed() + static_cast<std::int64_t>(bytes));
  }
}
BENCHMARK(BM_EncodeRowsAlone)->Unit(benchmark::kMillisecond);

void BM_SaveOneChanged(benchmark::State& state) {
  Account& a = account();
  auto& record = a.book.state.contacts.begin()->second;
  const auto before = total_changes(*a.store);
  for (auto _ : state) {
    record.verified = !record.verified;
    check(save_contact_book(*a.store, a.book.keys, a.book.state, &a.committed));
  }
  state.counters["rows_written_per_save"] = static_cast<double>(total_changes(*a.store) - before) /
                                            static_cast<double>(state.iterations());
}
BENCHMARK(BM_SaveOneChanged)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vantrel::bench::run_then(argc, argv, [] { vantrel::bench::close_and_remove(account()); });
}
