// The engine's peer tables with 1,000 contacts of four devices each and eight own devices:
// lookups of known and unknown transport keys and the classification of unknown ones, beside
// finds of the same 32-byte keys in a std::unordered_map hashed by their first 8 bytes; and the
// rebuild of the contact directory beside parsing its 4,000 identity keys alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <unordered_map>

#include "bench_contacts.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/mail/delivery/peer_tables.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::mail;

constexpr std::size_t kContacts = 1'000;
constexpr std::size_t kDevices = 4;
constexpr std::size_t kOwn = 8;

proto::HybridPublicKey fresh_key() {
  auto k = crypto::generate_identity_key();
  if (!k) std::abort();
  return k->public_key();
}

struct Fixture {
  ContactKeyBook book;
  ContactLists lists;
  std::shared_ptr<PeerTables> tables = new_peer_tables();
  std::vector<SharedPeerDevice> own;  // the own devices, set in every table made
  std::vector<NodeKey> inserted;      // the contacts' keys in the order they were made
  std::vector<NodeKey> known;         // the same keys in lookup order
  std::vector<NodeKey> unknown;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture x;
    for (std::size_t c = 0; c < kContacts; ++c) {
      auto key_of = [&](std::size_t, std::size_t) {
        proto::HybridPublicKey key = fresh_key();
        x.known.push_back(node_key_of(key));
        return key;
      };
      auto made = bench::bench_contact(c, kDevices, key_of, true);
      x.book.emplace(made.handle, std::move(made.entry));
      x.lists.contacts.emplace(made.text, ContactListEntry{made.text, WatchKey{1}});
    }
    for (std::size_t i = 0; i < kOwn; ++i) {
      auto d = std::make_shared<PeerDevice>();
      d->identity = fresh_key();
      d->node_key = node_key_of(d->identity);
      d->device_id[0] = static_cast<std::uint8_t>(0xF0 + i);
      x.own.push_back(std::move(d));
    }
    if (!set_own_devices(*x.tables, x.own)) std::abort();
    if (!rebuild_peer_tables(*x.tables, x.book, x.lists)) std::abort();
    // Looked up in an order of their own, not the order either map was filled in, so neither
    // side walks memory in allocation order.
    x.inserted = x.known;
    std::shuffle(x.known.begin(), x.known.end(), std::mt19937_64(42));
    for (std::size_t i = 0; i < x.known.size(); ++i) {
      NodeKey k = x.known[i];
      k[31] ^= 0x5A;
      k[0] ^= 0xA5;
      x.unknown.push_back(k);
    }
    return x;
  }();
  return f;
}

struct First8Hash {
  std::size_t operator()(const NodeKey& k) const noexcept {
    std::uint64_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return static_cast<std::size_t>(h);
  }
};

void BM_PeerTableGetKnown(benchmark::State& state) {
  const auto& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(peer_table_get(*f.tables, f.known[i++ % f.known.size()]));
  }
}
BENCHMARK(BM_PeerTableGetKnown);

void BM_PeerTableGetUnknown(benchmark::State& state) {
  const auto& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(peer_table_get(*f.tables, f.unknown[i++ % f.unknown.size()]));
  }
}
BENCHMARK(BM_PeerTableGetUnknown);

void BM_ClassifyUnknown(benchmark::State& state) {
  const auto& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(classify_peer_key(*f.tables, f.unknown[i++ % f.unknown.size()]));
  }
}
BENCHMARK(BM_ClassifyUnknown);

// The baseline: the same keys in a plain map of shared records, known and unknown alternately
// as in the two lookups above.
void BM_UnorderedMapFind(benchmark::State& state) {
  const auto& f = fixture();
  std::unordered_map<NodeKey, SharedPeerDevice, First8Hash> map;
  for (const auto& k : f.inserted) map.emplace(k, std::make_shared<PeerDevice>());
  const auto& keys = state.range(0) == 0 ? f.known : f.unknown;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto it = map.find(keys[i++ % keys.size()]);
    SharedPeerDevice d = it == map.end() ? nullptr : it->second;
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_UnorderedMapFind)->Arg(0)->Arg(1)->ArgName("unknown");

// Each rebuild starts from fresh tables holding only the own devices, as a session's start does:
// rebuilt into tables that already hold the book, every record would be kept and none built.
// Making and dropping the tables is not timed (the last ones go after the timed loop).
void BM_RebuildPeerTables(benchmark::State& state) {
  const auto& f = fixture();
  std::shared_ptr<PeerTables> tables;
  for (auto _ : state) {
    state.PauseTiming();
    tables.reset();
    tables = new_peer_tables();
    if (!set_own_devices(*tables, f.own)) std::abort();
    state.ResumeTiming();
    if (!rebuild_peer_tables(*tables, f.book, f.lists)) std::abort();
  }
}
BENCHMARK(BM_RebuildPeerTables)->Unit(benchmark::kMillisecond);

void BM_ParseKeysAlone(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    for (const auto& [h, e] : f.book) {
      for (const auto& d : e.device_list.devices.items()) {
        benchmark::DoNotOptimize(crypto::hybrid_public_key_from_bytes(d.identity_key.view()));
      }
    }
  }
}
BENCHMARK(BM_ParseKeysAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
