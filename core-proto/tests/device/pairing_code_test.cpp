#include <gtest/gtest.h>

#include "vantrel/proto/device/pairing_code.hpp"

namespace vantrel::proto {
namespace {

PairingCode code_with(std::size_t direct, std::size_t relay_len) {
  PairingCode c;
  c.device_id.fill(0x11);
  c.endpoint_key.fill(0x22);
  std::vector<SocketAddress> addrs;
  for (std::size_t i = 0; i < direct; ++i) {
    addrs.push_back(
        i % 2 ? SocketAddress::v6({0x20, 0x01, 0x0d, 0xb8, static_cast<std::uint8_t>(i)}, 40000)
              : SocketAddress::v4({192, 0, 2, static_cast<std::uint8_t>(i)}, 443));
  }
  c.addresses.direct_addresses = *BoundedList<SocketAddress, 16>::from(addrs);
  if (relay_len > 0) {
    c.addresses.relay_url = *BoundedString<256>::copy("https://" + std::string(relay_len - 8, 'r'));
  }
  c.expires_at = 1700000600;
  c.pairing_secret.bytes.fill(0x33);
  return c;
}

TEST(PairingCode, TextRoundTripAndForms) {
  const PairingCode c = code_with(2, 40);
  auto text = pairing_code_text(c, kPairingScheme);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("vantrel://device#", 0), 0u);
  EXPECT_EQ(text->find('='), std::string::npos);
  EXPECT_EQ(parse_pairing_code(*text, kPairingScheme), c);
  EXPECT_EQ(parse_pairing_code(" \n" + *text + "\r\n\t", kPairingScheme), c);

  std::string upper = *text;
  upper.replace(0, 7, "VANTREL");
  EXPECT_FALSE(parse_pairing_code(upper, kPairingScheme));
  EXPECT_FALSE(parse_pairing_code("vantrel://device#", kPairingScheme));
  EXPECT_FALSE(parse_pairing_code("vantrel://devic", kPairingScheme));
  EXPECT_FALSE(parse_pairing_code(*text + "=", kPairingScheme));
  std::string standard_alphabet = *text;
  standard_alphabet[20] = '+';
  EXPECT_FALSE(parse_pairing_code(standard_alphabet, kPairingScheme));
  EXPECT_FALSE(parse_pairing_code(*text, "vantrel-test"));
}

TEST(PairingCode, LengthEdge) {
  // Find a record whose text is exactly 512 bytes by growing the relay URL.
  for (std::size_t relay = 9; relay <= 256; ++relay) {
    auto text = pairing_code_text(code_with(4, relay), kPairingScheme);
    ASSERT_TRUE(text);
    if (text->size() == 512) {
      EXPECT_TRUE(parse_pairing_code(*text, kPairingScheme));
      EXPECT_TRUE(parse_pairing_code("  " + *text + "  ", kPairingScheme));  // trimmed first
      return;
    }
    if (text->size() == 513) {
      EXPECT_FALSE(parse_pairing_code(*text, kPairingScheme));
    }
  }
  // Base64 grows in steps of one character per byte (4 per 3): some length hits 512.
  ADD_FAILURE() << "no 512-byte text found";
}

TEST(PairingCode, OverLongTextIsRefusedBeforeDecoding) {
  const std::string long_text = "vantrel://device#" + std::string(513 - 17, 'A');
  EXPECT_FALSE(parse_pairing_code(long_text, kPairingScheme));
}

TEST(PairingCode, ExpiryIsExclusive) {
  const PairingCode c = code_with(0, 0);
  EXPECT_TRUE(pairing_code_valid(c, c.expires_at - 1));
  EXPECT_FALSE(pairing_code_valid(c, c.expires_at));
}

// A machine with many addresses used to get a code that no device accepts: the builder now drops
// direct addresses, keeping the relay, until the text fits.
TEST(PairingCode, BuilderDropsDirectAddressesUntilTheTextFits) {
  PairingCode c = code_with(16, 256);
  auto raw = pairing_code_text(c, kPairingScheme);
  ASSERT_TRUE(raw);
  ASSERT_GT(raw->size(), kPairingTextMaxLen);
  EXPECT_FALSE(parse_pairing_code(*raw, kPairingScheme));

  auto fitted = fit_pairing_code_text(c, kPairingScheme);
  ASSERT_TRUE(fitted);
  EXPECT_LE(fitted->size(), kPairingTextMaxLen);
  EXPECT_LT(c.addresses.direct_addresses.size(), 16u);
  ASSERT_TRUE(c.addresses.relay_url);
  auto back = parse_pairing_code(*fitted, kPairingScheme);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  // One more address would not have fitted.
  PairingCode more = code_with(c.addresses.direct_addresses.size() + 1, 256);
  EXPECT_GT(pairing_code_text(more, kPairingScheme)->size(), kPairingTextMaxLen);

  // A code that fits is left alone.
  PairingCode small = code_with(3, 30);
  const PairingCode before = small;
  EXPECT_TRUE(fit_pairing_code_text(small, kPairingScheme));
  EXPECT_EQ(small, before);

  // When even no direct address makes it fit, the build fails with internal.
  PairingCode hopeless = code_with(2, 30);
  EXPECT_EQ(fit_pairing_code_text(hopeless, std::string(500, 's')).error(), ErrorKind::Internal);
}

TEST(PairingCode, Ipv6KeepsOnlyAddressAndPort) {
  const PairingCode c = code_with(2, 0);
  auto back = parse_pairing_code(*pairing_code_text(c, kPairingScheme), kPairingScheme);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->addresses.direct_addresses[1], c.addresses.direct_addresses[1]);
}

}  // namespace
}  // namespace vantrel::proto
