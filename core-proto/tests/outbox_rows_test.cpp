/*
 * Checks that outbox rows can be written and read at their largest sizes and that one element or
 * byte more is refused. Bounded containers cannot hold the oversized content, so those rows are
 * assembled from plain vectors or raw bytes behind a format version of 0. Two refusals are kept
 * apart: Custom when a bound is broken and the content is there, UnexpectedEnd when the input
 * stops before the announced content does.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vantrel/proto/outbox.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::proto {
namespace {

using testing::from_hex;

Id16 id16(std::uint8_t b) {
  Id16 id;
  id.fill(b);
  return id;
}

// The chunk count must stay within kOutboxMaxChunks, because the bounded list is dereferenced
// without a check. Digest i is filled with the low byte of i, so digests repeat after 256 chunks.
OutboxAttachment attachment(std::uint8_t tag, std::size_t chunks) {
  std::vector<Digest32> digests(chunks);
  for (std::size_t i = 0; i < chunks; ++i) digests[i].fill(static_cast<std::uint8_t>(i));
  return {id16(tag), *BoundedList<Digest32, kOutboxMaxChunks>::from(std::move(digests))};
}

ProtoError wire(WireErrorKind k) { return ProtoError::wire_error(k); }

TEST(OutboxRows, AttachmentsAtTheirBounds) {
  std::vector<OutboxAttachment> list;
  for (int i = 0; i < 100; ++i) list.push_back(attachment(static_cast<std::uint8_t>(i), 2048));
  OutboxAttachments row{*BoundedList<OutboxAttachment, 100>::from(list)};
  auto bytes = encode_versioned(row);
  ASSERT_TRUE(bytes);
  // One byte each for the format version and the count 100; then each attachment has a 16-byte id,
  // the count 2,048 in two bytes and its digests. That is 2 + 100 * 65,554 = 6,555,402 bytes.
  EXPECT_EQ(bytes->size(), 1 + 1 + 100 * (16 + 2 + 2048 * 32));
  auto back = decode_versioned<OutboxAttachments>(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, row);

  // A 101st attachment cannot be built, and a row announcing one is refused.
  list.push_back(attachment(0xEE, 1));
  EXPECT_FALSE((BoundedList<OutboxAttachment, 100>::from(list)));
  Bytes over{0x00};
  {
    // A plain vector is written in the same layout as a bounded list but without its limit, which
    // is how 101 entries get into the row.
    BufferSink s(over);
    ASSERT_TRUE(encode_value(s, list));
  }
  EXPECT_EQ(decode_versioned<OutboxAttachments>(over).error(), wire(WireErrorKind::Custom));

  // A 2,049th chunk id in one attachment.
  std::vector<Digest32> ids(2049);
  // Format version 0 and a count of one attachment; its 16 id bytes and the oversized chunk list
  // follow.
  Bytes chunky{0x00, 0x01};
  chunky.insert(chunky.end(), 16, 0xAB);
  {
    BufferSink s(chunky);
    ASSERT_TRUE(encode_value(s, ids));
  }
  EXPECT_EQ(decode_versioned<OutboxAttachments>(chunky).error(), wire(WireErrorKind::Custom));
  // The same count with fewer bytes left than it announces reads up to the end of the input.
  chunky.resize(2 + 16 + 2 + 60 * 32);
  // Only 60 of the 2,049 announced ids remain. The count is still over the bound, but the early
  // end is what gets reported.
  EXPECT_EQ(decode_versioned<OutboxAttachments>(chunky).error(),
            wire(WireErrorKind::UnexpectedEnd));
}

TEST(OutboxRows, EnvelopeAtThirtyTwoMebibytes) {
  OutboxEnvelope env;
  env.message_id = id16(1);
  env.sender_device = id16(2);
  env.content_nonce.fill(3);
  env.sealed_content = *BoundedBytes<kOutboxMaxSealedContent>::from(Bytes(kOutboxMaxSealedContent, 0x5A));
  auto bytes = encode_versioned(env);
  ASSERT_TRUE(bytes);
  // The four bytes are the length prefix: 32 MiB is 2^25, which needs 26 bits and so four groups
  // of seven.
  ASSERT_EQ(bytes->size(), 1 + 16 + 16 + 24 + 4 + kOutboxMaxSealedContent);
  auto back = decode_versioned<OutboxEnvelope>(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, env);

  // One byte more: the length varint is rewritten and one byte appended.
  EXPECT_FALSE(BoundedBytes<kOutboxMaxSealedContent>::from(Bytes(kOutboxMaxSealedContent + 1)));
  // The first 57 bytes are the format version, two 16-byte ids and the 24-byte nonce, everything
  // ahead of the length.
  Bytes over(bytes->begin(), bytes->begin() + 57);
  encode_varint_u64(over, kOutboxMaxSealedContent + 1);
  over.insert(over.end(), kOutboxMaxSealedContent + 1, 0x5A);
  EXPECT_EQ(decode_versioned<OutboxEnvelope>(over).error(), wire(WireErrorKind::Custom));
  // Announced but missing bytes are an early end, not a bound failure.
  over.resize(57 + 4 + 10);
  EXPECT_EQ(decode_versioned<OutboxEnvelope>(over).error(), wire(WireErrorKind::UnexpectedEnd));
}

TEST(OutboxRows, ReachRow) {
  OutboxReach reach{*BoundedList<Id16, 16>::from({id16(1), id16(2)}), true};
  Bytes want = from_hex("0002");
  want.insert(want.end(), 16, 1);
  want.insert(want.end(), 16, 2);
  want.push_back(1);
  EXPECT_EQ(*encode_versioned(reach), want);
  EXPECT_EQ(decode_versioned<OutboxReach>(want), reach);

  std::vector<Id16> seventeen(17, id16(9));
  Bytes over{0x00};
  {
    BufferSink s(over);
    ASSERT_TRUE(encode_value(s, seventeen));
  }
  // The flag completes the row, so the seventeenth id is the only thing wrong with it.
  over.push_back(0);
  EXPECT_EQ(decode_versioned<OutboxReach>(over).error(), wire(WireErrorKind::Custom));
  // The flag is the last byte, and only 0 and 1 are valid for a bool.
  want.back() = 2;
  EXPECT_EQ(decode_versioned<OutboxReach>(want).error(), wire(WireErrorKind::BadBool));
}

TEST(OutboxRows, AttachmentListsEncoding) {
  auto lists = [](std::vector<OutboxAttachment> atts) {
    Bytes out;
    BufferSink s(out);
    EXPECT_TRUE(write_attachment_lists(s, atts));
    return out;
  };
  EXPECT_EQ(lists({}), from_hex("00"));
  EXPECT_EQ(lists({attachment(1, 0)}), from_hex("0100"));
  Bytes two = lists({attachment(1, 1), attachment(2, 0)});
  // Two attachments: the first has one chunk, whose digest is all zeros because its index is 0,
  // and the second has a chunk count of 0. No format version is written.
  Bytes want = from_hex("0201");
  want.insert(want.end(), 32, 0);
  want.push_back(0);
  EXPECT_EQ(two, want);  // the attachment ids are not part of it
}

}  // namespace
}  // namespace vantrel::proto
