// Presence: computing the rendezvous tokens of 5,000 peers beside as many bare token
// derivations, and reading a 5,000-token Announce beside a copy of its bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "vantrel/crypto/delivery/rendezvous.hpp"
#include "vantrel/net/presence.hpp"

namespace {

using namespace vantrel;

// Builds one list of 5,000 distinct peers and one encoded announce message, both derived from the
// loop index so that every run measures the same input. Each measured call is paired with a
// cheaper baseline over the same data and reports the same unit, items or bytes, so the two rates
// of a pair divide directly into an overhead factor.
constexpr std::uint32_t kEpoch = 20000;
constexpr std::size_t kPeers = 5000;

std::vector<net::RendezvousPeerRef> peers() {
  std::vector<net::RendezvousPeerRef> out;
  for (std::size_t i = 0; i < kPeers; ++i) {
    net::PresenceId id{};
    // The index goes into the leading bytes of the id and, below, into the key from byte 8 on, so
    // no two peers share an id or a key.
    std::memcpy(id.data(), &i, sizeof i);
    std::array<std::uint8_t, 32> key{};
    std::memcpy(key.data() + 8, &i, sizeof i);
    out.push_back(std::make_shared<const net::RendezvousPeer>(
        net::RendezvousPeer{id, crypto::Key32(std::span<const std::uint8_t, 32>(key))}));
  }
  return out;
}

void BM_RendezvousTokenSet(benchmark::State& state) {
  const auto list = peers();
  net::PresenceDecoys decoys;
  // The fixed seed makes runs repeatable. The source and the decoys live outside the loop, so
  // whatever state they keep carries over between passes.
  crypto::DeterministicRandomSource random(1);
  const net::PresenceId own{};
  const std::vector<std::uint32_t> epochs{kEpoch};
  for (auto _ : state) {
    auto set = net::rendezvous_token_set(own, nullptr, nullptr, list, {}, epochs, decoys, random);
    benchmark::DoNotOptimize(set);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPeers));
}
BENCHMARK(BM_RendezvousTokenSet);

void BM_BareRdvTokens(benchmark::State& state) {
  const auto list = peers();
  const net::PresenceId own{};
  // Allocated once, before timing, so the loop measures derivation and not vector growth.
  std::vector<net::RdvTokenBytes> out(kPeers);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kPeers; ++i) out[i] = crypto::rdv_token(list[i]->key, kEpoch, own);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPeers));
}
BENCHMARK(BM_BareRdvTokens);

proto::Bytes announce_bytes() {
  std::vector<proto::PresenceToken> tokens(kPeers);
  for (std::size_t i = 0; i < kPeers; ++i) std::memcpy(tokens[i].data(), &i, sizeof i);
  proto::PresenceAnnounce a;
  a.tokens = *proto::TokenList::from(std::move(tokens));
  a.addrs = {proto::SocketAddress::v4({192, 0, 2, 1}, 4433)};
  a.relay = "https://relay.example";
  return *proto::encode_client_message({std::move(a)});
}

void BM_DecodeAnnounce(benchmark::State& state) {
  const auto bytes = announce_bytes();
  for (auto _ : state) {
    auto m = proto::decode_client_message(bytes);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeAnnounce);

void BM_CopyAnnounceBytes(benchmark::State& state) {
  const auto bytes = announce_bytes();
  for (auto _ : state) {
    // A new copy is built and destroyed in each pass, so its storage is part of the measured time.
    proto::Bytes copy(bytes);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_CopyAnnounceBytes);

}  // namespace

BENCHMARK_MAIN();
