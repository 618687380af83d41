/*
 * Pins two BLAKE3 digests to byte strings that the tests lay out by hand or take from the encoder:
 * one over the chunk digest lists of attachments, one over an outbox envelope. The checks settle
 * what counts, namely the lists and their order, and what does not, namely attachment ids and the
 * version byte.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vantrel/crypto/sealing/attachment_lists_digest.hpp"

namespace vantrel::crypto {
namespace {

using proto::OutboxAttachment;

OutboxAttachment attachment(std::uint8_t id, std::size_t chunks) {
  std::vector<Digest32> d(chunks);
  // Chunk i is filled with 0x10 + i, so the 200 chunks used below run from 0x10 to 0xD7 without a
  // repeat.
  for (std::size_t i = 0; i < chunks; ++i) d[i].fill(static_cast<std::uint8_t>(0x10 + i));
  OutboxAttachment a;
  a.attachment_id.fill(id);
  a.chunk_digests = *proto::BoundedList<Digest32, proto::kOutboxMaxChunks>::from(std::move(d));
  return a;
}

TEST(AttachmentListsDigest, IsTheHashOfTheListEncoding) {
  const std::uint8_t zero = 0x00;
  EXPECT_EQ(attachment_lists_digest(std::span<const OutboxAttachment>{}),
            blake3_hash(ByteView(&zero, 1)));
  // One attachment, followed by the zero length of its list.
  const std::vector<std::uint8_t> one_empty{0x01, 0x00};
  std::vector<OutboxAttachment> atts{attachment(1, 0)};
  EXPECT_EQ(attachment_lists_digest(atts), blake3_hash(one_empty));

  atts = {attachment(1, 3), attachment(2, 0), attachment(3, 200)};
  proto::Bytes enc;
  proto::BufferSink s(enc);
  ASSERT_TRUE(proto::write_attachment_lists(s, atts));
  EXPECT_EQ(attachment_lists_digest(atts), blake3_hash(enc));
  // The ids do not count; the order does.
  auto renamed = atts;
  renamed[0].attachment_id.fill(9);
  EXPECT_EQ(attachment_lists_digest(renamed), attachment_lists_digest(atts));
  // Puts the list of 200 chunks first and the list of 3 last.
  std::swap(renamed[0], renamed[2]);
  EXPECT_NE(attachment_lists_digest(renamed), attachment_lists_digest(atts));

  // A message's attachment references give the same digest over the same chunk lists.
  std::vector<proto::AttachmentRef> refs(atts.size());
  for (std::size_t i = 0; i < atts.size(); ++i) {
    refs[i].name = *proto::BoundedString<proto::kAttachmentNameMaxLen>::copy("file");
    refs[i].size = 12345;
    refs[i].chunks = atts[i].chunk_digests;
  }
  EXPECT_EQ(attachment_lists_digest(refs), attachment_lists_digest(atts));
}

TEST(EnvelopeDigest, IsTheHashOfTheEnvelopeWithoutItsVersion) {
  proto::OutboxEnvelope e;
  e.message_id.fill(1);
  e.sender_device.fill(2);
  e.content_nonce.fill(3);
  e.sealed_content =
      *proto::BoundedBytes<proto::kOutboxMaxSealedContent>::from(proto::Bytes(300, 0xEE));
  proto::Bytes enc(16, 1);
  enc.insert(enc.end(), 16, 2);
  enc.insert(enc.end(), 24, 3);
  // 300 is 2 * 128 + 44: the low seven bits, 0x2C, with the continuation bit set give 0xAC, and
  // the remaining 2 follows.
  enc.push_back(0xAC);  // 300 as a varint
  enc.push_back(0x02);
  enc.insert(enc.end(), 300, 0xEE);
  EXPECT_EQ(envelope_digest(e), blake3_hash(enc));
  auto versioned = proto::encode_versioned(e);
  ASSERT_TRUE(versioned);
  EXPECT_EQ(proto::Bytes(versioned->begin() + 1, versioned->end()), enc);
}

}  // namespace
}  // namespace vantrel::crypto
