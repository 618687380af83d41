// Opening a passphrase account (master.key unwrapped, store opened on tmpfs, identity row read,
// account built) beside the Argon2id derivation alone with the same parameters, and the whole
// installation of a new account. The unlock should cost at most 1.10 times the derivation.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vantrel/api/account/install.hpp"
#include "vantrel/api/account/key_platform.hpp"
#include "vantrel/api/account/unlock.hpp"
#include "vantrel/crypto/primitives/password_key.hpp"
#include "vantrel/platform/master_key_wrap.hpp"

namespace {

using namespace vantrel;

constexpr std::string_view kSecret = "bench unlock secret";

// Creates a fresh directory per call and returns its path. mkdtemp replaces the six X characters
// inside tmpl itself, so the string must be writable and holds the real path afterwards.
std::filesystem::path bench_root() {
  // /dev/shm is tmpfs: the store's own writes stay out of the figure.
  std::string tmpl = "/dev/shm/vantrel-bench-acct-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// Both factories return null, so the accounts are installed and opened with neither a chip nor an
// authenticator. The setting outlives this call: the benchmarks put an empty platform back when
// they finish.
void no_chip() {
  api::set_key_platform(
      {[]() -> std::unique_ptr<platform::SecureChip> { return nullptr; },
       []() -> std::unique_ptr<platform::PlatformAuthenticator> { return nullptr; }});
}

// Goes through the whole installation: the recovery words are read back from the pending account
// and confirmed before the passphrase is set and the account installed. False means that creation,
// confirmation or installation failed.
bool install_at(const std::filesystem::path& dir) {
  auto pending = api::create_account(dir, "bench", "https://dir.example");
  if (!pending) return false;
  const std::string text(api::text_field_view(*pending));
  std::vector<std::string> words;
  // Splits at single spaces: "oak elm" gives "oak" with end 3, then start 4 finds no further
  // space, takes "elm" to the end of the text and stops.
  for (std::size_t start = 0;;) {
    const auto end = text.find(' ', start);
    words.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::vector<std::string> typed;
  // Positions count from 1, so position 3 picks words[2].
  for (auto p : api::confirmation_positions(*pending)) typed.push_back(words[p - 1]);
  if (!api::confirm_recovery_words(*pending, typed)) return false;
  api::set_pending_passphrase(*pending, kSecret);
  return api::install_new_account(*pending).has_value();
}

void BM_DerivePasswordKey(benchmark::State& state) {
  const std::vector<std::uint8_t> salt(16, 0x5C);
  const proto::ByteView secret(reinterpret_cast<const std::uint8_t*>(kSecret.data()),
                               kSecret.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        crypto::derive_password_key(secret, salt, platform::kDefaultKdfParams));
  }
}
BENCHMARK(BM_DerivePasswordKey)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_UnlockWithSecret(benchmark::State& state) {
  no_chip();
  const auto root = bench_root();
  // Installed once before the loop, so the timing covers the unlocks alone.
  if (!install_at(root / "acct")) {
    state.SkipWithError("install failed");
    return;
  }
  const proto::ByteView secret(reinterpret_cast<const std::uint8_t*>(kSecret.data()),
                               kSecret.size());
  for (auto _ : state) {
    // The account lives inside the loop body, so its destruction is timed with the unlock.
    auto account = api::unlock_with_secret(root / "acct", secret);
    if (!account) state.SkipWithError("unlock failed");
    benchmark::DoNotOptimize(account);
  }
  std::filesystem::remove_all(root);
  api::set_key_platform({});
}
BENCHMARK(BM_UnlockWithSecret)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_InstallNewAccount(benchmark::State& state) {
  no_chip();
  const auto root = bench_root();
  int n = 0;
  for (auto _ : state) {
    // Each iteration installs into its own directory, "0" to "3" over the four iterations.
    if (!install_at(root / std::to_string(n++))) state.SkipWithError("install failed");
  }
  std::filesystem::remove_all(root);
  api::set_key_platform({});
}
BENCHMARK(BM_InstallNewAccount)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
