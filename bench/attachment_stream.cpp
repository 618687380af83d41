// Attachment streams over 256 MiB: sealing (with and without per-chunk digests) and opening,
// beside XChaCha20-Poly1305 sealing and opening the same bytes in one call, through libsodium
// (aead_seal_into) and through OpenSSL's cipher (AeadPieces, given the whole input as one
// piece), which the streams run on.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "vantrel/crypto/primitives/aead.hpp"
#include "vantrel/crypto/sealing/attachment_stream.hpp"

namespace {

using namespace vantrel::crypto;

constexpr std::size_t kSize = std::size_t{256} << 20;

const std::vector<std::uint8_t>& plaintext() {
  static const std::vector<std::uint8_t> p = [] {
    std::vector<std::uint8_t> v(kSize);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return v;
  }();
  return p;
}

const AttachmentStream& stream() {
  static const AttachmentStream s = [] {
    std::array<std::uint8_t, 32> k{};
    k.fill(0x42);
    return *attachment_stream_keys(k);
  }();
  return s;
}

struct DiscardSink final : ChunkSink, ByteSink {
  std::expected<void, int> put(const SealedChunk& c) override {
    benchmark::DoNotOptimize(c.sealed.data());
    return {};
  }
  std::expected<void, int> write(ByteView b) override {
    benchmark::DoNotOptimize(b.data());
    return {};
  }
};

struct CopySink final : ByteSink {
  std::vector<std::uint8_t> out;
  std::expected<void, int> write(ByteView b) override {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  }
};

void BM_StreamSeal(benchmark::State& state) {
  const bool digests = state.range(0) != 0;
  (void)plaintext();
  DiscardSink sink;
  for (auto _ : state) {
    SpanSource src{ByteView(plaintext())};
    auto r = seal_stream(stream(), src, sink, StreamLimits{UINT64_MAX, UINT64_MAX, digests});
    if (!r) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(r->digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_StreamSeal)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StreamOpen(benchmark::State& state) {
  CopySink sealed;
  sealed.out.reserve(kSize + kSize / kStreamChunkSize * kStreamTagSize);
  {
    SpanSource src{ByteView(plaintext())};
    SealedByteWriter w(sealed);
    if (!seal_stream(stream(), src, w)) state.SkipWithError("seal failed");
  }
  DiscardSink sink;
  for (auto _ : state) {
    SpanSource src{ByteView(sealed.out)};
    auto r = open_stream(stream(), src, sink);
    if (!r) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(r->digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_StreamOpen)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AeadSealOneCall(benchmark::State& state) {
  (void)plaintext();
  std::vector<std::uint8_t> out(kSize + kAeadTagSize);
  const std::array<std::uint8_t, 24> nonce{};
  for (auto _ : state) {
    auto r = aead_seal_into(stream().key.view(), nonce, {}, plaintext(), out);
    if (!r) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_AeadSealOneCall)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AeadOpenOneCall(benchmark::State& state) {
  std::vector<std::uint8_t> sealed(kSize + kAeadTagSize), out(kSize);
  const std::array<std::uint8_t, 24> nonce{};
  if (!aead_seal_into(stream().key.view(), nonce, {}, plaintext(), sealed)) {
    state.SkipWithError("seal failed");
  }
  for (auto _ : state) {
    auto r = aead_open_into(stream().key.view(), nonce, {}, sealed, out);
    if (!r) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_AeadOpenOneCall)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AeadOneCallOpenSsl(benchmark::State& state) {
  const bool sealing = state.range(0) != 0;
  std::vector<std::uint8_t> sealed(kSize + kAeadTagSize), out(kSize);
  const std::array<std::uint8_t, 24> nonce{};
  if (!aead_seal_into(stream().key.view(), nonce, {}, plaintext(), sealed)) {
    state.SkipWithError("seal failed");
  }
  const ByteView body = ByteView(sealed).first(kSize);
  const auto tag = ByteView(sealed).subspan(kSize).first<kAeadTagSize>();
  std::array<std::uint8_t, kAeadTagSize> new_tag{};
  AeadPieces aead;
  for (auto _ : state) {
    const auto mode = sealing ? AeadPieces::Mode::Seal : AeadPieces::Mode::Open;
    bool ok = aead.begin(mode, stream().key.view(), nonce, {}).has_value() &&
              aead.update(sealing ? ByteView(plaintext()) : body, out).has_value() &&
              (sealing ? aead.finish_seal(new_tag) : aead.finish_open(tag)).has_value();
    if (!ok) state.SkipWithError("one-call failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(sealing ? "seal" : "open");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_AeadOneCallOpenSsl)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
