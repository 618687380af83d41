// XChaCha20-Poly1305 given piece by piece must give the bytes of the one-call form, whatever the
// split, in place or not, with or without associated data, message after message on one object.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vantrel/crypto/primitives/aead.hpp"

namespace vantrel::crypto {
namespace {

using Mode = AeadPieces::Mode;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 29 + seed);
  return v;
}

struct Split {
  std::size_t length;
  std::size_t piece;  // every piece this long but the last
  std::size_t ad;
};

constexpr Split kSplits[] = {
    {0, 64, 0},     {1, 64, 0},        {63, 7, 5},        {64, 64, 16},        {65, 64, 17},
    {1000, 100, 0}, {16384, 16384, 0}, {70001, 16384, 3}, {1048576, 16384, 0}, {1048576, 4095, 40},
};

class AeadPiecesTest : public ::testing::Test {
 protected:
  const std::vector<std::uint8_t> key_bytes = pattern(32, 1);
  const std::vector<std::uint8_t> nonce_bytes = pattern(24, 2);
  const KeyView key{key_bytes.data(), 32};
  const NonceView nonce{nonce_bytes.data(), 24};
};

TEST_F(AeadPiecesTest, MatchesTheOneCallForm) {
  AeadPieces aead;  // reused for every message
  for (const Split& c : kSplits) {
    const auto plain = pattern(c.length, 3);
    const auto ad = pattern(c.ad, 4);
    const auto want = *aead_seal(key, nonce, ad, plain);

    std::vector<std::uint8_t> buf = plain;  // sealed in place
    buf.resize(c.length + kAeadTagSize);
    ASSERT_TRUE(aead.begin(Mode::Seal, key, nonce, ad));
    for (std::size_t off = 0; off < c.length; off += c.piece) {
      const auto piece = std::span(buf).subspan(off, std::min(c.piece, c.length - off));
      ASSERT_TRUE(aead.update(piece, piece));
    }
    ASSERT_TRUE(aead.finish_seal(std::span(buf).subspan(c.length).first<kAeadTagSize>()));
    EXPECT_EQ(buf, want) << c.length << "/" << c.piece;

    std::vector<std::uint8_t> opened(c.length);  // opened into another buffer
    ASSERT_TRUE(aead.begin(Mode::Open, key, nonce, ad));
    for (std::size_t off = 0; off < c.length; off += c.piece) {
      const std::size_t n = std::min(c.piece, c.length - off);
      ASSERT_TRUE(aead.update(ByteView(want).subspan(off, n), std::span(opened).subspan(off, n)));
    }
    EXPECT_TRUE(aead.finish_open(ByteView(want).subspan(c.length).first<kAeadTagSize>()));
    EXPECT_EQ(opened, plain);
  }
}

TEST_F(AeadPiecesTest, Refusals) {
  const auto plain = pattern(200, 3);
  const auto sealed = *aead_seal(key, nonce, {}, plain);
  AeadPieces aead;
  std::vector<std::uint8_t> out(200);
  auto open_with = [&](const std::vector<std::uint8_t>& bytes, ByteView ad) {
    EXPECT_TRUE(aead.begin(Mode::Open, key, nonce, ad));
    EXPECT_TRUE(aead.update(ByteView(bytes).first(200), out));
    return aead.finish_open(ByteView(bytes).subspan(200).first<kAeadTagSize>());
  };
  EXPECT_TRUE(open_with(sealed, {}));
  // Any changed byte of ciphertext or tag, and other associated data, fail the tag check.
  for (std::size_t at : {std::size_t{0}, std::size_t{199}, std::size_t{200}, std::size_t{215}}) {
    auto bad = sealed;
    bad[at] ^= 0x01;
    EXPECT_EQ(open_with(bad, {}).error(), CryptoError::Decryption) << at;
  }
  const std::uint8_t ad = 7;
  EXPECT_EQ(open_with(sealed, ByteView(&ad, 1)).error(), CryptoError::Decryption);

  // Unequal lengths; a piece or a tag without a message begun; the wrong finish for the mode.
  ASSERT_TRUE(aead.begin(Mode::Seal, key, nonce, {}));
  EXPECT_EQ(aead.update(ByteView(plain).first(64), std::span(out).first(63)).error(),
            CryptoError::InvalidLength);
  std::array<std::uint8_t, kAeadTagSize> tag{};
  EXPECT_EQ(aead.finish_open(tag).error(), CryptoError::Decryption);
  EXPECT_EQ(aead.update(ByteView(plain).first(64), std::span(out).first(64)).error(),
            CryptoError::Encryption);
  EXPECT_EQ(aead.finish_seal(tag).error(), CryptoError::Encryption);
}

}  // namespace
}  // namespace vantrel::crypto
