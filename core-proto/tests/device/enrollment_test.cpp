/*
 * Pins the byte layout of enrollment messages and of the enrollment payload, and checks that the
 * decoders refuse fields one past their limits. The bounded types cannot supply over-long input,
 * so the tests splice raw bytes, putting an oversized field where a valid one stood. The rest of
 * each splice has to stay well formed, or the decoder could refuse it for another reason than the
 * limit.
 */
#include <gtest/gtest.h>

#include <string>

#include "vantrel/proto/device/enrollment.hpp"
#include "vantrel/testing/hex.hpp"
#include "vantrel/testing/wire_bytes.hpp"

namespace vantrel::proto {
namespace {

using testing::cat;
using testing::wire;
using testing::with_len;

using testing::from_hex;
using testing::to_hex;

// Byte 0 is the version and byte 1 selects the message: 00 begin, 02 sealed, 03 confirm, 04 abort.
// 05 selects nothing and gives Custom.
TEST(EnrollMessage, ShortVectors) {
  EXPECT_EQ(to_hex(encode_enroll_message({EnrollBegin{}}).value()), "0000");
  EXPECT_EQ(to_hex(encode_enroll_message({EnrollAbort{}}).value()), "0004");
  EnrollConfirm declined;
  declined.mac.fill(0xAB);
  Bytes b = encode_enroll_message({declined}).value();
  EXPECT_EQ(b, cat({from_hex("000300"), declined.mac, from_hex("00")}));
  EXPECT_EQ(std::get<EnrollConfirm>(decode_enroll_message(b).value().message), declined);
  // Byte 2 is the bool and the last byte the option tag, and a 2 is refused in either. The bool is
  // put back first, since the decoder would otherwise stop there and not reach the tag.
  b[2] = 0x02;
  EXPECT_EQ(decode_enroll_message(b).error(), wire(WireErrorKind::BadBool));
  b[2] = 0x00;
  b.back() = 0x02;
  EXPECT_EQ(decode_enroll_message(b).error(), wire(WireErrorKind::BadOption));

  EXPECT_EQ(decode_enroll_message(from_hex("0005")).error(), wire(WireErrorKind::Custom));
  EXPECT_EQ(decode_enroll_message(from_hex("000000")).error(), ProtoError::trailing_bytes());
  EXPECT_EQ(decode_enroll_message(from_hex("0100")).error(), ProtoError::unsupported_version(1));
}

TEST(EnrollMessage, SealedCiphertextBound) {
  auto sealed = [](std::size_t len) {
    // The fields of 32, 1088 and 24 bytes have fixed sizes and carry no length. Only the
    // ciphertext has a length prefix, so len alone decides the outcome.
    return cat({from_hex("0002"), Bytes(32, 1), Bytes(1088, 2), Bytes(24, 3), with_len(len, 4)});
  };
  auto ok = decode_enroll_message(sealed(kEnrollCiphertextMaxLen));
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::get<EnrollSealed>(ok->message).ciphertext.size(), kEnrollCiphertextMaxLen);
  EXPECT_EQ(encode_enroll_message(*ok).value(), sealed(kEnrollCiphertextMaxLen));
  EXPECT_EQ(decode_enroll_message(sealed(kEnrollCiphertextMaxLen + 1)).error(),
            wire(WireErrorKind::Custom));
}

EnrollPayload payload() {
  EnrollPayload p;
  p.handle = BoundedString<32>::copy("alice").value();
  p.account_text = BoundedString<512>::copy("{}").value();
  p.identity_seeds = EnrollSeeds::copy(Bytes(64, 9)).value();
  p.device_list.version = 2;
  p.reach.relay_url = BoundedString<256>::copy("https://relay.example").value();
  p.account_blob = BoundedBytes<8192>::copy(Bytes(10, 1)).value();
  return p;
}

TEST(EnrollPayload, RoundTripAndBounds) {
  const EnrollPayload p = payload();
  Bytes b = encode_versioned(p).value();
  EXPECT_EQ(decode_versioned<EnrollPayload>(b).value(), p);

  // Each field over its bound: rebuild the front of the record with the over-long field.
  const Bytes tail = [&] {
    EnrollPayload rest = p;
    Bytes all = encode_versioned(rest).value();
    // The front is 75 bytes: 1 for the version, 1+5 for "alice", 1+2 for "{}" and 1+64 for the
    // seeds. A change to these values in payload() must change this sum too, or tail starts in the
    // middle of a field.
    const std::size_t front = 1 + 1 + 5 + 1 + 2 + 1 + 64;  // version, handle, text, seeds
    return Bytes(all.begin() + static_cast<std::ptrdiff_t>(front), all.end());
  }();
  auto record = [&](std::size_t handle, std::size_t text, std::size_t seeds) {
    return cat(
        {from_hex("00"), with_len(handle, 'a'), with_len(text, 't'), with_len(seeds, 9), tail});
  };
  EXPECT_TRUE(decode_versioned<EnrollPayload>(record(32, 512, 64)));
  EXPECT_TRUE(decode_versioned<EnrollPayload>(record(5, 2, 63)));  // refused later by the checks
  EXPECT_EQ(decode_versioned<EnrollPayload>(record(33, 2, 64)).error(),
            wire(WireErrorKind::Custom));
  EXPECT_EQ(decode_versioned<EnrollPayload>(record(5, 513, 64)).error(),
            wire(WireErrorKind::Custom));
  EXPECT_EQ(decode_versioned<EnrollPayload>(record(5, 2, 65)).error(), wire(WireErrorKind::Custom));

  // The payload's reach: 17 socket addresses, or a relay text of 257 bytes.
  Bytes v4 = from_hex("000a000001e01f");
  PeerEndpoint e16;
  std::vector<SocketAddress> addrs(16, SocketAddress::v4({10, 0, 0, 1}, 4064));
  e16.direct_addresses = BoundedList<SocketAddress, 16>::from(addrs).value();
  EnrollPayload q = p;
  q.reach = e16;
  q.account_blob.reset();
  Bytes qb = encode_versioned(q).value();
  EXPECT_TRUE(decode_versioned<EnrollPayload>(qb));
  const Bytes reach16 = encode(e16).value();
  // With the blob reset, the record ends in its one-byte option tag. Stepping back over that byte
  // and the encoded reach finds where reach begins.
  const std::size_t reach_at = qb.size() - 1 - reach16.size();
  Bytes q17(qb.begin(), qb.begin() + static_cast<std::ptrdiff_t>(reach_at));
  q17.push_back(17);
  for (int i = 0; i < 17; ++i) q17.insert(q17.end(), v4.begin(), v4.end());
  q17.insert(q17.end(), {0x00, 0x00, 0x00});  // no relay, no IP, no blob
  EXPECT_EQ(decode_versioned<EnrollPayload>(q17).error(), wire(WireErrorKind::Custom));
  // Zero direct addresses, a relay marked present, then 257 bytes of text. The closing zeros are
  // the absent IP and the absent blob.
  Bytes relay(qb.begin(), qb.begin() + static_cast<std::ptrdiff_t>(reach_at));
  relay.push_back(0x00);
  relay.push_back(0x01);
  Bytes r257 = with_len(257, 'r');
  relay.insert(relay.end(), r257.begin(), r257.end());
  relay.insert(relay.end(), {0x00, 0x00});
  EXPECT_EQ(decode_versioned<EnrollPayload>(relay).error(), wire(WireErrorKind::Custom));
}

}  // namespace
}  // namespace vantrel::proto
