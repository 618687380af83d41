#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "vantrel/crypto/directory/proof_of_work.hpp"

namespace vantrel::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

Digest32 challenge_of(std::uint8_t fill) {
  Digest32 c;
  c.fill(fill);
  return c;
}

TEST(ProofOfWork, NonceSearch) {
  const Digest32 c = challenge_of(7);
  EXPECT_EQ(find_pow_nonce(c, 0).value(), 0u);
  auto n = find_pow_nonce(c, 8);
  ASSERT_TRUE(n);
  EXPECT_EQ(pow_step_hash(c, *n)[0], 0);
  for (std::uint64_t earlier = 0; earlier < *n; ++earlier)
    EXPECT_NE(pow_step_hash(c, earlier)[0], 0);
  auto twelve = find_pow_nonce(c, 12);
  ASSERT_TRUE(twelve);
  EXPECT_GE(pow_leading_zero_bits(pow_step_hash(c, *twelve)), 12u);
}

TEST(ProofOfWork, LeadingZeroBits) {
  Digest32 h{};
  EXPECT_EQ(pow_leading_zero_bits(h), 256u);
  h[1] = 0x10;
  EXPECT_EQ(pow_leading_zero_bits(h), 11u);
  h[0] = 0x80;
  EXPECT_EQ(pow_leading_zero_bits(h), 0u);
}

TEST(ProofOfWork, DifficultyAboveBoundRefusedBeforeSearching) {
  EXPECT_EQ(find_pow_nonce(challenge_of(1), 29).error(), PowError::DifficultyTooHigh);
  EXPECT_EQ(find_pow_nonce(challenge_of(1), 255).error(), PowError::DifficultyTooHigh);
}

TEST(ProofOfWork, SearchStopsWhenAsked) {
  std::atomic<bool> stop{false};
  auto search =
      std::async(std::launch::async, [&] { return find_pow_nonce(challenge_of(3), 28, &stop); });
  // Let it run a little, then ask it to stop. A search of this difficulty takes minutes on
  // average; one that heeds the flag ends at its next check. The bound is ten seconds rather
  // than a tight one so that a loaded machine, which may not schedule the search thread for a
  // while, cannot fail the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop.store(true);
  ASSERT_EQ(search.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto result = search.get();
  // A search that happened to finish first is also correct, and its nonce must do.
  if (result) {
    EXPECT_GE(pow_leading_zero_bits(pow_step_hash(challenge_of(3), *result)), 28u);
  } else {
    EXPECT_EQ(result.error(), PowError::Stopped);
  }
}

TEST(ProofOfWork, Challenges) {
  const std::string key(1984, 'k');
  const ByteView key_bytes = handle_bytes(key);
  // The length byte caps at 255: the challenge of a 300-byte handle is the derivation over
  // 0xFF, the handle and the key's hash, laid out here as one buffer.
  const std::string h300(300, 'a');
  const Digest32 d = handle_reservation_digest(key_bytes);
  for (const std::string& h : {std::string("bob"), std::string(255, 'a'), h300}) {
    Bytes flat;
    flat.reserve(1 + h.size() + 32);
    flat.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(h.size(), 255)));
    flat.insert(flat.end(), h.begin(), h.end());
    const Digest32 kh = blake3_hash(key_bytes);
    flat.insert(flat.end(), kh.begin(), kh.end());
    const Key32 want = blake3_derive_key("vantrel/v1/register-pow", flat);
    const Digest32 got = register_pow_challenge(handle_bytes(h), key_bytes);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.data())) << h.size();
  }
  // The length byte is the handle's own length below the cap, so "ab" + "c..." cannot collide.
  EXPECT_NE(handle_check_pow_challenge(handle_bytes("alice"), 1),
            handle_check_pow_challenge(handle_bytes("alic"), 1));
  // Different contexts for the same handle.
  const auto reg = register_pow_challenge(handle_bytes("alice"), key_bytes);
  const auto res = handle_reservation_pow_challenge(handle_bytes("alice"), d);
  const auto chk =
      handle_check_pow_challenge(handle_bytes("alice"), pow_time_bucket(1'700'000'000));
  EXPECT_NE(reg, res);
  EXPECT_NE(res, chk);
  EXPECT_NE(reg, chk);
  // Bucket edges.
  EXPECT_EQ(pow_time_bucket(0), 0u);
  EXPECT_EQ(pow_time_bucket(599), 0u);
  EXPECT_EQ(pow_time_bucket(600), 1u);
  EXPECT_EQ(pow_time_bucket(1199), 1u);
  EXPECT_NE(handle_check_pow_challenge(handle_bytes("alice"), pow_time_bucket(1'200'000 - 2)),
            handle_check_pow_challenge(handle_bytes("alice"), pow_time_bucket(1'200'000 + 2)));
}

}  // namespace
}  // namespace vantrel::crypto
