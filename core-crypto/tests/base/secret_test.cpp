// Secret containers wipe their bytes: shown on the storage itself after destruction (a memory
// probe into storage the test owns) and on the blocks a vector hands back to its allocator.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <vector>

#include "vantrel/crypto/primitives.hpp"
#include "vantrel/crypto/primitives/sha3.hpp"

namespace vantrel::crypto {
namespace {

bool all_zero(std::span<const std::uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

// Builds a T in storage the test owns, fills it through `fill`, destroys it and returns the
// storage as it was left.
template <class T, class Fill>
std::array<std::uint8_t, sizeof(T)> bytes_after_destruction(Fill&& fill) {
  alignas(T) std::array<std::uint8_t, sizeof(T)> storage{};
  T* obj = new (storage.data()) T();
  fill(*obj);
  obj->~T();
  return storage;
}

TEST(Secret, ArraysWipeThemselvesOnDestruction) {
  const auto key = bytes_after_destruction<Key32>([](Key32& k) {
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = 0xC3;
  });
  EXPECT_TRUE(all_zero(key));
  const auto seed = bytes_after_destruction<Seed64>([](Seed64& s) {
    ASSERT_TRUE(random_fill(s.writable()));
    ASSERT_FALSE(all_zero(s.view()));
  });
  EXPECT_TRUE(all_zero(seed));
  const auto pair =
      bytes_after_destruction<X25519KeyPair>([](X25519KeyPair& kp) { kp = *x25519_generate(); });
  EXPECT_TRUE(all_zero(std::span(pair).first(32)));  // the secret half
  const auto ed = bytes_after_destruction<Ed25519KeyPair>([](Ed25519KeyPair& kp) {
    Seed32 seed;
    seed[0] = 1;
    kp = ed25519_keypair_from_seed(seed);
  });
  EXPECT_TRUE(all_zero(std::span(ed).first(64)));
  const auto hasher = bytes_after_destruction<Blake3Hasher>([](Blake3Hasher& h) {
    Key32 k;
    k[5] = 9;
    h = Blake3Hasher::keyed(k);
    h.update(std::array<std::uint8_t, 3>{1, 2, 3});
  });
  EXPECT_TRUE(all_zero(hasher));
  // A sponge holds what it absorbed in its state until it is destroyed.
  const auto sponge = bytes_after_destruction<Shake256>([](Shake256& s) {
    Key32 k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = 0xC3;
    s.absorb(k.view());
  });
  EXPECT_TRUE(all_zero(std::span(sponge).first(25 * sizeof(std::uint64_t))));  // the state
}

TEST(Secret, MoveLeavesTheSourceWipedAndCopiesCompareInConstantTime) {
  Key32 a;
  a[0] = 7;
  a[31] = 9;
  Key32 copy = a;
  EXPECT_EQ(copy, a);
  Key32 moved = std::move(a);
  EXPECT_EQ(moved, copy);
  EXPECT_TRUE(all_zero(a.view()));  // NOLINT(bugprone-use-after-move): the wipe is the point
  Key32 other;
  other = std::move(moved);
  EXPECT_TRUE(all_zero(moved.view()));
  EXPECT_EQ(other, copy);
  copy[1] = 1;
  EXPECT_FALSE(copy == other);

  const std::uint8_t three[3] = {1, 2, 3};
  EXPECT_EQ(Key32::from_bytes(three).error(), CryptoError::InvalidLength);
  std::array<std::uint8_t, 32> raw{};
  raw.fill(0x42);
  const Key32 taken = Key32::take(raw);
  EXPECT_TRUE(all_zero(raw));
  EXPECT_EQ(taken[0], 0x42);
}

// An allocator that records what each block held at the moment it was released.
struct ProbeLog {
  std::vector<std::vector<std::uint8_t>> released;
};
ProbeLog* g_probe = nullptr;

template <class T>
struct ProbeAllocator {
  using value_type = T;
  ProbeAllocator() = default;
  template <class U>
  ProbeAllocator(const ProbeAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    const auto* b = reinterpret_cast<const std::uint8_t*>(p);
    g_probe->released.emplace_back(b, b + n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const ProbeAllocator&, const ProbeAllocator&) = default;
};

TEST(Secret, BufferBlocksAreWipedBeforeRelease) {
  ProbeLog log;
  g_probe = &log;
  {
    std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t, ProbeAllocator<std::uint8_t>>> buf;
    for (int i = 0; i < 1000; ++i) buf.push_back(static_cast<std::uint8_t>(0x80 | i));  // regrows
  }
  g_probe = nullptr;
  ASSERT_GT(log.released.size(), 3u);
  std::size_t largest = 0;
  for (const auto& block : log.released) {
    EXPECT_TRUE(all_zero(block));
    largest = std::max(largest, block.size());
  }
  EXPECT_GE(largest, 1000u);
}

TEST(Secret, ScopedWipeClearsOnEveryExit) {
  std::array<std::uint8_t, 16> tmp{};
  auto leave_early = [&](bool early) {
    ScopedWipe w(tmp);
    tmp.fill(0x3C);
    if (early) return;
    tmp[0] = 1;
  };
  leave_early(true);
  EXPECT_TRUE(all_zero(tmp));
  leave_early(false);
  EXPECT_TRUE(all_zero(tmp));
}

}  // namespace
}  // namespace vantrel::crypto
