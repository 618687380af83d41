/*
 * Tests QUIC packet protection and the hybrid X25519 and ML-KEM-768 key exchange. The helpers
 * build a protected packet from its parts: derive the nonce, seal the payload, then mask the
 * header with a sample of the ciphertext. Their output is compared with the RFC 9001 packets,
 * after which sealing and opening are tested for in-place use and tampering. The last test runs
 * both sides of the key exchange and then feeds each side damaged shares.
 */
#include "vantrel/crypto/primitives/packet_protection.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "vantrel/crypto/primitives/x25519_mlkem768.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::crypto {
namespace {

using ::vantrel::testing::from_hex;
using ::vantrel::testing::to_hex;
using Bytes = std::vector<std::uint8_t>;

// XORs the packet number, big-endian, into the last eight bytes of the IV; the first four stay as
// they are. With packet number 1, an IV ending in 3e gives a nonce ending in 3f. The IV must have
// at least 12 bytes.
std::array<std::uint8_t, 12> nonce_for(const Bytes& iv, std::uint64_t pn) {
  std::array<std::uint8_t, 12> n{};
  for (int i = 0; i < 12; ++i) n[i] = iv[i];
  for (int i = 0; i < 8; ++i) n[11 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
  return n;
}

// Protects one packet the QUIC way: seal the payload with the header as associated data, then
// mask the first byte's low bits and the packet number with the sample taken 4 bytes after the
// packet number's start.
Bytes protect(PacketCipher cipher, const Bytes& key, const Bytes& iv, const Bytes& hp, Bytes header,
              std::size_t pn_offset, std::size_t pn_len, std::uint64_t pn, const Bytes& payload) {
  auto aead = PacketAead::create(cipher, key, true);
  EXPECT_TRUE(aead.has_value());
  Bytes packet = header;
  // The sealed part is the payload plus its tag, so the packet grows by both beyond the header.
  packet.resize(header.size() + payload.size() + kPacketTagLen);
  auto nonce = nonce_for(iv, pn);
  // The header goes in as associated data before it is masked, so sealing has to precede the XORs
  // below.
  EXPECT_TRUE(aead->seal(std::span(packet).subspan(header.size()), payload, nonce, header));
  auto hpc = HeaderProtection::create(cipher, hp);
  EXPECT_TRUE(hpc.has_value());
  // The sample is ciphertext, so it exists only after sealing. Its start assumes a four-byte
  // packet number whatever the real length: with offset 18 and a 20-byte header it begins at byte
  // 22, two bytes into the ciphertext. The packet must reach pn_offset + 20 bytes.
  auto mask = hpc->mask(std::span<const std::uint8_t, 16>(packet.data() + pn_offset + 4, 16));
  EXPECT_TRUE(mask.has_value());
  // A set top bit marks a long header, where four low bits are masked; a short header has five.
  // Both masks leave the top bit alone, so a receiver can still tell which one to use.
  packet[0] ^= (*mask)[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f);
  // Mask byte 0 went to the first byte, so the packet number uses the bytes from 1 on.
  for (std::size_t i = 0; i < pn_len; ++i) packet[pn_offset + i] ^= (*mask)[1 + i];
  return packet;
}

// The server's Initial packet and the short ChaCha20-Poly1305 packet of RFC 9001 appendix A.
TEST(PacketProtection, KnownPackets) {
  {
    const Bytes key = from_hex("cf3a5331653c364c88f0f379b6067e37");
    const Bytes iv = from_hex("0ac1493ca1905853b0bba03e");
    const Bytes hp = from_hex("c206b8d9b9f0f37644430b490eeaa314");
    const Bytes header = from_hex("c1000000010008f067a5502a4262b50040750001");
    const Bytes payload = from_hex(
        "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b"
        "9a045a1200130100002e00330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d53"
        "11bcf32bb9da1a002b00020304");
    auto packet = protect(PacketCipher::Aes128Gcm, key, iv, hp, header, 18, 2, 1, payload);
    EXPECT_EQ(to_hex(packet),
              "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c69"
              "797554780bb38cc5a99f5ede4cf73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73"
              "cc3f3bded74b562bfb19fb84022f8ef4cdd93795d77d06edbb7aaf2f58891850abbdca3d20398c276456"
              "cbc42158407dd074ee");
  }
  {
    const Bytes key = from_hex("c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
    const Bytes iv = from_hex("e0459b3474bdd0e44a41c144");
    const Bytes hp = from_hex("25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
    // The packet number is 0x2700bff4, and the header carries just its low three bytes, 00bff4.
    // The nonce still uses the full number. One payload byte and a 16-byte tag make a 21-byte
    // packet, so the sample, bytes 5 to 20, ends exactly at its end.
    auto packet = protect(PacketCipher::ChaCha20Poly1305, key, iv, hp, from_hex("4200bff4"), 1, 3,
                          654360564, from_hex("01"));
    EXPECT_EQ(to_hex(packet), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");
  }
  {
    // The Retry integrity tag: AES-128-GCM under QUIC version 1's fixed key and nonce over the
    // original destination connection ID and the Retry packet, with nothing to encrypt.
    auto aead = PacketAead::create(PacketCipher::Aes128Gcm,
                                   from_hex("be0c690b9f66575a1d766b54e368c84e"), true);
    ASSERT_TRUE(aead);
    const Bytes pseudo = from_hex("088394c8f03e515708ff000000010008f067a5502a4262b5746f6b656e");
    const Bytes nonce_bytes = from_hex("461599d35d632bf2239825bb");
    std::array<std::uint8_t, kPacketNonceLen> nonce{};
    std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
    std::array<std::uint8_t, 16> tag{};
    // With an empty plaintext the output is the tag alone, so a 16-byte buffer is exactly enough.
    ASSERT_TRUE(aead->seal(tag, {}, nonce, pseudo));
    EXPECT_EQ(to_hex(tag), "04a265ba2eff4d829058fb3f0f2496ba");
  }
}

TEST(PacketProtection, OpenRoundTripsInPlaceAndRefusesTampering) {
  for (auto cipher : {PacketCipher::Aes128Gcm, PacketCipher::ChaCha20Poly1305}) {
    Bytes key(packet_key_len(cipher), 0x42);
    auto seal = PacketAead::create(cipher, key, true);
    auto open = PacketAead::create(cipher, key, false);
    ASSERT_TRUE(seal && open);
    const Bytes ad = {1, 2, 3};
    std::array<std::uint8_t, 12> nonce{};
    // The same contexts serve many packets with changing nonces.
    for (std::uint8_t pn = 0; pn < 3; ++pn) {
      nonce[11] = pn;
      Bytes buf(100 + kPacketTagLen, pn);
      // Input and output start at the same address, so this also covers sealing in place.
      ASSERT_TRUE(seal->seal(buf, std::span(buf).first(100), nonce, ad));
      Bytes tampered = buf;
      tampered[5] ^= 1;
      // Opens over its own input: the plaintext replaces the first 100 bytes of the ciphertext.
      ASSERT_TRUE(open->open(std::span(buf).first(100), buf, nonce, ad));
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 100), Bytes(100, pn));
      // Filled with 0xff so that the zeros expected below prove that a failed open wipes the
      // output.
      Bytes out(100, 0xff);
      EXPECT_EQ(open->open(out, tampered, nonce, ad).error(), CryptoError::Decryption);
      EXPECT_EQ(out, Bytes(100, 0));
    }
    EXPECT_EQ(PacketAead::create(cipher, Bytes(5), true).error(), CryptoError::InvalidLength);
    // Ten bytes cannot hold even the tag, which is reported as a length error and not as a failed
    // decryption.
    Bytes short_ct(10);
    Bytes none;
    EXPECT_EQ(open->open(none, short_ct, nonce, ad).error(), CryptoError::InvalidLength);
  }
}

TEST(HybridKeyExchange, BothSidesAgreeAndBadSharesFail) {
  auto client = hybrid_client_key();
  ASSERT_TRUE(client.has_value());
  // The client share is the 1184-byte encapsulation key followed by a 32-byte X25519 key. The
  // server share is a 1088-byte ciphertext followed by its own 32 bytes.
  ASSERT_EQ(client->share.size(), 1216u);
  auto server = hybrid_server_encapsulate(client->share);
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(server->share.size(), 1120u);
  auto secret = hybrid_client_decapsulate(*client, server->share);
  ASSERT_TRUE(secret.has_value());
  EXPECT_TRUE(*secret == server->secret);

  // An encapsulation key with a coefficient of q or more fails its check.
  Bytes bad = client->share;
  // Coefficients are packed as 12-bit little-endian values, so ff 0f makes the first one 0xfff =
  // 4095, above q = 3329.
  bad[0] = 0xff;
  bad[1] = 0x0f;
  EXPECT_EQ(hybrid_server_encapsulate(bad).error(), CryptoError::InvalidPublicKey);
  EXPECT_EQ(hybrid_server_encapsulate(std::span(client->share).first(1184)).error(),
            CryptoError::InvalidLength);
  // A low-order X25519 half (all zeros) is refused on both sides.
  Bytes zero_x = client->share;
  std::fill(zero_x.end() - 32, zero_x.end(), 0);
  EXPECT_EQ(hybrid_server_encapsulate(zero_x).error(), CryptoError::NonContributory);
  // The ML-KEM ciphertext is left intact, so the refusal can come only from the X25519 half.
  Bytes zero_server = server->share;
  std::fill(zero_server.end() - 32, zero_server.end(), 0);
  EXPECT_EQ(hybrid_client_decapsulate(*client, zero_server).error(), CryptoError::NonContributory);
}

}  // namespace
}  // namespace vantrel::crypto
