#include <gtest/gtest.h>

#include <vector>

#include "vantrel/crypto/sealing/attachment_lists_digest.hpp"

namespace vantrel::crypto {
namespace {

using proto::OutboxAttachment;

OutboxAttachment attachment(std::uint8_t id, std::size_t chunks) {
  std::vector<Digest32> d(chunks);
  for (std::size_t i = 0; i < chunks; ++i) d[i].fill(static_cast<std::uint8_t>(0x10 + i));
  OutboxAttachment a;
  a.attachment_id.fill(id);
  a.chunk_digests = *proto::BoundedList<Digest32, proto::kOutboxMaxChunks>::from(std::move(d));
  return a;
}

TEST(AttachmentListsDigest, IsTheHashOfTheListEncoding) {
  const std::uint8_t zero = 0x00;
  EXPECT_EQ(attachment_lists_digest({}), blake3_hash(ByteView(&zero, 1)));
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
  std::swap(renamed[0], renamed[2]);
  EXPECT_NE(attachment_lists_digest(renamed), attachment_lists_digest(atts));
}

}  // namespace
}  // namespace vantrel::crypto
