/*
 * Pins an id's bucket to its first ten bits, byte 0 and the top two of byte 1, and reduces id
 * lists to sorted, distinct buckets.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vantrel/store/key_bucket.hpp"

namespace vantrel::store {
namespace {

TEST(KeyBuckets, FirstTenBitsSortedWithoutRepeats) {
  proto::Id16 a{}, b{}, c{}, d{};
  a[0] = 0xFF, a[1] = 0xC0;  // 1023
  b[0] = 0x00, b[1] = 0x3F;  // 0
  // 0x01 * 4 + (0x40 >> 6) = 5.
  c[0] = 0x01, c[1] = 0x40;  // 5
  d = c;
  d[15] = 9;  // same bucket as c
  EXPECT_EQ(bucket_index(a), 1023);
  EXPECT_EQ(bucket_index(b), 0);
  EXPECT_EQ(bucket_index(c), 5);
  const proto::Id16 ids[] = {a, c, b, d};
  EXPECT_EQ(id_set_from_entries(ids), (std::vector<std::uint16_t>{0, 5, 1023}));
  EXPECT_TRUE(id_set_from_entries({}).empty());
}

}  // namespace
}  // namespace vantrel::store
