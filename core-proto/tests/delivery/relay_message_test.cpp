/*
 * Pins the byte form of relay messages, which is a zero byte, a variant number and then the
 * fields. Sample messages are encoded, compared with fixed hex and decoded back to an equal value.
 * Further inputs that are too long, cut short or out of range must be refused, and the last test
 * pins the bytes a client signs to answer a challenge.
 */
#include "vantrel/proto/delivery/relay_message.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vantrel/testing/hex.hpp"

namespace vantrel::proto {
namespace {

using testing::from_hex;
using testing::to_hex;

RelayKey key_of(std::uint8_t b) {
  RelayKey k{};
  k.fill(b);
  return k;
}

TEST(RelayMessage, EncodesEachVariantAndReadsItBack) {
  struct Case {
    RelayMessage message;
    std::string hex;
  };
  auto kx = [](std::uint8_t b) { return to_hex(key_of(b)); };
  // A variable-length field carries its length first, so the three-byte datagram is 03c0ffee. An
  // optional token is led by 01 when present and replaced by 00 when absent. The 128 zero digits
  // are the 64 bytes of the last field, left zeroed here.
  const Case cases[] = {
      {{RelayWelcome{}}, "0002"},
      {{RelayRefused{RelayRefusal::BadToken}}, "000301"},
      {{RelayUnreachable{key_of(0x11)}}, "0006" + kx(0x11)},
      {{RelaySend{key_of(0x22), *BoundedBytes<kRelayDatagramMax>::copy(from_hex("c0ffee"))}},
       "0004" + kx(0x22) + "03c0ffee"},
      {{RelayRecv{key_of(0x33), {}}}, "0005" + kx(0x33) + "00"},
      {{RelayChallenge{key_of(0x44)}}, "0000" + kx(0x44)},
      {{RelayClientAuth{key_of(0x55), BoundedString<kRelayTokenMax>::copy("tok").value(), {}}},
       "0001" + kx(0x55) + "0103746f6b" + std::string(128, '0')},
      {{RelayClientAuth{key_of(0x55), std::nullopt, {}}},
       "0001" + kx(0x55) + "00" + std::string(128, '0')},
  };
  for (const auto& c : cases) {
    auto bytes = encode_relay_message(c.message);
    ASSERT_TRUE(bytes) << c.hex;
    EXPECT_EQ(to_hex(*bytes), c.hex);
    auto back = decode_relay_message(*bytes);
    ASSERT_TRUE(back) << c.hex;
    EXPECT_EQ(*back, c.message);
  }
}

TEST(RelayMessage, RefusesOversizedAndMalformedInput) {
  // A datagram of 1,453 bytes and a token of 1,025 bytes are over their bounds.
  Bytes big = from_hex("0004" + to_hex(key_of(1)) + "ad0b");  // varint 1453
  // 0xad 0x0b is 45 + 11 * 128 = 1453. The body really has that many bytes, so the refusal is due
  // to the bound and not to a truncated input.
  big.resize(big.size() + 1453, 0xaa);
  EXPECT_FALSE(decode_relay_message(big));
  Bytes fits = from_hex("0004" + to_hex(key_of(1)) + "ac0b");  // varint 1452
  fits.resize(fits.size() + 1452, 0xaa);
  EXPECT_TRUE(decode_relay_message(fits));
  Bytes token = from_hex("0001" + to_hex(key_of(1)) + "01810801");  // 1 then varint 1025
  token.resize(token.size() + 1025, 'a');
  token.resize(token.size() + 64, 0);
  EXPECT_FALSE(decode_relay_message(token));
  // In turn: no input, a prefix cut after one byte, variant number 7, a refusal code of 3, a first
  // byte that is not zero, and a welcome with one byte left over.
  for (const char* hex : {"", "00", "0007",
                          "0003"
                          "03",
                          "0100", "000200"}) {
    EXPECT_FALSE(decode_relay_message(from_hex(hex))) << hex;
  }
}

TEST(RelayMessage, SignedBytesBindTheChallengeAndTheHost) {
  const auto challenge = key_of(0xab);
  const Bytes a = relay_auth_signed_bytes(challenge, "relay.example");
  // The 0d is the length of the host, 13 bytes, written between the challenge and the host itself.
  EXPECT_EQ(to_hex(a),
            to_hex(Bytes(kRelayAuthLabel.begin(), kRelayAuthLabel.end())) + to_hex(challenge) +
                "0d" +
                to_hex(Bytes{'r', 'e', 'l', 'a', 'y', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'}));
  EXPECT_NE(a, relay_auth_signed_bytes(challenge, "relay.example2"));
}

}  // namespace
}  // namespace vantrel::proto
