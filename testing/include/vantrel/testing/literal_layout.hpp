#pragma once
// Checks a record against its layout written out byte by byte in the test: the bytes read as the
// record and the record writes exactly those bytes. Unlike a round trip, this sees two fields of
// one type declared in each other's place.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vantrel::testing {

template <class Record, class Decode, class Encode>
void expect_literal_layout(const std::vector<std::uint8_t>& bytes, const Record& record,
                           Decode decode, Encode encode) {
  EXPECT_EQ(decode(bytes), record);
  EXPECT_EQ(encode(record), bytes);
}

}  // namespace vantrel::testing
