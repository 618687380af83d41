// Session agreement and the double ratchet: microseconds per operation, to set beside the
// primitives they are built of (bench-crypto-primitives: X25519, HKDF, XChaCha20-Poly1305;
// bench-pq: ML-KEM-768 encapsulation and decapsulation).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "vantrel/crypto/delivery/pqxdh.hpp"
#include "vantrel/crypto/delivery/ratchet.hpp"
#include "vantrel/testing/ratchet_parties.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::crypto;

constexpr std::uint64_t kNow = testing::kT0;

using testing::alice;
using testing::bob;

using Pair = testing::SessionPair;
Pair agree() { return testing::agree(alice(), bob()); }

const std::vector<std::uint8_t> kBody(100, 0x5C);  // a key packet's sealed part is small

// Both sessions past their first exchange, as they are in a running conversation.
Pair settled() {
  Pair p = agree();
  const auto la = alice().lookup(), lb = bob().lookup();
  (void)ratchet_decrypt(p.b, *ratchet_encrypt(p.a, kBody, kNow), lb);
  (void)ratchet_decrypt(p.a, *ratchet_encrypt(p.b, kBody, kNow), la);
  return p;
}

// Times `op` on a fresh copy of `session` each iteration (the copy is made outside the timing).
template <class Op>
void on_fresh_copies(benchmark::State& state, const RatchetSession& session, Op op) {
  for (auto _ : state) {
    state.PauseTiming();
    RatchetSession s = session;
    state.ResumeTiming();
    auto r = op(s);
    benchmark::DoNotOptimize(r);
  }
}

void BM_PqxdhInitiate(benchmark::State& state) {
  const PqxdhPeer peer = bob().as_peer();
  for (auto _ : state) {
    auto init = pqxdh_initiate(alice().keys.identity_dh_secret.view(), alice().device_id,
                               alice().digest, peer, kNow);
    benchmark::DoNotOptimize(init);
  }
}
BENCHMARK(BM_PqxdhInitiate)->Unit(benchmark::kMicrosecond);

void BM_PqxdhAccept(benchmark::State& state) {
  const PqxdhPeer peer = bob().as_peer();
  auto init = *pqxdh_initiate(alice().keys.identity_dh_secret.view(), alice().device_id,
                              alice().digest, peer, kNow);
  for (auto _ : state) {
    auto acc = pqxdh_accept(bob().keys, bob().digest, alice().digest, alice().device_id,
                            alice().dh_identity, init.initial_message, kNow);
    benchmark::DoNotOptimize(acc);
  }
}
BENCHMARK(BM_PqxdhAccept)->Unit(benchmark::kMicrosecond);

// A message within a sending chain: no DH step, no KEM step.
void BM_RatchetEncrypt(benchmark::State& state) {
  Pair p = settled();
  for (auto _ : state) {
    auto m = ratchet_encrypt(p.a, kBody, kNow);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_RatchetEncrypt)->Unit(benchmark::kMicrosecond);

// The first message of a sending chain that starts a KEM step (one ML-KEM-768 encapsulation).
void BM_RatchetEncryptKemStep(benchmark::State& state) {
  Pair p = settled();
  p.a.messages_since_kem_step = 50;
  on_fresh_copies(state, p.a, [](RatchetSession& s) { return ratchet_encrypt(s, kBody, kNow); });
}
BENCHMARK(BM_RatchetEncryptKemStep)->Unit(benchmark::kMicrosecond);

// A message of the current receiving chain, in order.
void BM_RatchetDecrypt(benchmark::State& state) {
  Pair p = settled();
  constexpr std::size_t kBatch = 4096;
  std::vector<proto::RatchetMessage> batch;
  for (std::size_t i = 0; i < kBatch; ++i) batch.push_back(*ratchet_encrypt(p.b, kBody, kNow));
  const RatchetSession start = p.a;
  const auto lookup = alice().lookup();
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      p.a = start;
      next = 0;
      state.ResumeTiming();
    }
    auto plain = ratchet_decrypt(p.a, batch[next++], lookup);
    benchmark::DoNotOptimize(plain);
  }
}
BENCHMARK(BM_RatchetDecrypt)->Unit(benchmark::kMicrosecond);

// The first message of a new receiving chain: a DH ratchet step (two X25519 agreements and a
// fresh ratchet key), with and without a KEM step announced in its header (one decapsulation).
void ratchet_decrypt_new_chain(benchmark::State& state, bool kem_step) {
  Pair p = settled();
  // Bob opens a message of Alice's new chain, so his next message starts a chain of his own.
  (void)ratchet_decrypt(p.b, *ratchet_encrypt(p.a, kBody, kNow), bob().lookup());
  if (kem_step) p.b.messages_since_kem_step = 50;
  const proto::RatchetMessage m = *ratchet_encrypt(p.b, kBody, kNow);
  if (m.header.kem_step.has_value() != kem_step) state.SkipWithError("unexpected KEM step");
  const auto lookup = alice().lookup();
  on_fresh_copies(state, p.a, [&](RatchetSession& s) { return ratchet_decrypt(s, m, lookup); });
}
void BM_RatchetDecryptDhStep(benchmark::State& state) { ratchet_decrypt_new_chain(state, false); }
void BM_RatchetDecryptKemStep(benchmark::State& state) { ratchet_decrypt_new_chain(state, true); }
BENCHMARK(BM_RatchetDecryptDhStep)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RatchetDecryptKemStep)->Unit(benchmark::kMicrosecond);

void BM_RatchetSessionEncodeDecode(benchmark::State& state) {
  Pair p = settled();
  for (auto _ : state) {
    auto back = decode_ratchet_session(*encode_ratchet_session(p.a));
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_RatchetSessionEncodeDecode)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
