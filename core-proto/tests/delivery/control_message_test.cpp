/*
 * Pins the byte form of control messages with hand-written hex. One table is encoded, compared and
 * decoded back, then encoded again through encode_into behind a version byte written by the test.
 * The other table holds inputs the decoder must refuse, each with its exact error. A valid vector
 * is the version byte 00, the variant number and one varint or close reason.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "vantrel/proto/delivery/control_message.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::proto {
namespace {

using testing::from_hex;
using testing::to_hex;

struct EncodeCase {
  ControlMessage message;
  std::string hex;
};

TEST(ControlMessage, EncodesTheVectorsAndReadsThemBack) {
  // 300 is 2*128 + 44, so it goes out low group first: ac (44 with the continuation bit), then 02.
  // Nine varint bytes carry 63 bits, which leaves bit 63 alone in the tenth byte; hence the
  // closing 01 of the two largest values.
  const EncodeCase cases[] = {
      {control_hello(0), "000000"},
      {control_hello(1), "000001"},
      {control_hello(300), "0000ac02"},
      {{ControlMessage::Announce{128}}, "00018001"},
      {{ControlMessage::Ping{7}}, "000207"},
      {{ControlMessage::Pong{300}}, "0003ac02"},
      {control_close(CloseReason::Normal), "000400"},
      {control_close(CloseReason::Reason2), "000402"},
      {control_hello(std::uint64_t{1} << 63),
       "0000"
       "808080808080808080"
       "01"},
      {control_hello(UINT64_MAX),
       "0000"
       "ffffffffffffffffff"
       "01"},
  };
  for (const auto& c : cases) {
    auto bytes = encode_control_message(c.message);
    ASSERT_TRUE(bytes) << c.hex;
    EXPECT_EQ(to_hex(*bytes), c.hex);
    auto back = decode_control_message(*bytes);
    ASSERT_TRUE(back) << c.hex << ": " << describe(back.error());
    EXPECT_EQ(*back, c.message);
  }
  EXPECT_TRUE(decode_control_message(from_hex("000000"))->is_hello());
  // Written in two steps (the version byte, then the body) the bytes are the same.
  for (const auto& c : cases) {
    Bytes two_steps{0x00};
    ASSERT_TRUE(encode_into(two_steps, c.message));
    EXPECT_EQ(to_hex(two_steps), c.hex);
  }
  EXPECT_FALSE(decode_control_message(from_hex("000100"))->is_hello());
}

struct RefusalCase {
  std::string hex;
  ProtoError error;
};

TEST(ControlMessage, RefusesWhatIsNotAControlMessage) {
  // The last two rows overflow 64 bits in different ways: in one the tenth byte still has its
  // continuation bit set, in the other it holds 2, where there is room for a single bit.
  const RefusalCase cases[] = {
      {"", ProtoError::wire_error(WireErrorKind::UnexpectedEnd)},
      {"00", ProtoError::wire_error(WireErrorKind::UnexpectedEnd)},
      {"0000", ProtoError::wire_error(WireErrorKind::UnexpectedEnd)},  // value missing
      {"000403", ProtoError::wire_error(WireErrorKind::Custom)},       // reason 3
      {"000500", ProtoError::wire_error(WireErrorKind::Custom)},       // variant 5
      {"00018000", ProtoError::not_canonical()},                       // redundant continuation
      {"000080", ProtoError::wire_error(WireErrorKind::UnexpectedEnd)},
      {"020000", ProtoError::unsupported_version(2)},
      {"00000000", ProtoError::trailing_bytes()},
      {"0000"
       "ffffffffffffffffffff"
       "01",
       ProtoError::wire_error(WireErrorKind::BadVarint)},
      {"0000"
       "ffffffffffffffffff"
       "02",
       ProtoError::wire_error(WireErrorKind::BadVarint)},
  };
  for (const auto& c : cases) {
    auto r = decode_control_message(from_hex(c.hex));
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error(), c.error) << c.hex << ": " << describe(r.error());
  }
}

}  // namespace
}  // namespace vantrel::proto
