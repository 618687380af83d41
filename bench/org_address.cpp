// The organisation address pins, beside the same run's bare work:
// - `observe` and `rebind_notice` for each of 10,000 pinned addresses (each answer unchanged, so
//   the table is only read and its pins' last-seen times moved), beside a plain std::map lookup
//   of the same 10,000 keys. Target: at most 3 times.
// - `rebind_notices` over the 10,000 with 100 changes pending (the warnings list).
// - The BLAKE3 digests of the 10,000 identity keys alone, which `observe` takes of each answer
//   (a pin names the bound user's key by its digest).
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/mail/mailbox/org_pins.hpp"
#include "vantrel/proto/encoding/key_types.hpp"

namespace {

using namespace vantrel;

constexpr std::size_t kAddresses = 10'000;

std::string address_of(std::size_t i) {
  return "member" + std::to_string(i) + "@org" + std::to_string(i % 50) + ".example";
}

struct Pinned {
  mail::OrgPins pins;
  std::vector<mail::Observation> seen;
  std::map<std::string, mail::AddressPin> plain;
};

const Pinned& pinned() {
  static const Pinned p = [] {
    Pinned out;
    for (std::size_t i = 0; i < kAddresses; ++i) {
      mail::Observation o;
      o.address = address_of(i);
      o.user = "user" + std::to_string(i) + ".0123-4567-89ab";
      o.identity_key = proto::Bytes(proto::kHybridPublicKeyLen, static_cast<std::uint8_t>(i));
      o.org_key.fill(static_cast<std::uint8_t>(i % 50));
      o.sequence = 1;
      (void)mail::observe(out.pins, o, 1000);
      out.seen.push_back(std::move(o));
    }
    out.plain = out.pins.addresses;
    return out;
  }();
  return p;
}

void BM_ObserveAndNotice(benchmark::State& state) {
  mail::OrgPins pins = pinned().pins;
  const auto& seen = pinned().seen;
  std::uint64_t now = 2000;
  for (auto _ : state) {
    std::size_t notices = 0;
    for (const auto& o : seen) {
      benchmark::DoNotOptimize(mail::observe(pins, o, now));
      notices += mail::rebind_notice(pins, o.address).has_value();
    }
    benchmark::DoNotOptimize(notices);
    ++now;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(seen.size()));
}
BENCHMARK(BM_ObserveAndNotice)->Unit(benchmark::kMillisecond);

void BM_PlainMapLookup(benchmark::State& state) {
  const auto& plain = pinned().plain;
  const auto& seen = pinned().seen;
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const auto& o : seen) {
      auto it = plain.find(o.address);
      if (it != plain.end()) sum += it->second.last_seen;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(seen.size()));
}
BENCHMARK(BM_PlainMapLookup)->Unit(benchmark::kMillisecond);

void BM_RebindNotices(benchmark::State& state) {
  mail::OrgPins pins = pinned().pins;
  for (std::size_t i = 0; i < kAddresses; i += 100) {
    mail::Observation o = pinned().seen[i];
    o.user = "someone.else-0000-0000";
    (void)mail::observe(pins, o, 3000);
  }
  for (auto _ : state) benchmark::DoNotOptimize(mail::rebind_notices(pins));
}
BENCHMARK(BM_RebindNotices)->Unit(benchmark::kMillisecond);

void BM_IdentityKeyDigests(benchmark::State& state) {
  const auto& seen = pinned().seen;
  for (auto _ : state) {
    for (const auto& o : seen) benchmark::DoNotOptimize(crypto::blake3_hash(o.identity_key));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(seen.size()));
}
BENCHMARK(BM_IdentityKeyDigests)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
