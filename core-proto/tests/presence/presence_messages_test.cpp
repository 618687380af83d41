/*
 * Checks presence messages against exact hex in both directions. A message is format version 0, a
 * variant number and that variant's fields. Client cases start from values, which are encoded,
 * compared and read back. Server cases start from hex, because the reader's refusals matter most
 * there, and accepted bytes must come out the same when encoded again.
 */
#include "vantrel/proto/presence/presence_messages.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vantrel/testing/hex.hpp"

namespace vantrel::proto {
namespace {

using testing::from_hex;
using testing::to_hex;

PresenceToken token_of(std::uint8_t b) {
  PresenceToken t{};
  t.fill(b);
  return t;
}

// The fills must number no more than TokenList allows, since the result is dereferenced unchecked.
TokenList tokens(std::initializer_list<std::uint8_t> fills) {
  std::vector<PresenceToken> v;
  for (auto b : fills) v.push_back(token_of(b));
  return *TokenList::from(std::move(v));
}

TEST(PresenceMessages, ClientMessagesHaveTheirBytesAndReadBack) {
  const std::string t11 = to_hex(token_of(0x11));
  struct Case {
    PresenceClientMessage message;
    std::string hex;
  };
  // Optional fields are 00, or 01 and the value. An address is 00 for v4 or 01 for v6, then its
  // raw bytes; a socket address adds the port as a varint, so 443 is BB 03 (59 + 3 * 128) and
  // 65,535 is FF FF 03. Lists, byte strings and text start with their length.
  const Case cases[] = {
      {{PresencePing{}}, "0004"},
      {{PresenceAuthenticate{}}, "000000"},
      {{PresenceAuthenticate{from_hex("abcd")}}, "000002abcd"},
      {{PresenceSubscribe{tokens({0x11})}}, "000201" + t11},
      {{PresenceUnregister{from_hex("01")}}, "00050101"},
      {{PresenceRegister{from_hex("ff"), tokens({0x11})}}, "000301ff01" + t11},
      {{PresenceAnnounce{
           tokens({0x11}),
           {SocketAddress::v4({127, 0, 0, 1}, 443), SocketAddress::v6({0xfe, 0x80}, 65535)},
           std::string("r"),
           IpAddr::v4({10, 0, 0, 2})}},
       "0001" + std::string("01") + t11 + "02" + "007f000001bb03" + "01fe80" +
           std::string(28, '0') + "ffff03" + "010172" + "01000a000002"},
      {{PresenceAnnounce{}}, "0001000000" + std::string("00")},
  };
  for (const auto& c : cases) {
    auto bytes = encode_client_message(c.message);
    ASSERT_TRUE(bytes) << c.hex;
    EXPECT_EQ(to_hex(*bytes), c.hex);
    auto back = decode_client_message(*bytes);
    ASSERT_TRUE(back) << c.hex;
    EXPECT_EQ(*back, c.message);
  }
}

TEST(PresenceMessages, ServerMessagesReadWithTheirBounds) {
  const std::string t22 = to_hex(token_of(0x22));
  auto addrs = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "000a000001" + std::string("50");
    return s;
  };
  struct Case {
    std::string hex;
    bool ok;
  };
  // A peer notice is a token, counted addresses, an optional relay and an optional observed
  // address. The relay lengths 80 02 and 81 02 are 256 and 257, and two hex digits make a byte,
  // hence 512 and 514 digits. In C3 28 the second byte cannot continue the UTF-8 sequence that the
  // first one opens.
  const Case cases[] = {
      {"0001", true},  // Pong
      {"000000"
       "3c"
       "07",
       true},  // Welcome, no address, 60 s
      {"00000100"
       "0a000001"
       "00"
       "00",
       true},                                                  // Welcome with 10.0.0.1
      {"00030400", true},                                      // Notice 4
      {"00030500", true},                                      // Notice 5
      {"00030600", false},                                     // Notice 6
      {"0002" + t22 + "10" + addrs(16) + "00" + "00", true},   // 16 addresses
      {"0002" + t22 + "11" + addrs(17) + "00" + "00", false},  // 17 addresses
      {"0002" + t22 + "00" + "01" + "8002" + std::string(512, '6') + "00", true},   // 256 bytes
      {"0002" + t22 + "00" + "01" + "8102" + std::string(514, '6') + "00", false},  // 257 bytes
      {"0002" + t22 + "00" + "01" + "02c328" + "00", false},  // relay not UTF-8
      {"0003"
       "8400"
       "00",
       false},  // code 4 written in two bytes
      {"00000000"
       "8000"
       "00",
       false},            // interval 0 in two bytes
      {"0101", false},    // version 1
      {"0004", false},    // no fifth variant
      {"000100", false},  // trailing byte
      {"000000", false},  // Welcome cut short
      {"", false},
  };
  for (const auto& c : cases) {
    auto m = decode_server_message(from_hex(c.hex));
    EXPECT_EQ(m.has_value(), c.ok) << c.hex;
    if (m) {
      // Encoding the result again must give the input back, so no accepted message has a second
      // spelling.
      auto again = encode_server_message(*m);
      ASSERT_TRUE(again);
      EXPECT_EQ(to_hex(*again), c.hex);
    }
  }
  // The table only records whether a message reads. This pins the reason: apart from its version,
  // 01 01 would be a Pong.
  auto v1 = decode_server_message(from_hex("0101"));
  ASSERT_FALSE(v1);
  EXPECT_EQ(v1.error(), ProtoError::unsupported_version(1));
}

TEST(PresenceMessages, EveryServerMessageRoundTrips) {
  PeerNotice notice;
  notice.token = token_of(0x33);
  notice.addrs = *BoundedList<SocketAddress, kPeerNoticeAddrsMax>::from(
      {SocketAddress::v6({0x20, 0x01}, 9000), SocketAddress::v4({1, 2, 3, 4}, 1)});
  notice.relay = BoundedString<kPeerNoticeRelayMax>::copy("https://relay.example").value();
  notice.observed = IpAddr::v6({0x20, 0x01, 0x0d, 0xb8});
  // One message for each of the four variants. 4,294,967,295 is the largest 32-bit value, so the
  // interval is also tried at full width.
  const PresenceServerMessage all[] = {
      {PresenceWelcome{IpAddr::v4({1, 1, 1, 1}), 4294967295u, 7}},
      {PresencePong{}},
      {notice},
      {PresenceNotice{3, 99}},
  };
  for (const auto& m : all) {
    auto bytes = encode_server_message(m);
    ASSERT_TRUE(bytes);
    auto back = decode_server_message(*bytes);
    ASSERT_TRUE(back) << to_hex(*bytes);
    EXPECT_EQ(*back, m);
  }
  // A token list is built from at most 5,000 tokens.
  EXPECT_TRUE(TokenList::from(std::vector<PresenceToken>(5000)));
  // These tokens are all equal, and 5,000 of them were accepted above: the list limits the count,
  // not repeats.
  EXPECT_FALSE(TokenList::from(std::vector<PresenceToken>(5001)));
}

}  // namespace
}  // namespace vantrel::proto
