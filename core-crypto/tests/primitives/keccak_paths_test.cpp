/*
 * Runs each Keccak path the machine offers against fixed words, the portable permutation and the
 * single sponge. The path in use is a setting that outlives a test, so each test puts the earlier
 * one back, by hand in the first and through PathScope in the others. Random inputs come from
 * fixed seeds, so a failure can be repeated.
 */
#include "vantrel/crypto/primitives/keccak_paths.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "../src/primitives/keccak_x4.hpp"
#include "primitives/keccak_path_scope.hpp"
#include "vantrel/crypto/primitives/sha3.hpp"

namespace vantrel::crypto {
namespace {

using States = std::array<std::array<std::uint64_t, 25>, 4>;

States random_states(std::mt19937_64& rng) {
  States s;
  for (auto& state : s) {
    for (auto& lane : state) lane = rng();
  }
  return s;
}

TEST(KeccakPaths, PortableAlwaysThereAndUnknownPathsRefused) {
  const auto paths = keccak_paths_available();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), KeccakPath::Portable);
  for (KeccakPath p : {KeccakPath::Portable, KeccakPath::Avx2, KeccakPath::Avx512}) {
    const bool listed = std::find(paths.begin(), paths.end(), p) != paths.end();
    // Switched by hand because PathScope expects the switch to succeed, while here a refusal is a
    // valid outcome that must leave the path as it was.
    const KeccakPath before = keccak_path();
    EXPECT_EQ(use_keccak_path(p), listed) << keccak_path_name(p);
    EXPECT_EQ(keccak_path(), listed ? p : before);
    use_keccak_path(before);
  }
}

// The zero state's first permutation, from the Keccak team's reference values.
TEST(KeccakPaths, EveryPathPermutesTheZeroStateToTheKnownAnswer) {
  for (KeccakPath p : keccak_paths_available()) {
    PathScope scope(p);
    std::array<std::uint64_t, 25> s{};
    keccak_f1600(s);
    EXPECT_EQ(s[0], 0xF1258F7940E1DDE7ULL) << keccak_path_name(p);
    EXPECT_EQ(s[1], 0x84D5CCF933C0478AULL) << keccak_path_name(p);
    EXPECT_EQ(s[24], 0xEAF1FF7B5CECA249ULL) << keccak_path_name(p);
  }
}

// Every four-way form equals four runs of the portable single permutation, and every single form
// equals the portable one, over chained random states.
TEST(KeccakPaths, FourWayAndSingleFormsMatchThePortablePermutation) {
  std::mt19937_64 rng(11);
  for (KeccakPath p : keccak_paths_available()) {
    States four = random_states(rng);
    States single = four;
    // All three start from the same states: one goes through the four-way form, one through the
    // single form, one through the portable path.
    States expected = four;
    // Each round permutes the previous output, so the paths are compared on 50 successive states.
    for (int iter = 0; iter < 50; ++iter) {
      {
        // The inner block ends this scope before path p is chosen, so the expected value is always
        // portable.
        PathScope scope(KeccakPath::Portable);
        for (auto& state : expected) keccak_f1600(state);
      }
      PathScope scope(p);
      std::array<std::uint64_t, 100> interleaved;
      for (int i = 0; i < 25; ++i) {
        // Word i of state l sits at 4 * i + l, so the four states' equal-numbered words are
        // neighbours: word 2 of state 3 is at 11, and the last index is 99.
        for (int l = 0; l < 4; ++l) interleaved[4 * i + l] = four[l][i];
      }
      keccak_f1600_x4(interleaved);
      for (int i = 0; i < 25; ++i) {
        for (int l = 0; l < 4; ++l) four[l][i] = interleaved[4 * i + l];
      }
      for (auto& state : single) keccak_f1600(state);
      ASSERT_EQ(four, expected) << keccak_path_name(p) << " four-way, iteration " << iter;
      ASSERT_EQ(single, expected) << keccak_path_name(p) << " single, iteration " << iter;
    }
  }
}

// The four-way sponge gives each lane the bytes of its own SHAKE128 or SHAKE256, for inputs
// around one and two blocks and for output drawn in a batch and then block by block.
TEST(KeccakPaths, FourWaySpongeMatchesSingleSponges) {
  std::mt19937 rng(5);
  for (KeccakPath p : keccak_paths_available()) {
    PathScope scope(p);
    for (const std::size_t rate : {kShake128Rate, kShake256Rate}) {
      // Lengths run 0 to 7, 12 to 15, 20 to 23 and so on, then in steps of 5 once past rate + 8,
      // which keeps the run short.
      for (std::size_t len = 0; len <= 2 * rate + 9;
           len += (len % 8 == 7 || len > rate + 8) ? 5 : 1) {
        std::vector<std::uint8_t> msg[4];
        std::span<const std::uint8_t> inputs[4];
        for (int l = 0; l < 4; ++l) {
          msg[l].resize(len);
          for (auto& b : msg[l]) b = static_cast<std::uint8_t>(rng());
          inputs[l] = msg[l];
        }
        // Sized for the larger rate; with kShake256Rate only the first 4 * rate bytes of each row
        // are written and compared.
        std::uint8_t out[4][4 * kShake128Rate];
        KeccakX4 x4(rate, 0x1F);
        x4.absorb_once(inputs);
        x4.squeeze_blocks(out, 3);
        // The second call must carry on where the first stopped, so its block goes straight after
        // the three already written.
        std::uint8_t* const last[4] = {out[0] + 3 * rate, out[1] + 3 * rate, out[2] + 3 * rate,
                                       out[3] + 3 * rate};
        x4.squeeze_blocks(last, 1);
        for (int l = 0; l < 4; ++l) {
          std::vector<std::uint8_t> expected(4 * rate);
          // This sponge runs on path p too; the test above is what ties its single permutation to
          // the portable one.
          KeccakSponge s(rate, 0x1F);
          s.absorb(msg[l]);
          s.squeeze(expected);
          ASSERT_EQ(std::vector<std::uint8_t>(out[l], out[l] + 4 * rate), expected)
              << keccak_path_name(p) << " rate " << rate << " length " << len << " lane " << l;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::crypto
