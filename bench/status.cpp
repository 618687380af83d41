// The status task's step for 5,000 watched contacts of four devices each (20,000 devices), a
// quarter of them announced: `status_contact_list` (the directory copied into status inputs, the
// live connections looked up) and `status_changes` under the status lock, beside copying the
// directory's entries alone.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "bench_contacts.hpp"
#include "bench_dir.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/peer_tables.hpp"
#include "vantrel/mail/delivery/status.hpp"
#include "vantrel/mail/delivery/status_task.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/store/store.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::mail;

constexpr std::size_t kContacts = 5'000;
constexpr std::size_t kDevices = 4;
constexpr std::size_t kDistinctKeys =
    64;  // identity keys reused across devices: parsing is not measured

// Aborts in every build type, where an `assert` would vanish under NDEBUG and let a failed setup
// be timed.
void check(bool ok) {
  if (!ok) std::abort();
}

struct Fixture {
  std::filesystem::path dir;
  EngineHandle engine;
};

// Built on the first call and shared by both benchmarks through the function's static, so its cost
// falls before the timed loops and both measure the same directory.
Fixture& fixture() {
  static Fixture f = [] {
    Fixture x;
    x.dir = bench::temp_dir();
    std::array<std::uint8_t, 32> key{};
    key.fill(0x42);
    const auto master = crypto::Key32::take(key);
    auto s = store::open_store(x.dir, master.view());
    check(s.has_value());
    // Reads the opened store through `*s`, so it has to run before `s` is moved into the engine's
    // inputs below.
    auto state = open_mail_state(*s, std::nullopt, SyncRecorder{});
    check(state.has_value());
    auto device = crypto::generate_device_key_set(1'700'000'000);
    check(device.has_value());
    EngineInputs in;
    in.clock = std::make_shared<proto::ManualClock>();
    in.own_keys = std::make_shared<const crypto::DeviceKeySet>(std::move(*device));
    in.mail_state = std::make_shared<MailStateLock>(std::move(*state));
    in.store = std::make_shared<StoreLock>(std::move(*s));
    x.engine = make_delivery_engine(std::move(in)).value();

    std::vector<proto::HybridPublicKey> keys;
    for (std::size_t i = 0; i < kDistinctKeys; ++i) {
      auto k = crypto::generate_identity_key();
      check(k.has_value());
      keys.push_back(k->public_key());
    }
    ContactKeyBook book;
    ContactLists lists;
    for (std::size_t c = 0; c < kContacts; ++c) {
      auto key_of = [&](std::size_t contact, std::size_t d) {
        // Consecutive devices take consecutive keys, so the four devices of one contact always
        // differ, while the pattern repeats every 64 / 4 = 16 contacts. Contact 20's device 3 gets
        // key 83 % 64 = 19, the same as contact 4's device 3.
        return keys[(contact * kDevices + d) % kDistinctKeys];
      };
      auto made = bench::bench_contact(c, kDevices, key_of, false);
      book.emplace(made.handle, std::move(made.entry));
      lists.contacts.emplace(made.text, ContactListEntry{made.text, WatchKey{1}});
    }
    check(rebuild_peer_tables(*x.engine->peer_tables, book, lists).has_value());
    auto& links = connection_state(*x.engine);
    // Held until the fixture is returned, covering every change to `links.status` below.
    std::lock_guard lock(links.status_mutex);
    set_status_tracking(links.status, true);
    status_mark_online(links.status, 0);
    std::size_t n = 0;
    for (const auto& [text, entry] : lists.contacts) {
      // Marks positions 0, 4, 8 and so on in the container's iteration order: 1,250 of the 5,000
      // contacts.
      if (n++ % 4 == 0) status_mark_announced(links.status, text, 1'000);
    }
    return x;
  }();
  return f;
}

void BM_StatusStep(benchmark::State& state) {
  Fixture& f = fixture();
  auto& links = connection_state(*f.engine);
  // One past the 1,000 at which contacts were announced, and never advanced, so every iteration
  // asks about the same moment.
  std::uint64_t now = 1'001;
  for (auto _ : state) {
    // Built before the lock is taken, so the copy does not lengthen the time it is held. At the
    // end of the iteration `changes` is destroyed first, then the lock is released, then `inputs`
    // is freed.
    auto inputs = status_contact_list(*f.engine);
    std::lock_guard lock(links.status_mutex);
    auto changes = status_changes(links.status, inputs, now);
    benchmark::DoNotOptimize(changes);
  }
  // Counts contacts, not devices, as the copy benchmark does too, so the two rates compare
  // directly.
  state.SetItemsProcessed(state.iterations() * kContacts);
}
BENCHMARK(BM_StatusStep)->Unit(benchmark::kMillisecond);

void BM_CopyDirectoryEntries(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const auto dir = contact_directory(*f.engine->peer_tables);
    std::vector<std::pair<std::string, ContactEntry>> copy(dir->by_address.begin(),
                                                           dir->by_address.end());
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations() * kContacts);
}
BENCHMARK(BM_CopyDirectoryEntries)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
