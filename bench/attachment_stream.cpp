// Attachment streams over 256 MiB: sealing (with and without per-chunk digests) and opening,
// beside XChaCha20-Poly1305 sealing and opening the same bytes in one call, through libsodium
// (aead_seal_into) and through OpenSSL's cipher (AeadPieces, given the whole input as one
// piece), which the streams run on.
//
// BM_StreamBesideOpenSsl is the comparison that counts: seal, seal with digests, open and open
// with digests, each beside OpenSSL's own ChaCha20-Poly1305 (EVP, one update over the same
// 256 MiB), both reading the input from memory and writing their output to a buffer of its own
// size. Five rounds alternate the two; the counters are the medians and their ratio.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vantrel/crypto/primitives/aead.hpp"
#include "vantrel/crypto/sealing/attachment_stream.hpp"

namespace {

using namespace vantrel::crypto;

// Times sealing and opening 256 MiB as a chunked stream and as one piece under the same key.
// plaintext() and stream() make the input and the keys once, and the benchmarks share them
// read-only. Sinks take the stream's output and drop it, append it or place it in a fixed buffer,
// which decides how much copying is timed. The opening runs need valid sealed input, so it is made
// before their timed loops. The size also has to stay below 2^31, because EVP takes its lengths as
// int; 268,435,456 does.
constexpr std::size_t kSize = std::size_t{256} << 20;

const std::vector<std::uint8_t>& plaintext() {
  static const std::vector<std::uint8_t> p = [] {
    std::vector<std::uint8_t> v(kSize);
    // The cast keeps the low byte: index 0 gives 7, index 8 gives 255 and index 9 wraps to 30. The
    // pattern repeats every 256 bytes.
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

// Serves both directions: sealing delivers chunks through put, opening delivers bytes through
// write. Both report success and copy nothing, so the stream runs to its end and no output cost is
// added.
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

// Keeps the output by appending, which costs a copy. It is used only to prepare the input of
// BM_StreamOpen, outside the timed loop.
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
    // Both numeric limits are at their largest value, so that only the digest switch differs
    // between the two arguments.
    auto r = seal_stream(stream(), src, sink, StreamLimits{UINT64_MAX, UINT64_MAX, digests});
    if (!r) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(r->digest);
  }
  // Counts plaintext bytes and leaves the tags out, so the rates of the stream and the one-call
  // runs compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_StreamSeal)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StreamOpen(benchmark::State& state) {
  CopySink sealed;
  // Room for the plaintext and one tag per whole chunk, so that appending need not keep moving a
  // buffer of this size.
  sealed.out.reserve(kSize + kSize / kStreamChunkSize * kStreamTagSize);
  {
    SpanSource src{ByteView(plaintext())};
    // The writer turns the sealed chunks into the flat byte sequence that open_stream reads back
    // below.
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
  // The sealed form is the ciphertext followed by the tag, hence the extra kAeadTagSize bytes.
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
  // The opening run needs a ciphertext with a matching tag. It is made for the sealing run too,
  // which does not read it.
  if (!aead_seal_into(stream().key.view(), nonce, {}, plaintext(), sealed)) {
    state.SkipWithError("seal failed");
  }
  // AeadPieces takes the tag apart from the ciphertext, so the one-call output is split at kSize.
  // This relies on both using the same layout and cipher.
  const ByteView body = ByteView(sealed).first(kSize);
  const auto tag = ByteView(sealed).subspan(kSize).first<kAeadTagSize>();
  std::array<std::uint8_t, kAeadTagSize> new_tag{};
  AeadPieces aead;
  for (auto _ : state) {
    const auto mode = sealing ? AeadPieces::Mode::Seal : AeadPieces::Mode::Open;
    // The steps run strictly in this order, and the first failure skips the rest. The single
    // update carries the whole input.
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

// Takes the stream's output in place in one buffer of the whole output's size, as a writer that
// maps its file would: the stream writes each output byte once, as the one-call cipher does.
struct PlacedSink final : ChunkSink, ByteSink {
  std::vector<std::uint8_t> out;
  // Next write position. It never exceeds out.size(), so the subtraction out.size() - at cannot
  // wrap.
  std::size_t at = 0;
  bool copied = false;  // the stream wrote elsewhere and the bytes had to be copied in

  explicit PlacedSink(std::size_t size) : out(size, 0) {}
  // Offers the region at the current position without moving it; only write advances. An empty
  // span means the request does not fit.
  std::span<std::uint8_t> place(std::size_t size) override {
    if (size > out.size() - at) return {};
    return std::span<std::uint8_t>(out.data() + at, size);
  }
  std::expected<void, int> put(const SealedChunk& c) override { return write(c.sealed); }
  std::expected<void, int> write(ByteView b) override {
    if (b.size() > out.size() - at) return std::unexpected(1);
    // Bytes already at this address were written through the span from place and need no copy. Any
    // other address means a memcpy, which is remembered for the check after the rounds.
    if (b.data() != out.data() + at) {
      std::memcpy(out.data() + at, b.data(), b.size());
      copied = true;
    }
    at += b.size();
    return {};
  }
};

// OpenSSL's ChaCha20-Poly1305 over `in` in one update, into `out` (sealing: in's length + 16).
bool openssl_one_call(EVP_CIPHER_CTX* ctx, bool sealing, ByteView in, std::span<std::uint8_t> out) {
  const std::uint8_t* key = stream().key.view().data();
  static constexpr std::uint8_t nonce[12] = {};
  // Receives the byte count of the update and then serves as the offset for the final call.
  int n = 0;
  if (sealing) {
    std::array<std::uint8_t, 16> tag{};
    // The tag exists only once the final call has succeeded, so it is fetched last and then placed
    // behind the ciphertext. The comma expression makes the copy yield true.
    return EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nonce) == 1 &&
           EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
           EVP_EncryptFinal_ex(ctx, out.data() + n, &n) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data()) == 1 &&
           (std::memcpy(out.data() + in.size(), tag.data(), 16), true);
  }
  // The input must hold at least the 16 tag bytes, or this subtraction wraps.
  const std::size_t len = in.size() - 16;
  // The expected tag has to be set before the final call, which returns 1 only when it matches.
  // The const_cast is there because the control call takes a non-const pointer.
  return EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nonce) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16,
                             const_cast<std::uint8_t*>(in.data() + len)) == 1 &&
         EVP_DecryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(len)) == 1 &&
         EVP_DecryptFinal_ex(ctx, out.data() + n, &n) == 1;
}

// Takes a copy, so sorting leaves the caller's order alone. Five values give index 2, the middle
// one; an even count gives the upper of the two middle values. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Arg: 0 seal, 1 seal with digests, 2 open, 3 open with digests.
void BM_StreamBesideOpenSsl(benchmark::State& state) {
  constexpr int kRounds = 5;
  const int which = static_cast<int>(state.range(0));
  const bool sealing = which < 2;
  // The low bit selects digests and the upper half selects opening: 1 seals with digests, 2 opens
  // without them.
  const bool digests = which % 2 == 1;
  const std::size_t chunks = kSize / kStreamChunkSize;
  // One tag per whole chunk, so this is exact only if the chunk size divides kSize. Too small and
  // the sink refuses the last bytes; too large and stray zeros would follow the sealed data given
  // to open_stream.
  const std::size_t sealed_size = kSize + chunks * kStreamTagSize;

  // The stream's sealed form and OpenSSL's, made once.
  std::vector<std::uint8_t> stream_sealed, openssl_sealed(kSize + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  {
    PlacedSink s(sealed_size);
    SpanSource src{ByteView(plaintext())};
    if (!seal_stream(stream(), src, s)) state.SkipWithError("seal failed");
    stream_sealed = std::move(s.out);
    if (!openssl_one_call(ctx, true, plaintext(), openssl_sealed)) {
      state.SkipWithError("OpenSSL seal failed");
    }
  }
  // Both output buffers are zero-filled here, so their memory is already touched when the timing
  // starts.
  PlacedSink out(sealing ? sealed_size : kSize);
  std::vector<std::uint8_t> openssl_out(sealing ? kSize + 16 : kSize, 0);
  const StreamLimits limits{UINT64_MAX, UINT64_MAX, digests};
  std::vector<double> ours, theirs;
  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
  };
  for (auto _ : state) {
    ours.clear();
    theirs.clear();
    for (int round = 0; round < kRounds; ++round) {
      // Rewinds the sink. Without this the second round would find the buffer full.
      out.at = 0;
      SpanSource src{ByteView(sealing ? plaintext() : stream_sealed)};
      const auto t0 = Clock::now();
      const bool ok = sealing ? seal_stream(stream(), src, out, limits).has_value()
                              : open_stream(stream(), src, out, limits).has_value();
      // Ends the stream's time and starts OpenSSL's. Running the two in turn spreads a drift in
      // machine speed over both.
      const auto t1 = Clock::now();
      if (!ok) state.SkipWithError("stream failed");
      benchmark::DoNotOptimize(out.out.data());
      const bool theirs_ok = openssl_one_call(
          ctx, sealing, sealing ? ByteView(plaintext()) : ByteView(openssl_sealed), openssl_out);
      const auto t2 = Clock::now();
      if (!theirs_ok) state.SkipWithError("OpenSSL failed");
      benchmark::DoNotOptimize(openssl_out.data());
      ours.push_back(seconds(t0, t1));
      theirs.push_back(seconds(t1, t2));
    }
    // The reported time is the stream's median round, not the sum of all rounds.
    state.SetIterationTime(median(ours));
  }
  EVP_CIPHER_CTX_free(ctx);
  // The flag stays set once any round has copied. An extra memcpy of the output would make the
  // comparison uneven, so the run is marked as failed.
  if (out.copied) state.SkipWithError("the stream did not write in place");
  constexpr double kMiB = 1048576.0;
  const double ours_mib = static_cast<double>(kSize) / kMiB / median(ours);
  const double theirs_mib = static_cast<double>(kSize) / kMiB / median(theirs);
  state.counters["stream_MiB/s"] = ours_mib;
  state.counters["openssl_MiB/s"] = theirs_mib;
  // Above 1 the stream is faster. For example, 0.20 s is 1,280 MiB/s and 0.16 s is 1,600 MiB/s, a
  // ratio of 0.8.
  state.counters["ratio"] = ours_mib / theirs_mib;
  static constexpr const char* kNames[] = {"seal", "seal with digests", "open",
                                           "open with digests"};
  state.SetLabel(kNames[which]);
}
BENCHMARK(BM_StreamBesideOpenSsl)
    ->DenseRange(0, 3)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
