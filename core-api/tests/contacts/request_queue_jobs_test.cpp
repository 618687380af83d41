/*
 * Solves request proofs on a two-worker runtime and checks them by hashing the answer again: a
 * difficulty of 27 is refused, and a low one is raised to 20 bits.
 */
#include <gtest/gtest.h>

#include <bit>
#include <chrono>

#include "vantrel/api/contacts/request_pow.hpp"
#include "vantrel/runtime/bridge.hpp"

namespace vantrel::api {
namespace {

// Counts zero bits from the first byte on: 00 00 0F gives 8 + 8 + 4 = 20. A digest of zeros gives
// its full length in bits.
std::size_t leading_zero_bits(const proto::Digest32& d) {
  std::size_t bits = 0;
  for (const std::uint8_t b : d) {
    if (b != 0) return bits + static_cast<std::size_t>(std::countl_zero(b));
    bits += 8;
  }
  return bits;
}

TEST(RequestQueueJobsTest, ProofOfWorkIsRefusedFrom27AndNeedsAtLeast20Bits) {
  rt::Runtime runtime(rt::workers(2));
  proto::ContactCard card;
  card.address = *proto::AddressText::from("ann.abcd-efgh-jkmn");
  const auto recipient = *proto::parse_user_address("bob.mnpq-rstv-wxyz");
  const auto refused = rt::block_on(runtime.handle(), request_pow_job(card, "hi", recipient, 27));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), crypto::RequestProofError::InvalidProof);

  // Only 5 bits are asked for, yet the solution must reach 20, which shows the floor at work.
  const auto solved = rt::block_on(runtime.handle(), request_pow_job(card, "hi", recipient, 5));
  ASSERT_TRUE(solved);
  const auto digest = crypto::request_digest(card, "hi");
  ASSERT_TRUE(digest);
  const auto hash = crypto::request_pow_hash(*digest, proto::fmt_user_address(recipient), *solved);
  EXPECT_GE(leading_zero_bits(hash), 20u);
  // The first counter that solves it: every smaller one falls short.
  if (*solved > 0) {
    const auto before =
        crypto::request_pow_hash(*digest, proto::fmt_user_address(recipient), *solved - 1);
    EXPECT_LT(leading_zero_bits(before), 20u);
  }
}

}  // namespace
}  // namespace vantrel::api
