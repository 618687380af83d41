// Encode and decode of a record with a dozen fields and a 1 KiB byte string, beside a plain copy
// of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/testing/sample_record.hpp"

namespace {

using namespace vantrel::proto;
using vantrel::testing::SampleRecord;

// Fills one sample record with fixed values and times four operations around its encoding: writing
// it, reading it back, comparing the encoded bytes with a record already in hand, and copying
// them. Input is prepared before each loop, so only the operation itself is timed. All four report
// bytes per second over the encoded size, which makes their figures directly comparable.
SampleRecord make_record() {
  SampleRecord s;
  s.flags = 3;
  s.small = 4000;
  s.medium = 123456;
  s.large = 1ull << 40;
  s.enabled = true;
  s.id.fill(0x11);
  s.name = "a reasonably ordinary name";
  s.label = *BoundedString<32>::copy("label");
  s.blob = Bytes(1024, 0x5A);
  s.tag = *BoundedBytes<64>::copy(Bytes(32, 7));
  s.stamp = 1700000000;
  s.points = {{1, 2}, {3, 4}};
  s.counters = {{"sent", 10}, {"seen", 12}};
  s.address = IpAddr::v4({192, 0, 2, 1});
  return s;
}

void BM_EncodeVersioned(benchmark::State& state) {
  const SampleRecord s = make_record();
  Bytes out;
  // Reserved once and only cleared in the loop, so the encoding is timed without buffer growth as
  // long as it fits in 2,048 bytes; the blob alone takes 1,024.
  out.reserve(2048);
  std::size_t n = 0;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(encode_versioned(s, out));
    n = out.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_EncodeVersioned);

void BM_DecodeVersioned(benchmark::State& state) {
  const Bytes bytes = *encode_versioned(make_record());
  for (auto _ : state) {
    // A new record is built and destroyed in every pass, so the allocations for its strings and
    // lists count towards the decode.
    auto r = decode_versioned<SampleRecord>(bytes);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeVersioned);

void BM_CanonicalCheckOnly(benchmark::State& state) {
  const SampleRecord s = make_record();
  const Bytes bytes = *encode_versioned(s);
  for (auto _ : state) {
    ExpectReader check(bytes);
    // The order matters, as each step moves the same reader on: the leading 0 byte, then the
    // record's own bytes, then nothing left over. A mismatch ends the chain early.
    bool ok = check.put_byte(0) && expect_value(check, s).has_value() && check.at_end();
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_CanonicalCheckOnly);

// The floor: copying the same number of bytes into a fresh buffer.
void BM_PlainCopy(benchmark::State& state) {
  const Bytes bytes = *encode_versioned(make_record());
  for (auto _ : state) {
    // Sizing the buffer allocates and zero-fills it before the copy, and both are part of the
    // floor.
    Bytes copy(bytes.size());
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PlainCopy);

}  // namespace

BENCHMARK_MAIN();
