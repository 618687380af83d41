// Platform key protection: chip wraps on a software key against one bare P-256 agreement, the
// TPM's agreement (swtpm) against the software key's, and a default-cost passphrase unwrap
// against Argon2id alone.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "vantrel/crypto/primitives/p256.hpp"
#include "vantrel/crypto/primitives/password_key.hpp"
#include "vantrel/platform/master_key_wrap.hpp"
#include "vantrel/platform/software/software_key.hpp"
#include "vantrel/platform/tpm_chip.hpp"
#include "vantrel/testing/swtpm.hpp"

namespace {

using namespace vantrel;

// Both key pairs are made before the loop, so one iteration is exactly one agreement, the unit the
// chip wraps are measured against.
void BM_P256EcdhBare(benchmark::State& state) {
  const auto a = *crypto::p256_generate();
  const auto b = *crypto::p256_generate();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::p256_ecdh(a.secret.view(), b.public_key));
}
BENCHMARK(BM_P256EcdhBare);

// Wrapping takes only the chip's public key; its private half is first needed by the unwrap below.
void BM_ChipWrapSoftwareKey(benchmark::State& state) {
  const auto chip = *platform::generate_software_key();
  const auto master = *crypto::random_key32();
  for (auto _ : state)
    benchmark::DoNotOptimize(platform::wrap_master_key_chip(chip->public_key(), master));
}
BENCHMARK(BM_ChipWrapSoftwareKey);

void BM_ChipUnwrapSoftwareKey(benchmark::State& state) {
  const auto chip = *platform::generate_software_key();
  // The wrap is made to this chip's own public key, so the same chip can open it in each
  // iteration.
  const auto wrap = *platform::wrap_master_key_chip(chip->public_key(), *crypto::random_key32());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        platform::unwrap_with_default_kdf(wrap, platform::UnwrapSource::chip(*chip)));
  }
}
BENCHMARK(BM_ChipUnwrapSoftwareKey);

// Makes the same agree call as the TPM benchmark below, so the gap between the two is the cost of
// going through the TPM.
void BM_AgreeSoftwareKey(benchmark::State& state) {
  const auto key = *platform::generate_software_key();
  const auto peer = *crypto::p256_generate();
  for (auto _ : state) benchmark::DoNotOptimize(key->agree(peer.public_key));
}
BENCHMARK(BM_AgreeSoftwareKey);

void BM_AgreeSwtpm(benchmark::State& state) {
  // Each of the three setup failures marks the benchmark as skipped and returns before the loop,
  // so a machine without swtpm reports an error for this entry and the others still run.
  if (!testing::Swtpm::installed()) {
    state.SkipWithError("swtpm is not installed");
    return;
  }
  testing::Swtpm tpm;
  if (!tpm.start()) {
    state.SkipWithError("swtpm did not start");
    return;
  }
  // The process id keeps the directories of two runs at the same time apart.
  const auto dir =
      std::filesystem::temp_directory_path() / ("vantrel-bench-tpm-" + std::to_string(::getpid()));
  // Declared after tpm and so destroyed before it, while the emulator still exists.
  platform::TpmChip chip(tpm.tcti(), dir);
  auto key = chip.create_key("bench");
  if (!key) {
    state.SkipWithError("no TPM key");
    return;
  }
  const auto peer = *crypto::p256_generate();
  for (auto _ : state) benchmark::DoNotOptimize((*key)->agree(peer.public_key));
  (void)platform::delete_chip_key(std::move(*key));
  std::error_code ec;
  // Runs after the key has been deleted. The error_code overload does not throw when the directory
  // cannot be removed.
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_AgreeSwtpm)->Unit(benchmark::kMillisecond);

const std::vector<std::uint8_t> kPassphrase = {'c', 'o', 'r', 'r', 'e', 'c', 't',
                                               ' ', 'h', 'o', 'r', 's', 'e'};

void BM_DerivePasswordKeyDefault(benchmark::State& state) {
  // The remaining 13 bytes are zero. A fixed salt does no harm to the timing, as the cost of
  // Argon2id is set by its parameters.
  const std::array<std::uint8_t, 16> salt{1, 2, 3};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        crypto::derive_password_key(kPassphrase, salt, platform::kDefaultKdfParams));
  }
}
// A fixed count replaces the library's own search for one, and the unwrap below uses the same 12.
BENCHMARK(BM_DerivePasswordKeyDefault)->Unit(benchmark::kMillisecond)->Iterations(12);

void BM_PassphraseUnwrapDefault(benchmark::State& state) {
  // Wrapped once, outside the loop, with the same passphrase and parameters as the bare
  // derivation, so what the unwrap takes beyond that is its own work.
  const auto wrap = *platform::wrap_master_key_passphrase(kPassphrase, platform::kDefaultKdfParams,
                                                          *crypto::random_key32());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        platform::unwrap_with_default_kdf(wrap, platform::UnwrapSource::passphrase(kPassphrase)));
  }
}
BENCHMARK(BM_PassphraseUnwrapDefault)->Unit(benchmark::kMillisecond)->Iterations(12);

}  // namespace

BENCHMARK_MAIN();
