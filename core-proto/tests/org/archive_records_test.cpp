/*
 * Builds archive records with known field bytes and pins the text, signing bytes and associated
 * data made from them, then checks the base64url codec on its own. The node card helper feeds both
 * text tests: one reads its text back, the other derives refused texts from it. The signing and
 * associated data tests work by size and offset, so a new or moved field shifts their numbers.
 */
#include <gtest/gtest.h>

#include <string>

#include "vantrel/proto/delivery/delivery_frame.hpp"
#include "vantrel/proto/org/archive.hpp"
#include "vantrel/proto/text/base64.hpp"

namespace vantrel::proto {
namespace {

// Each array gets its own fill byte, so two fields exchanged on one side of a round trip make the
// cards unequal.
ArchiveNodeCard node_card() {
  ArchiveNodeCard c;
  c.org_id.fill(1);
  c.node.device_id.fill(2);
  c.node.kind = DeviceKind::Archive;
  c.x25519_key.bytes.fill(3);
  c.kem_key.bytes.fill(4);
  c.reach.relay_url = BoundedString<256>::copy("https://relay.example").value();
  c.stamp = 77;
  c.signature.bytes.fill(5);
  return c;
}

TEST(ArchiveRecords, NodeCardTextRoundTrip) {
  const ArchiveNodeCard c = node_card();
  auto text = encode_archive_node_text(c);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("vantrel-archive:"));
  EXPECT_EQ(read_archive_node_text(*text).value(), c);
  // Whitespace around the text is skipped before the prefix is matched.
  EXPECT_EQ(read_archive_node_text("  \n" + *text + "\t ").value(), c);
}

TEST(ArchiveRecords, NodeCardTextRefusals) {
  const std::string good = encode_archive_node_text(node_card()).value();
  // The prefix is 16 characters long, so 15 falls one short of it, and 16 + 16369 gives 16385, one
  // over 16384. The "+" replaces the character at index 20 and keeps the length.
  const std::string cases[] = {
      std::string(15, 'v'),                                   // too short
      std::string(kArchiveNodeTextPrefix),                    // prefix and nothing
      "vantrel-archive:" + std::string(16384 - 16 + 1, 'A'),  // too long
      "Vantrel-archive:" + good.substr(16),                   // prefix differs
      good + "=",                                             // padding
      good.substr(0, good.size() - 1),                        // record cut short
      good.substr(0, 20) + "+" + good.substr(21),             // outside the alphabet
  };
  for (const auto& t : cases) {
    EXPECT_EQ(read_archive_node_text(t).error(), ArchiveError::Invalid) << t.substr(0, 40);
  }
}

TEST(ArchiveRecords, SigningBytesBeginWithTheLabelAndLeaveOutTheSignature) {
  ArchiveAck a;
  a.seq = 5;
  Bytes b = archive_ack_signing_bytes(a).value();
  const Bytes body = encode(a).value();
  // The size must be settled first, because the comparison below walks to the end of b while
  // reading body alongside it.
  ASSERT_EQ(b.size(), kArchiveAckLabel.size() + body.size() - kHybridSignatureLen);
  EXPECT_TRUE(std::equal(kArchiveAckLabel.begin(), kArchiveAckLabel.end(), b.begin()));
  EXPECT_TRUE(std::equal(b.begin() + static_cast<std::ptrdiff_t>(kArchiveAckLabel.size()), b.end(),
                         body.begin()));
  // Changing a field changes only the bytes after the label.
  ArchiveAck a2 = a;
  a2.confirmed_at = 1;
  Bytes b2 = archive_ack_signing_bytes(a2).value();
  EXPECT_NE(b, b2);
  EXPECT_TRUE(std::equal(
      b.begin(), b.begin() + static_cast<std::ptrdiff_t>(kArchiveAckLabel.size()), b2.begin()));

  // The same body under two labels gives two different byte strings.
  Receipt r;
  DeleteRequest d;
  Bytes rb = receipt_signing_bytes(r).value();
  Bytes db = delete_request_signing_bytes(d).value();
  EXPECT_NE(rb, db);
  EXPECT_EQ(rb.size(), 18u + 16 + 16 + 1 + 1);
  EXPECT_EQ(db.size(), 25u + 16 + 16 + 1);
  r.kind = ReceiptKind::Read;
  Bytes read = receipt_signing_bytes(r).value();
  std::size_t differing = 0;
  // Counts unequal positions; the kind sits at 18 + 16 + 16 = 50, after the label and two 16-byte
  // fields.
  for (std::size_t i = 0; i < rb.size(); ++i) differing += rb[i] != read[i];
  EXPECT_EQ(differing, 1u);
  EXPECT_EQ(read[18 + 32], 0x01);
}

TEST(ArchiveRecords, CopyAssociatedDataOrder) {
  ArchiveCopy c;
  c.org_id.fill(1);
  c.node_key_digest.fill(2);
  c.device_id.fill(3);
  c.seq = 300;
  c.copy_id.fill(4);
  c.queued_at = 5;
  Bytes ad = archive_copy_associated_data(c);
  ASSERT_EQ(ad.size(), 32u + 32 + 16 + 2 + 16 + 1);
  // The number 300 is written as a varint: 300 = 2 * 128 + 44, giving 0xAC (44 with the
  // continuation bit) and 0x02, at offset 32 + 32 + 16 = 80.
  EXPECT_EQ(ad[80], 0xAC);
  EXPECT_EQ(ad[81], 0x02);
  EXPECT_EQ(ad.back(), 5);
}

TEST(Base64Url, StrictReader) {
  const Bytes data = {0xfb, 0xff, 0x00, 0x10};
  EXPECT_EQ(base64url_encode(data), "-_8AEA");
  EXPECT_EQ(base64url_decode("-_8AEA").value(), data);
  EXPECT_EQ(base64url_decode("").value(), Bytes{});
  // Four bytes are 32 bits but six characters carry 36, so the last four bits must be zero; B sets
  // one of them.
  EXPECT_FALSE(base64url_decode("-_8AEB"));    // non-zero trailing bits
  EXPECT_FALSE(base64url_decode("-_8AEA=="));  // padding
  EXPECT_FALSE(base64url_decode("+/8AEA"));    // standard alphabet
  EXPECT_FALSE(base64url_decode("A"));         // a lone sextet
  for (std::size_t n = 0; n < 40; ++n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 37 + 11);
    EXPECT_EQ(base64url_decode(base64url_encode(b)).value(), b) << n;
  }
}

}  // namespace
}  // namespace vantrel::proto
