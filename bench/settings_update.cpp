// One section change of the settings record through the settings service (the change on a copy,
// the whole record validated, encoded and written to its sealed row, the changed synced sections
// worked out for the account's other devices) beside the record's encoding plus one sealed-row
// write of the same bytes alone. The target: the service within 1.5 times the encoding and the
// write. The store is in TMPDIR.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bench_main.hpp"
#include "vantrel/api/account/account_options.hpp"
#include "vantrel/api/account/account_rows.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/own_state/settings_sync.hpp"
#include "vantrel/proto/account/app_settings.hpp"
#include "vantrel/proto/account/theme.hpp"
#include "vantrel/store/store.hpp"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

crypto::Key32 key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> k{};
  k.fill(b);
  return crypto::Key32::take(k);
}

// A record as a used account holds it: saved searches and pinned ids beside the defaults.
proto::AppSettings used_settings() {
  proto::AppSettings s = proto::default_app_settings();
  for (std::uint32_t i = 1; i <= 20; ++i) {
    proto::SearchRequest request;
    request.query = "from:someone@example.org invoice " + std::to_string(i);
    request.folder = "inbox";
    s.sections.searches.saved.push_back(
        proto::SavedSearch{i, "Search " + std::to_string(i), request});
    if (i % 4 == 0) s.sections.pinned_searches.ids.push_back(i);
  }
  s.sections.searches.counter = 20;
  return s;
}

struct Account {
  fs::path dir;
  std::optional<store::Store> store;
  std::shared_ptr<api::SettingsService> service;
  std::size_t published = 0;

  Account() {
    dir =
        fs::temp_directory_path() / ("vantrel-bench-settings-update-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto opened = store::open_store(dir / "store", key_of(0x21).view());
    if (!opened) std::abort();
    store.emplace(std::move(*opened));
    const proto::AppSettings settings = used_settings();
    if (!api::app_settings_save(*store, settings)) std::abort();
    service = std::make_shared<api::SettingsService>(settings);
    service->set_saver(
        [this](const proto::AppSettings& s) { return api::app_settings_save(*store, s); });
    service->set_change_listener(
        [this](const proto::AppSettings& before, const proto::AppSettings& after) {
          published += api::own_state::settings_changed_records(before, after).size();
        });
  }
};

Account& account() {
  static Account a;
  return a;
}

void BM_SettingsUpdate(benchmark::State& state) {
  Account& a = account();
  bool on = a.service->current().sections.presence.on;  // each iteration changes it
  for (auto _ : state) {
    on = !on;
    auto r = a.service->update([&](proto::AppSettings& s) -> api::KindResult<bool> {
      s.sections.presence.on = on;
      if (auto valid = api::validate_app_settings(s, api::kept_theme); !valid) {
        return std::unexpected(valid.error());
      }
      return true;
    });
    if (!r) state.SkipWithError("update failed");
  }
  if (a.published != static_cast<std::size_t>(state.iterations()))
    state.SkipWithError("a change was not published");
  a.published = 0;
}
BENCHMARK(BM_SettingsUpdate)->Unit(benchmark::kMicrosecond);

void BM_EncodeAndRowWriteAlone(benchmark::State& state) {
  Account& a = account();
  proto::AppSettings s = a.service->current();
  bool on = false;
  for (auto _ : state) {
    on = !on;
    s.sections.presence.on = on;
    proto::Bytes out;
    if (!proto::encode_app_settings(s, out)) state.SkipWithError("encoding failed");
    if (!api::app_settings_put(*a.store, out, true)) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeAndRowWriteAlone)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return vantrel::bench::run_then(argc, argv, [] { vantrel::bench::close_and_remove(account()); });
}
