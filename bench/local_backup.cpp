// The local backup on a store of 200 MiB (200 items, each a message row and a 1 MiB blob): one
// whole run through the settings service (write to the temporary file, read it back, rename)
// beside the store's writer alone on the same store; and the data directory's measure over
// 20,000 files in 100 folders beside std::filesystem::recursive_directory_iterator summing the
// same sizes. The targets: the run at most 2.2 times the writer alone (the read-back is a second
// full pass), the measure within 1.3 times the iterator. The folders are in TMPDIR.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bench_main.hpp"
#include "vantrel/api/records/record_jobs.hpp"
#include "vantrel/api/settings/local_backup.hpp"
#include "vantrel/api/settings/storage.hpp"
#include "vantrel/store/backup.hpp"
#include "vantrel/store/store.hpp"
#include "vantrel/store/transaction.hpp"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

constexpr std::uint32_t kItems = 200;
constexpr std::size_t kBlob = 1u << 20;
constexpr std::uint32_t kFolders = 100;
constexpr std::uint32_t kFilesPerFolder = 200;

// The process id keeps concurrent runs apart, and `+=` joins it to the name without a separator:
// process 4242 gets a folder ending in `-4242`. Anything left there by an earlier process with the
// same id is removed first.
fs::path temp_dir(const char* name) {
  fs::path dir = fs::temp_directory_path() / name;
  dir += std::to_string(::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

crypto::Key32 key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> k{};
  k.fill(b);
  return crypto::Key32::take(k);
}

// The store under test and a settings service wired to it. `dir` must be declared before `out`,
// which is built from it. The store sits in an optional so that `main` can close it before
// deleting its folder.
struct Account {
  fs::path dir = temp_dir("vantrel-bench-local-backup-");
  fs::path out = dir / "out";
  std::optional<store::Store> store;
  std::mutex mutex;
  std::shared_ptr<api::SettingsService> service;
  crypto::Key32 seed = key_of(0x5D);

  Account() {
    fs::create_directories(out);
    auto opened = store::open_store(dir / "store", key_of(0x11).view());
    if (!opened) std::abort();
    store.emplace(std::move(*opened));
    proto::Bytes blob(kBlob);
    for (std::uint32_t i = 0; i < kItems; ++i) {
      // Fills the shared buffer with a pattern that depends on the item, so no two neighbouring
      // blobs are alike: byte 1 is 131 >> 3 = 16 in item 0 and 138 >> 3 = 17 in item 1.
      for (std::size_t j = 0; j < blob.size(); ++j)
        blob[j] = static_cast<std::uint8_t>((j * 131 + i * 7) >> 3);
      auto item = store::store_create_item_txn(*store);
      store::RowId row{};
      // The item number goes in the first four bytes, lowest byte first, and the rest stay zero.
      // Item 199 begins C7 00 00 00, so every row id is distinct.
      for (int b = 0; b < 4; ++b) row[b] = static_cast<std::uint8_t>(i >> (8 * b));
      const proto::Bytes text(16, static_cast<std::uint8_t>(i));
      // The order matters: `item` is tested before it is dereferenced, and the row is inserted
      // before the blob is stored.
      if (!item || !store::store_insert_row(*store, "mail_item", row, *item, text) ||
          !store::store_put_blob(*store, *item, blob))
        std::abort();
    }
    // Puts in the store the same seed from which `BM_BackupToFileAlone` derives its key.
    if (!api::records::backup_seed_replace(*store, seed.view())) std::abort();
    proto::AppSettings settings = proto::default_app_settings();
    settings.backup.enabled = true;
    settings.backup.location = out.string();
    service = std::make_shared<api::SettingsService>(settings);
    // Reports success without writing, so settings are kept in memory only.
    service->set_saver([](const proto::AppSettings&) -> api::KindResult<void> { return {}; });
    auto backend = std::make_shared<api::SettingsStoreBackend>();
    // Runs the job on the calling thread with the store locked. A job must not call `run` again,
    // since `std::mutex` is not recursive. The lambda holds `this`, so the account must stay where
    // it was built, which the static in `account()` ensures.
    backend->run = [this](const api::SettingsStoreBackend::Job& job) {
      std::lock_guard lock(mutex);
      return job(*store);
    };
    service->set_store_backend(backend);
  }
};

Account& account() {
  static Account a;
  return a;
}

void BM_BackupToFileAlone(benchmark::State& state) {
  Account& a = account();
  auto key = store::backup_key(a.seed.view());
  std::uint64_t t = 1'800'000'000;
  for (auto _ : state) {
    auto written = store::backup_to_file(*a.store, key->view(), ++t, a.out / "alone.vtbackup");
    if (!written) state.SkipWithError("backup_to_file failed");
  }
  // Counts blob bytes only: one iteration is 200 x 1,048,576 = 209,715,200 bytes, without the rows
  // or the file's own overhead.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kItems * kBlob);
}
// A single iteration, so the library does not repeat a whole backup to fill its minimum time.
BENCHMARK(BM_BackupToFileAlone)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BackupRun(benchmark::State& state) {
  Account& a = account();
  for (auto _ : state) {
    auto run = api::backup_run(*a.service);
    if (!run) state.SkipWithError("backup_run failed");
  }
  // The same byte count as for the writer alone. The read-back is not added, so the two rates
  // compare directly as a ratio of times.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kItems * kBlob);
}
BENCHMARK(BM_BackupRun)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

const fs::path& file_tree() {
  static const fs::path root = [] {
    fs::path r = temp_dir("vantrel-bench-directory-size-");
    for (std::uint32_t f = 0; f < kFolders; ++f) {
      // Two levels, ten folders to a group: folder 57 is at 5/57.
      const fs::path folder = r / std::to_string(f / 10) / std::to_string(f);
      fs::create_directories(folder);
      // Sizes run from 0 to 96 bytes and start over, so files 0, 97 and 194 are empty. A folder
      // holds 9,327 bytes and the whole tree 932,700. Each stream is a temporary, closed at the
      // end of its statement, so the files are never all open together.
      for (std::uint32_t n = 0; n < kFilesPerFolder; ++n)
        std::ofstream(folder / std::to_string(n), std::ios::binary) << std::string(n % 97, 'x');
    }
    return r;
  }();
  return root;
}

void BM_DirectorySize(benchmark::State& state) {
  // Taken before the loop, because the first call creates the 20,000 files.
  const fs::path& root = file_tree();
  for (auto _ : state) benchmark::DoNotOptimize(api::directory_size(root));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFolders *
                          kFilesPerFolder);
}
BENCHMARK(BM_DirectorySize)->Unit(benchmark::kMillisecond);

void BM_RecursiveIteratorSum(benchmark::State& state) {
  const fs::path& root = file_tree();
  for (auto _ : state) {
    std::uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      // The iterator also yields the 110 directories (10 groups and 100 folders), which must not
      // add to the sum.
      if (entry.is_regular_file()) total += entry.file_size();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFolders *
                          kFilesPerFolder);
}
BENCHMARK(BM_RecursiveIteratorSum)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vantrel::bench::run_then(argc, argv, [] {
    // If a filter left out the benchmarks that use it, this call builds the account merely to
    // remove it; the same goes for `file_tree()` below.
    Account& a = account();
    // Closes the store before its files are deleted. No backend job may run after this, since it
    // would dereference an empty optional.
    a.store.reset();
    std::error_code ec;
    fs::remove_all(a.dir, ec);
    fs::remove_all(file_tree(), ec);
  });
}
