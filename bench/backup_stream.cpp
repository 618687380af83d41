// The local backup file beside the standard tools on the same mail-like data, in the same run:
// writing the store's backup (`backup_to_file`) beside `tar | age` and `tar | zstd -1 | age` of
// the same bytes as files, and restoring it (`backup_import` of the file into an empty store)
// beside `age -d | tar -x` and `age -d | zstd -d | tar -x`, in five rounds that take every way
// in turn, medians compared. The tools run when installed (age, age-keygen, zstd, tar:
// scripts/install-deps); a missing one skips the benchmark with the reason. Targets: write and
// restore each at least 0.9 of the `zstd` pipeline's speed (the ratios of its time to ours).
//
// The data: 2,000 messages, each an item with its text body as a row (4 to 60 KiB of words
// drawn from a 4,000-word vocabulary with Zipf-like frequencies, about 66 MB in all), every
// fourth with an attachment of 64 to 600 KiB of random bytes, standing for the photos, PDFs and
// archives that are already compressed (about 170 MB): about 28 % text and 72 % attachments by
// bytes, the share attachments have in a real mailbox. The same bodies and attachments are the
// files the tools read. Everything lives under VANTREL_BENCH_DIR (default TMPDIR): tmpfs or disk,
// named in the label.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_dir.hpp"
#include "bench_main.hpp"
#include "vantrel/store/backup.hpp"
#include "vantrel/store/store.hpp"
#include "vantrel/store/transaction.hpp"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

constexpr std::uint32_t kMessages = 2'000;
constexpr std::uint32_t kAttachmentEvery = 4;
constexpr std::size_t kWords = 4'000;

crypto::Key32 key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> k{};
  k.fill(b);
  return crypto::Key32::take(k);
}

// A shell command's exit status 0.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

bool installed(const char* program) {
  return run(std::string("command -v ") + program + " >/dev/null 2>&1");
}

// Single quotes around a path for the shell.
std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

struct Corpus {
  fs::path dir = bench::temp_dir();
  fs::path files = dir / "files";
  fs::path out = dir / "out";
  std::optional<store::Store> store;
  crypto::Key32 backup_key;
  std::uint64_t bytes = 0;
  std::string recipient;  // age's public key, when age-keygen is installed

  Corpus() {
    fs::create_directories(files / "bodies");
    fs::create_directories(files / "attachments");
    fs::create_directories(out);
    auto opened = store::open_store(dir / "store", key_of(0x11).view());
    if (!opened) std::abort();
    store.emplace(std::move(*opened));
    auto key = store::backup_key(key_of(0x5D).view());
    if (!key) std::abort();
    backup_key = std::move(*key);

    std::mt19937_64 random(172);
    std::vector<std::string> words(kWords);
    for (auto& w : words) {
      const std::size_t n = 2 + random() % 9;
      for (std::size_t i = 0; i < n; ++i) w.push_back(static_cast<char>('a' + random() % 26));
    }
    // Zipf-like: word k drawn with weight 1 / (k + 1).
    std::vector<double> weights(kWords);
    for (std::size_t k = 0; k < kWords; ++k) weights[k] = 1.0 / static_cast<double>(k + 1);
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());

    auto write_file = [](const fs::path& p, const proto::Bytes& b) {
      std::ofstream f(p, std::ios::binary);
      f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    };
    auto batch =
        store::store_transaction(*store, [&](store::StoreTxn& txn) -> store::StoreResult<void> {
          for (std::uint32_t m = 0; m < kMessages; ++m) {
            const std::size_t length = (4u << 10) + random() % (56u << 10);
            std::string text;
            text.reserve(length + 16);
            std::size_t line = 0;
            while (text.size() < length) {
              const std::string& w = words[pick(random)];
              text += w;
              line += w.size() + 1;
              if (line > 72) {
                text += "\r\n";
                line = 0;
              } else {
                text.push_back(' ');
              }
            }
            const proto::Bytes body(text.begin(), text.end());
            auto item = store::txn_create_item(txn);
            if (!item) return std::unexpected(item.error());
            store::RowId row{};
            for (int b = 0; b < 4; ++b) row[b] = static_cast<std::uint8_t>(m >> (8 * b));
            if (auto r = store::txn_insert_row(txn, "mail_body", row, *item, body); !r) return r;
            write_file(files / "bodies" / std::to_string(m), body);
            bytes += body.size();
            if (m % kAttachmentEvery != 0) continue;
            proto::Bytes attachment((64u << 10) + random() % (536u << 10));
            for (auto& b : attachment) b = static_cast<std::uint8_t>(random());
            if (auto r = store::txn_put_blob(txn, *item, attachment); !r)
              return std::unexpected(r.error());
            write_file(files / "attachments" / std::to_string(m), attachment);
            bytes += attachment.size();
          }
          return {};
        });
    if (!batch) std::abort();
    if (installed("age-keygen") &&
        run("age-keygen -o " + quoted(dir / "age.key") + " 2>/dev/null")) {
      std::ifstream key_file(dir / "age.key");
      for (std::string l; std::getline(key_file, l);) {
        if (l.starts_with("# public key: ")) recipient = l.substr(14);
      }
    }
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The store's backup written to `file`; seconds, or a negative value on failure.
double ours_write(Corpus& c, const fs::path& file, std::uint64_t at) {
  const auto start = Clock::now();
  if (!store::backup_to_file(*c.store, c.backup_key.view(), at, file)) return -1;
  return seconds_since(start);
}

// `file` read and imported into a fresh, empty store (its opening and removal not timed).
double ours_restore(Corpus& c, const fs::path& file) {
  const fs::path target = c.dir / "restored";
  fs::remove_all(target);
  auto opened = store::open_store(target, key_of(0x22).view());
  if (!opened) return -1;
  std::optional<store::Store> fresh(std::move(*opened));
  const auto start = Clock::now();
  proto::Bytes bytes(fs::file_size(file));
  std::ifstream(file, std::ios::binary)
      .read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!store::backup_import(*fresh, c.backup_key.view(), bytes)) return -1;
  const double took = seconds_since(start);
  (void)store::close_store(*fresh);
  fresh.reset();
  fs::remove_all(target);
  return took;
}

// `file` read through and checked (the read-back of every run): the reader without the store.
double ours_verify(Corpus& c, const fs::path& file) {
  const auto start = Clock::now();
  if (!store::verify_backup_file(file, c.backup_key.view())) return -1;
  return seconds_since(start);
}

// `tar` of the files, through `middle` (empty or "zstd -1 -q -c | "), sealed by age to `out`.
double tool_write(const Corpus& c, const std::string& middle, const fs::path& out) {
  const std::string command = "tar -cf - -C " + quoted(c.files) + " . | " + middle + "age -r " +
                              c.recipient + " -o " + quoted(out);
  const auto start = Clock::now();
  return run(command) ? seconds_since(start) : -1;
}

// `in` opened by age, through `middle`, unpacked by tar into a fresh folder (made untimed).
double tool_restore(const Corpus& c, const std::string& middle, const fs::path& in) {
  const fs::path into = c.dir / "unpacked";
  fs::remove_all(into);
  fs::create_directories(into);
  const std::string command = "age -d -i " + quoted(c.dir / "age.key") + " " + quoted(in) + " | " +
                              middle + "tar -xf - -C " + quoted(into);
  const auto start = Clock::now();
  const bool ok = run(command);
  const double took = seconds_since(start);
  fs::remove_all(into);
  return ok ? took : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Why the tools cannot run, or empty.
std::optional<std::string> tools_missing(const Corpus& c) {
  for (const char* p : {"tar", "zstd", "age"}) {
    if (!installed(p)) return std::string(p) + " is not installed (scripts/install-deps)";
  }
  if (c.recipient.empty()) return std::string("age-keygen gave no key");
  return std::nullopt;
}

// Five rounds, each writing and restoring by every way in turn (so the machine's load falls on
// all alike); the medians' throughput and the ratios of the tools' time to ours (1.0: as fast,
// above: faster).
void BM_BesideTools(benchmark::State& state) {
  Corpus& c = corpus();
  if (auto why = tools_missing(c)) {
    state.SkipWithError(why->c_str());
    return;
  }
  const fs::path ours = c.out / "mail.vtbackup";
  const fs::path plain = c.out / "mail.tar.age";
  const fs::path packed = c.out / "mail.tar.zst.age";
  constexpr int kRounds = 5;
  std::vector<double> write, restore, verify, age_write, age_restore, zstd_write, zstd_restore;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      write.push_back(ours_write(c, ours, 1'800'000'000 + static_cast<std::uint64_t>(r)));
      age_write.push_back(tool_write(c, "", plain));
      zstd_write.push_back(tool_write(c, "zstd -1 -q -c | ", packed));
      restore.push_back(ours_restore(c, ours));
      verify.push_back(ours_verify(c, ours));
      age_restore.push_back(tool_restore(c, "", plain));
      zstd_restore.push_back(tool_restore(c, "zstd -d -q -c | ", packed));
    }
  }
  for (const auto* v :
       {&write, &restore, &verify, &age_write, &age_restore, &zstd_write, &zstd_restore}) {
    if (std::any_of(v->begin(), v->end(), [](double t) { return t < 0; })) {
      state.SkipWithError("a write or a restore failed");
      return;
    }
  }
  const double mb = static_cast<double>(c.bytes) / 1e6;
  const double w = median(write), rs = median(restore);
  state.counters["write_MBps"] = mb / w;
  state.counters["restore_MBps"] = mb / rs;
  state.counters["read_back_MBps"] = mb / median(verify);
  state.counters["write_vs_tar_zstd_age"] = median(zstd_write) / w;
  state.counters["restore_vs_age_zstd_tar"] = median(zstd_restore) / rs;
  state.counters["write_vs_tar_age"] = median(age_write) / w;
  state.counters["restore_vs_age_tar"] = median(age_restore) / rs;
  state.counters["file_MB"] = static_cast<double>(fs::file_size(ours)) / 1e6;
  state.counters["zstd_age_MB"] = static_cast<double>(fs::file_size(packed)) / 1e6;
  state.SetLabel(bench::medium_of(c.dir));
}
BENCHMARK(BM_BesideTools)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return vantrel::bench::run_then(argc, argv, [] { vantrel::bench::close_and_remove(corpus()); });
}
