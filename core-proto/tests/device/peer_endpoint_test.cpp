/*
 * Checks the wire form and limits of peer endpoints and socket addresses, mostly by decoding bytes
 * built by hand or from unbounded lists, so that a 17th address or a 257-byte relay text can reach
 * the decoder at all.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vantrel/proto/device/peer_endpoint.hpp"
#include "vantrel/testing/hex.hpp"
#include "vantrel/testing/wire_bytes.hpp"

namespace vantrel::proto {
namespace {

using testing::wire;
using testing::with_len;

using testing::from_hex;

TEST(PeerEndpoint, Bounds) {
  auto endpoint = [](std::size_t addrs, std::size_t relay_len) {
    Bytes b;
    // An endpoint is a count with its addresses, then an optional relay text, then an optional IP.
    // In 0101 below, the first byte marks the IP as present and the second picks the 16-byte form.
    encode_varint_u64(b, addrs);
    for (std::size_t i = 0; i < addrs; ++i) {
      Bytes a = from_hex("000a000001e01f");  // 10.0.0.1 port 4064
      b.insert(b.end(), a.begin(), a.end());
    }
    b.push_back(0x01);
    Bytes r = with_len(relay_len, 'r');
    b.insert(b.end(), r.begin(), r.end());
    Bytes ip = from_hex(
        "0101"
        "00000000000000000000000000000001");
    b.insert(b.end(), ip.begin(), ip.end());
    return b;
  };
  auto ok = decode_canonical<PeerEndpoint>(endpoint(16, 256));
  ASSERT_TRUE(ok) << describe(ok.error());
  EXPECT_EQ(ok->direct_addresses.size(), 16u);
  EXPECT_EQ(ok->direct_addresses[0], SocketAddress::v4({10, 0, 0, 1}, 4064));
  EXPECT_EQ(decode_canonical<PeerEndpoint>(endpoint(17, 10)).error(), wire(WireErrorKind::Custom));
  EXPECT_EQ(decode_canonical<PeerEndpoint>(endpoint(1, 257)).error(), wire(WireErrorKind::Custom));

  SocketAddress v6 = SocketAddress::v6({0xfe, 0x80}, 65535);
  Bytes b = encode(v6).value();
  EXPECT_EQ(b.size(), 1u + 16 + 3);
  EXPECT_EQ(decode_canonical<SocketAddress>(b).value(), v6);
  // Port 65535 is ff ff 03 as a varint. With 04 in the last place it reads 127 + 127*128 + 4*16384
  // = 81919, more than a port can hold.
  b.back() = 0x04;
  EXPECT_EQ(decode_canonical<SocketAddress>(b).error(), wire(WireErrorKind::BadVarint));
}

// The direct addresses of a dial-address list: at most 16.
TEST(PeerEndpoint, DialAddressListBound) {
  std::vector<SocketAddress> addrs(17, SocketAddress::v4({127, 0, 0, 1}, 4433));
  // A plain vector has no bound but the same encoding, so it can write the 17 entries that the
  // bounded list must refuse.
  Bytes b = *encode(addrs);
  EXPECT_EQ((decode_canonical<BoundedList<SocketAddress, kDirectAddressesMax>>(b).error()),
            ProtoError::wire_error(WireErrorKind::Custom));
  addrs.pop_back();
  EXPECT_TRUE((decode_canonical<BoundedList<SocketAddress, kDirectAddressesMax>>(*encode(addrs))));
}

}  // namespace
}  // namespace vantrel::proto
