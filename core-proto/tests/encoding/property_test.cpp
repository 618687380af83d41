// Randomised checks of the codec over the sample record that uses every field kind.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/testing/sample_record.hpp"

// Counts allocations made on this thread while a probe is armed. The replacement pair below is
// malloc/free underneath, which GCC cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Off except inside a probe, so allocations by the test framework and the generators are not
// counted.
thread_local bool g_counting = false;
thread_local std::size_t g_allocations = 0;
}  // namespace

// Replaces the global operator new for the whole test program; the default array form ends up here
// too.
void* operator new(std::size_t n) {
  if (g_counting) ++g_allocations;
  // malloc(0) may return null, which would be taken for a failed allocation, so a size of zero
  // asks for one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vantrel::proto {
namespace {

using testing::SampleChoice;
using testing::SampleRecord;

// Seeded source of random values and records. Each draw advances the one engine, so adding or
// reordering draws changes everything generated after them.
class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}
  // Both ends are included: u(3) has four outcomes. Callers passing size() - 1 need a non-empty
  // container, or the maximum wraps round.
  std::uint64_t u(std::uint64_t max) {
    return std::uniform_int_distribution<std::uint64_t>(0, max)(rng_);
  }
  // Values near the varint group edges are the interesting ones.
  std::uint64_t edgy(int bits) {
    // Shifting a 64-bit value by 64 is undefined, so the full width is handled apart.
    const std::uint64_t top = bits == 64 ? UINT64_MAX : (1ull << bits) - 1;
    switch (u(3)) {
      case 0:
        return u(top);
      case 1:
        // The shift is 0 to 63 in steps of 7. With u(9) == 2 this gives 16384 or 16383, the first
        // three-byte varint and the last two-byte one.
        return std::min<std::uint64_t>(top, (1ull << (7 * u(9))) - u(1));
      case 2:
        return top;
      default:
        return u(200);
    }
  }
  // max counts bytes, not characters. Whole characters are appended until the next would not fit
  // or a one in eleven chance ends the text, so the result is valid UTF-8.
  std::string text(std::size_t max) {
    static const char* pieces[] = {"a", "Z", "é", "€", "😀", " ", "0"};
    std::string s;
    while (true) {
      const std::string p = pieces[u(6)];
      if (s.size() + p.size() > max || u(10) == 0) break;
      s += p;
    }
    return s;
  }
  Bytes bytes(std::size_t max) {
    Bytes b(u(max));
    for (auto& x : b) x = static_cast<std::uint8_t>(u(255));
    return b;
  }

  SampleRecord record() {
    SampleRecord s;
    s.flags = static_cast<std::uint8_t>(u(255));
    s.small = static_cast<std::uint16_t>(edgy(16));
    s.medium = static_cast<std::uint32_t>(edgy(32));
    s.large = edgy(64);
    s.enabled = u(1) == 1;
    for (auto& b : s.id) b = static_cast<std::uint8_t>(u(255));
    s.name = text(40);
    // The dereference is unchecked and relies on text(32) staying within the bound of 32 bytes.
    // The other bounded fields pair their limits in the same way.
    s.label = *BoundedString<32>::copy(text(32));
    s.blob = bytes(300);
    s.tag = *BoundedBytes<64>::from(bytes(64));
    if (u(1)) s.stamp = edgy(64);
    for (std::uint64_t i = u(4); i > 0; --i) {
      s.points.push_back(
          {static_cast<std::uint32_t>(edgy(32)), static_cast<std::uint32_t>(edgy(32))});
    }
    std::vector<Id16> peers(u(4));
    for (auto& p : peers) p[0] = static_cast<std::uint8_t>(u(255));
    s.peers = *BoundedList<Id16, 4>::from(peers);
    // A key drawn twice overwrites its entry, so the map may end up smaller than the number of
    // rounds.
    for (std::uint64_t i = u(4); i > 0; --i)
      s.counters[text(6)] = static_cast<std::uint32_t>(edgy(32));
    s.address = u(1) ? IpAddr::v4({1, 2, 3, static_cast<std::uint8_t>(u(255))})
                     : IpAddr::v6({0xfe, 0x80, static_cast<std::uint8_t>(u(255))});
    s.colour = static_cast<testing::SampleColour>(u(2));
    switch (u(2)) {
      case 0:
        s.choice = testing::SampleNone{};
        break;
      case 1:
        s.choice = testing::SamplePoint{static_cast<std::uint32_t>(u(9)), 1};
        break;
      default:
        s.choice = testing::SampleText{*BoundedString<16>::copy(text(16))};
        break;
    }
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

TEST(CodecProperty, RandomRecordsRoundTrip) {
  Gen g(1);
  for (int i = 0; i < 3000; ++i) {
    const SampleRecord s = g.record();
    auto bytes = encode_versioned(s);
    ASSERT_TRUE(bytes);
    auto back = decode_versioned<SampleRecord>(*bytes);
    ASSERT_TRUE(back) << describe(back.error());
    ASSERT_EQ(*back, s);
    auto again = encode_versioned(*back);
    ASSERT_EQ(*again, *bytes);
    SizeSink size;
    ASSERT_TRUE(encode_value(size, s));
    // SizeSink saw the bare record; the extra byte is the version, 0, written by encode_versioned.
    EXPECT_EQ(size.size() + 1, bytes->size());
  }
}

// Random bytes never crash a decoder, and whatever it accepts re-encodes to exactly its input.
// Mutated valid encodings reach far deeper than uniform noise.
TEST(CodecProperty, AcceptedInputIsCanonical) {
  Gen g(2);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    Bytes in;
    if (i % 4 == 0) {
      in = g.bytes(64);
    } else {
      in = *encode_versioned(g.record());
      for (std::uint64_t m = 1 + g.u(3); m > 0; --m) {
        switch (g.u(3)) {
          case 0:
            // The mask is 1 to 255, never 0, so the chosen byte really changes.
            in[g.u(in.size() - 1)] ^= static_cast<std::uint8_t>(1 + g.u(254));
            break;
          case 1:
            in.erase(in.begin() + static_cast<std::ptrdiff_t>(g.u(in.size() - 1)));
            break;
          case 2:
            // Inserting one past the last byte is allowed, hence size() here where the cases above
            // use size() - 1.
            in.insert(in.begin() + static_cast<std::ptrdiff_t>(g.u(in.size())),
                      static_cast<std::uint8_t>(g.u(255)));
            break;
          default:
            in.resize(g.u(in.size()));
            break;
        }
        // Cutting or erasing can leave nothing, and another round would then compute size() - 1 on
        // an empty buffer.
        if (in.empty()) break;
      }
    }
    auto r = decode_versioned<SampleRecord>(in);
    if (r) {
      ++accepted;
      auto again = encode_versioned(*r);
      ASSERT_TRUE(again);
      ASSERT_EQ(*again, in);
    }
  }
  EXPECT_GT(accepted, 100);  // the mutations must also produce valid records, or this proves little
}

TEST(CodecProperty, CanonicalCheckAllocatesNothing) {
  Gen g(3);
  const SampleRecord s = g.record();
  const Bytes bytes = *encode_versioned(s);
  // Record and encoding are built before the probe is armed. The result goes into a bool and
  // counting stops before the EXPECT lines, whose own allocations would otherwise spoil the count.
  g_allocations = 0;
  g_counting = true;
  ExpectReader check(bytes);
  const bool ok = check.put_byte(0) && expect_value(check, s).has_value() && check.at_end();
  g_counting = false;
  EXPECT_TRUE(ok);
  EXPECT_EQ(g_allocations, 0u);
}

}  // namespace
}  // namespace vantrel::proto
