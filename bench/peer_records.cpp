// Delivery frames and sealed boxes: a 1 MiB content chunk encoded and decoded (with the
// canonical check) beside a plain copy of the same bytes, and hybrid sealed boxes sealed and
// opened beside XChaCha20-Poly1305 alone on the same plaintext.
#include <benchmark/benchmark.h>

#include <cstring>

#include "vantrel/crypto/primitives/aead.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/crypto/sealing/sealed_box.hpp"
#include "vantrel/proto/delivery/delivery_frame.hpp"

namespace {

using namespace vantrel;

// Decoding and the plain copy share this one encoded frame, so both read the same bytes. It is
// built on the first call, before either timed loop starts.
const proto::Bytes& chunk_bytes() {
  static const proto::Bytes b =
      proto::encode_delivery_frame(
          proto::chunk_frame(proto::Bytes(proto::kChunkMaxLen, 0x5A)).value())
          .value();
  return b;
}

void BM_ChunkFrameEncode(benchmark::State& state) {
  const proto::DeliveryFrame f =
      proto::chunk_frame(proto::Bytes(proto::kChunkMaxLen, 0x5A)).value();
  for (auto _ : state) benchmark::DoNotOptimize(proto::encode_delivery_frame(f));
  // Throughput counts the chunk's content, not the encoded frame, here and in the two benchmarks
  // below, so the three rates share one unit.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * proto::kChunkMaxLen));
}
BENCHMARK(BM_ChunkFrameEncode);

void BM_ChunkFrameDecode(benchmark::State& state) {
  const proto::Bytes& b = chunk_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(proto::decode_delivery_frame(b));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * proto::kChunkMaxLen));
}
BENCHMARK(BM_ChunkFrameDecode);

void BM_ChunkPlainCopy(benchmark::State& state) {
  const proto::Bytes& b = chunk_bytes();
  for (auto _ : state) {
    // A new buffer for each iteration puts the allocation into the baseline next to the memcpy.
    proto::Bytes copy(b.size());
    std::memcpy(copy.data(), b.data(), b.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * proto::kChunkMaxLen));
}
BENCHMARK(BM_ChunkPlainCopy);

// Members are initialised in the order they are declared, so secret and kem must stay above seal,
// which derives its two public keys from them. The KEM pair comes from a fixed seed and is the
// same in each run, while the X25519 secret is random.
struct Recipient {
  crypto::Key32 secret = crypto::random_key32().value();
  crypto::KemKeyPair kem = [] {
    std::array<std::uint8_t, 64> seed{};
    seed.fill(3);
    return crypto::kem_keypair_from_seed(seed);
  }();
  crypto::SealRecipient seal{kem.public_key(),
                             proto::X25519PublicKey{crypto::x25519_public_key(secret.view())}};
};

void BM_SealedBoxSeal(benchmark::State& state) {
  const Recipient r;
  // The argument is the plaintext length, 1,024 or 1,048,576 bytes; comparing the two separates
  // the fixed cost of a box from the cost per byte.
  const proto::Bytes plain(static_cast<std::size_t>(state.range(0)), 7);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::org_rekey_device_seal(r.seal, {}, plain));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_SealedBoxSeal)->Arg(1024)->Arg(1 << 20);

void BM_SealedBoxOpen(benchmark::State& state) {
  const Recipient r;
  const proto::Bytes plain(static_cast<std::size_t>(state.range(0)), 7);
  // The box is sealed once, outside the loop, to the same recipient whose X25519 secret and KEM
  // pair open it below.
  const crypto::HybridSealedBox box = crypto::org_rekey_device_seal(r.seal, {}, plain).value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::org_rekey_device_open(r.secret.view(), r.kem, {}, box));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_SealedBoxOpen)->Arg(1024)->Arg(1 << 20);

// Key, nonce and plaintext are made before the loop, so this times the cipher and its output
// buffer without any key agreement. The lengths match those of the sealed boxes, which makes the
// difference the price of the hybrid part.
void BM_AeadSealAlone(benchmark::State& state) {
  const crypto::Key32 key = crypto::random_key32().value();
  const crypto::Nonce24 nonce{};
  const proto::Bytes plain(static_cast<std::size_t>(state.range(0)), 7);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::aead_seal(key.view(), nonce, {}, plain));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_AeadSealAlone)->Arg(1024)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
