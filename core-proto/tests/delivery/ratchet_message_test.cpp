/*
 * Builds ratchet messages of chosen sizes and puts them through the two outgoing conversions, to a
 * key packet and to a sync envelope, checking which size bound is reported when several are
 * broken. A message that converts to a key packet must come back equal through
 * ratchet_message_from_wire. The last test leaves whole messages aside: it pins the encoded header
 * by byte offset, then feeds altered bytes to the canonical decoder.
 */
#include <gtest/gtest.h>

#include "vantrel/proto/delivery/ratchet_message.hpp"

namespace vantrel::proto {
namespace {

// Each field gets its own small value, so a conversion that swapped two of them would fail the
// equality check. An empty optional leaves that KEM part out, which is not the same as a
// ciphertext of zero bytes.
RatchetMessage sealed(std::optional<std::size_t> initial_ct, std::optional<std::size_t> step_ct,
                      std::size_t ct) {
  RatchetMessage m;
  m.ciphertext = Bytes(ct, 0xC7);
  if (initial_ct) {
    InitialMessage im;
    im.identity_key.fill(1);
    im.ephemeral_key.fill(2);
    im.signed_prekey_id = 3;
    im.kem_prekey_id = 4;
    im.kem_ciphertext = Bytes(*initial_ct, 5);
    im.sent_at = 6;
    m.initial_message = im;
  }
  m.header.ratchet_key.fill(7);
  m.header.previous_chain_length = 8;
  m.header.message_number = 9;
  if (step_ct) m.header.kem_step = KemStep{10, Bytes(*step_ct, 11)};
  return m;
}

TEST(RatchetMessage, ToWireChecksTheBoundsInOrder) {
  struct Case {
    std::optional<std::size_t> initial, step;
    std::size_t ct;
    std::optional<LengthError> error;
  };
  // LengthError holds the actual size, then the maximum. The last row breaks all three bounds and
  // expects 1089, so the initial message is checked before the KEM step (1090) and the body
  // (70000).
  const Case cases[] = {
      {1088, 1088, 65536, std::nullopt},
      {std::nullopt, std::nullopt, 0, std::nullopt},
      {1089, 1088, 65536, LengthError{1089, 1088}},
      {1088, 1089, 65536, LengthError{1089, 1088}},
      {1088, 1088, 65537, LengthError{65537, 65536}},
      {1089, 1090, 70000, LengthError{1089, 1088}},
  };
  for (const auto& c : cases) {
    const RatchetMessage m = sealed(c.initial, c.step, c.ct);
    auto w = ratchet_message_to_key_packet(m);
    if (c.error) {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(w);
    EXPECT_EQ(w->initial_message.has_value(), c.initial.has_value());
    EXPECT_EQ(w->header.kem_step.has_value(), c.step.has_value());
    EXPECT_EQ(ratchet_message_from_wire(*w), m);
  }
}

TEST(RatchetMessage, SyncEnvelopeBound) {
  auto ok = to_sync_envelope(sealed(std::nullopt, std::nullopt, kSyncCiphertextMax));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ciphertext.size(), kSyncCiphertextMax);
  auto over = to_sync_envelope(sealed(std::nullopt, std::nullopt, kSyncCiphertextMax + 1));
  EXPECT_EQ(over.error(), ProtoError::length({kSyncCiphertextMax + 1, kSyncCiphertextMax}));
  // The KEM checks come first.
  auto kem_first = to_sync_envelope(sealed(std::nullopt, 1089, 2000000));
  EXPECT_EQ(kem_first.error(), ProtoError::length({1089, 1088}));
}

TEST(RatchetMessage, HeaderBytes) {
  // A header with no KEM step: the key, two varints and the empty option.
  WireRatchetHeader h;
  h.ratchet_key.fill(0xAB);
  h.previous_chain_length = 300;
  h.message_number = 1;
  Bytes b = encode(h).value();
  // 300 is 0xAC 0x02 as a varint (44 plus the continuation bit, then 2 * 128). It fills bytes 32
  // and 33, so the message number is byte 34 and the empty option byte 35.
  ASSERT_EQ(b.size(), 32u + 2 + 1 + 1);
  EXPECT_EQ(b[32], 0xAC);
  EXPECT_EQ(b[33], 0x02);
  EXPECT_EQ(b[35], 0x00);
  // A six-byte message number overflows the u32 reader; a redundant five-byte one is read and
  // then refused by the canonical check.
  Bytes six(b.begin(), b.begin() + 34);
  for (std::uint8_t x : {0x81, 0x80, 0x80, 0x80, 0x80, 0x00}) six.push_back(x);
  // Stands for the empty option, so the varint is the one thing wrong with these bytes.
  six.push_back(0);
  EXPECT_EQ(decode_canonical<WireRatchetHeader>(six).error(),
            ProtoError::wire_error(WireErrorKind::BadVarint));
  // Keeps the key and the chain length, 34 bytes, so the new varint stands where the message
  // number goes. It decodes to 1, which needs one byte and not five.
  Bytes five(b.begin(), b.begin() + 34);
  for (std::uint8_t x : {0x81, 0x80, 0x80, 0x80, 0x00}) five.push_back(x);
  five.push_back(0);
  EXPECT_EQ(decode_canonical<WireRatchetHeader>(five).error(), ProtoError::not_canonical());
}

}  // namespace
}  // namespace vantrel::proto
