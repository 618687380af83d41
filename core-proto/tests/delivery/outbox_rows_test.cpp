/*
 * Fixes the stored form of the outbox rows and the limits on them. Rows are built from bounded
 * containers or by the make_ functions, written with encode_versioned and read back with
 * decode_versioned, and several are compared with bytes spelled out by hand. Because the bounded
 * types refuse oversized content, rows over a limit are made by writing plain vectors or a looser
 * struct through encode_value, or by patching encoded bytes. Such rows have to bring their own
 * leading version byte 00.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vantrel/proto/delivery/outbox.hpp"
#include "vantrel/testing/hex.hpp"
#include "vantrel/testing/wire_bytes.hpp"

namespace vantrel::proto {
namespace {

using testing::wire;

using testing::from_hex;

Id16 id16(std::uint8_t b) {
  Id16 id;
  id.fill(b);
  return id;
}

// Digest i is filled with the low byte of i, so the first is all zeros and the pattern repeats
// after 256 chunks. chunks has to stay within kOutboxMaxChunks, because the bounded list is
// dereferenced without a check.
OutboxAttachment attachment(std::uint8_t tag, std::size_t chunks) {
  std::vector<Digest32> digests(chunks);
  for (std::size_t i = 0; i < chunks; ++i) digests[i].fill(static_cast<std::uint8_t>(i));
  return {id16(tag), *BoundedList<Digest32, kOutboxMaxChunks>::from(std::move(digests))};
}

TEST(OutboxRows, AttachmentsAtTheirBounds) {
  std::vector<OutboxAttachment> list;
  for (int i = 0; i < 100; ++i) list.push_back(attachment(static_cast<std::uint8_t>(i), 2048));
  OutboxAttachments row{*BoundedList<OutboxAttachment, 100>::from(list)};
  auto bytes = encode_versioned(row);
  ASSERT_TRUE(bytes);
  // One version byte, one count byte for 100, then for each attachment 16 bytes of id, a two-byte
  // varint for 2048 and 65,536 bytes of digests: 6,555,402 bytes in total.
  EXPECT_EQ(bytes->size(), 1 + 1 + 100 * (16 + 2 + 2048 * 32));
  auto back = decode_versioned<OutboxAttachments>(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, row);

  // A 101st attachment cannot be built, and a row announcing one is refused.
  list.push_back(attachment(0xEE, 1));
  EXPECT_FALSE((BoundedList<OutboxAttachment, 100>::from(list)));
  // encode_value writes a plain vector as a count and its items, like the bounded list but with no
  // limit and no version byte; the 00 here supplies the version.
  Bytes over{0x00};
  {
    BufferSink s(over);
    ASSERT_TRUE(encode_value(s, list));
  }
  EXPECT_EQ(decode_versioned<OutboxAttachments>(over).error(), wire(WireErrorKind::Custom));

  // A 2,049th chunk id in one attachment.
  std::vector<Digest32> ids(2049);
  // 00 is the version and 01 the number of attachments. The 16 bytes added next are the attachment
  // id, and the oversized list of chunk ids follows.
  Bytes chunky{0x00, 0x01};
  chunky.insert(chunky.end(), 16, 0xAB);
  {
    BufferSink s(chunky);
    ASSERT_TRUE(encode_value(s, ids));
  }
  EXPECT_EQ(decode_versioned<OutboxAttachments>(chunky).error(), wire(WireErrorKind::Custom));
  // The same count with fewer bytes left than it announces reads up to the end of the input.
  chunky.resize(2 + 16 + 2 + 60 * 32);
  EXPECT_EQ(decode_versioned<OutboxAttachments>(chunky).error(),
            wire(WireErrorKind::UnexpectedEnd));
}

TEST(OutboxRows, EnvelopeAtThirtyTwoMebibytes) {
  OutboxEnvelope env;
  env.message_id = id16(1);
  env.sender_device = id16(2);
  env.content_nonce.fill(3);
  env.sealed_content =
      *BoundedBytes<kOutboxMaxSealedContent>::from(Bytes(kOutboxMaxSealedContent, 0x5A));
  auto bytes = encode_versioned(env);
  ASSERT_TRUE(bytes);
  // 32 MiB is 2^25, a 26-bit number, so its length varint takes four bytes.
  ASSERT_EQ(bytes->size(), 1 + 16 + 16 + 24 + 4 + kOutboxMaxSealedContent);
  auto back = decode_versioned<OutboxEnvelope>(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, env);

  // One byte more: the length varint is rewritten and one byte appended.
  EXPECT_FALSE(BoundedBytes<kOutboxMaxSealedContent>::from(Bytes(kOutboxMaxSealedContent + 1)));
  // Reuses the 1 + 16 + 16 + 24 bytes that come before the length. The length one past the bound
  // still takes four bytes, which the resize to 57 + 4 + 10 counts on to leave ten bytes of
  // content.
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
  // 00 is the version and 02 the number of ids. The flag is the last byte of the row, which is why
  // want.back() can be turned into a bad boolean at the end.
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
  // Adds the flag that ends the row, so that the list of 17 ids is the one thing wrong with it.
  over.push_back(0);
  EXPECT_EQ(decode_versioned<OutboxReach>(over).error(), wire(WireErrorKind::Custom));
  want.back() = 2;
  EXPECT_EQ(decode_versioned<OutboxReach>(want).error(), wire(WireErrorKind::BadBool));
}

TEST(OutboxRows, AttachmentListsEncoding) {
  auto lists = [](std::vector<OutboxAttachment> atts) {
    Bytes out;
    BufferSink s(out);
    // There is no version byte in this form: the number of attachments comes first, then the chunk
    // count and digests of each. 0201 thus means two attachments, the first with one chunk, whose
    // digest is 32 zero bytes.
    EXPECT_TRUE(write_attachment_lists(s, atts));
    return out;
  };
  EXPECT_EQ(lists({}), from_hex("00"));
  EXPECT_EQ(lists({attachment(1, 0)}), from_hex("0100"));
  Bytes two = lists({attachment(1, 1), attachment(2, 0)});
  Bytes want = from_hex("0201");
  want.insert(want.end(), 32, 0);
  want.push_back(0);
  EXPECT_EQ(two, want);  // the attachment ids are not part of it
}

// The longest address that fits the bound: 32 characters, a dot and three groups of four joined by
// dashes.
const std::string kAddress47 = "abcdefghijklmnopqrstuvwxyzabcdef.abcd-efgh-jkmn";

TEST(OutboxRows, RecipientVectors) {
  ASSERT_EQ(kAddress47.size(), 47u);
  auto r = make_outbox_recipient(0, kAddress47, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(recipient_status_name(r->status), "waiting");
  // 2F is the length 47, so the address fills offsets 3 to 49. The four zero bytes after it are
  // the kind at 50, the status at 51, the empty device list and the absent delivered_to.
  Bytes want = from_hex("00002F");
  want.insert(want.end(), kAddress47.begin(), kAddress47.end());
  for (auto b : from_hex("00000000")) want.push_back(b);
  EXPECT_EQ(*encode_versioned(*r), want);
  EXPECT_EQ(decode_versioned<OutboxRecipient>(want), *r);

  // Delivering at 42 per cent: 01 2A in place of the status byte 00.
  r->status = RecipientDelivering{42};
  Bytes delivering = want;
  delivering[3 + 47 + 1] = 0x01;
  // Status 1 carries a value byte, so the row grows by one and the device count moves from offset
  // 52 to 53.
  delivering.insert(delivering.begin() + 3 + 47 + 2, 0x2A);
  EXPECT_EQ(*encode_versioned(*r), delivering);
  EXPECT_EQ(recipient_status_name(r->status), "delivering");

  // A stored status index 6 and a kind 3 are refused; kind 2 (a blind copy carrying the list)
  // reads, and kinds 0 and 1 keep the bytes of the former flag.
  Bytes bad_status = want;
  bad_status[3 + 47 + 1] = 0x06;
  EXPECT_EQ(decode_versioned<OutboxRecipient>(bad_status).error(), wire(WireErrorKind::Custom));
  Bytes bad_kind = want;
  bad_kind[3 + 47] = 0x03;
  EXPECT_EQ(decode_versioned<OutboxRecipient>(bad_kind).error(), wire(WireErrorKind::Custom));
  for (const auto kind : {RecipientKind::Blind, RecipientKind::BlindWithList}) {
    Bytes with_kind = want;
    with_kind[3 + 47] = static_cast<std::uint8_t>(kind);
    auto read = decode_versioned<OutboxRecipient>(with_kind);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->kind, kind);
  }
  // An address of 48 bytes cannot be queued and is refused when read.
  EXPECT_EQ(make_outbox_recipient(0, kAddress47 + "x", {}).error(), OutboxRefusal{"address"});
  // Only the canonical text is queued: upper case or missing dashes are refused.
  EXPECT_EQ(make_outbox_recipient(0, "Alice.0000-0000-0000", {}).error(), OutboxRefusal{"address"});
  EXPECT_EQ(make_outbox_recipient(0, "alice.000000000000", {}).error(), OutboxRefusal{"address"});
  Bytes long_addr = from_hex("000030");
  long_addr.insert(long_addr.end(), 48, 'a');
  for (auto b : from_hex("00000000")) long_addr.push_back(b);
  EXPECT_EQ(decode_versioned<OutboxRecipient>(long_addr).error(), wire(WireErrorKind::Custom));
}

// A device copy with a larger ciphertext bound, to write what a reader must refuse.
struct LooseCopy {
  Id16 device_id{};
  std::optional<RatchetEnvelope<65537>> sealed_copy;
  std::uint64_t value = 0;
  // The layout has to match that of DeviceCopy: id, optional packet, number. Otherwise the row
  // would be refused for some other reason than the length of its ciphertext.
  VANTREL_FIELDS(device_id, sealed_copy, value)
};

TEST(OutboxRows, RecipientDevicesAndSealedCopies) {
  DeviceCopy plain{id16(7), std::nullopt, 99};
  DeviceCopy sealed{id16(8), KeyPacket{}, 1};
  sealed.packet->header.message_number = 3;
  // Fills the ciphertext to its limit, one byte less than the length refused at the end of this
  // test.
  sealed.packet->ciphertext = *BoundedBytes<65536>::from(Bytes(65536, 0xC7));
  sealed.packet->initial_message.emplace();
  sealed.packet->initial_message->kem_ciphertext = *WireCiphertext::from(Bytes(1088, 1));
  auto r = make_outbox_recipient(5, "alice.0000-0000-0000", {plain, sealed});
  ASSERT_TRUE(r);
  r->status = RecipientRead{1700000000};
  r->delivered_to = id16(0xAA);
  auto bytes = encode_versioned(*r);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(decode_versioned<OutboxRecipient>(*bytes), *r);
  // Together with RecipientRead above, this loop takes six statuses through a round trip.
  // Delivering with 255 reads back too, so the row does not hold that value to 100.
  for (RecipientStatus st :
       {RecipientStatus{RecipientWaiting{}}, RecipientStatus{RecipientDelivering{255}},
        RecipientStatus{RecipientDelivered{UINT64_MAX}}, RecipientStatus{RecipientExpired{}},
        RecipientStatus{RecipientCancelled{}}}) {
    r->status = st;
    EXPECT_EQ(decode_versioned<OutboxRecipient>(*encode_versioned(*r)), *r);
  }

  // 17 devices cannot be queued, and a row with 17 is refused.
  std::vector<DeviceCopy> seventeen(17, plain);
  EXPECT_EQ(make_outbox_recipient(0, "alice.0000-0000-0000", seventeen).error(),
            OutboxRefusal{"devices"});
  Bytes over = from_hex("0000016100");
  over.push_back(0x00);  // status waiting
  {
    BufferSink s(over);
    ASSERT_TRUE(encode_value(s, seventeen));
  }
  over.push_back(0x00);
  EXPECT_EQ(decode_versioned<OutboxRecipient>(over).error(), wire(WireErrorKind::Custom));

  // A device copy whose ciphertext is 65,537 bytes is written, and refused when read.
  LooseCopy loose;
  loose.sealed_copy.emplace();
  loose.sealed_copy->ciphertext = *BoundedBytes<65537>::from(Bytes(65537, 1));
  // Begins like the row above, up to kind 0 and status 00; the last 01 is a device count for the
  // single loose copy. The 00 pushed after the copy is the absent delivered_to.
  Bytes one = from_hex(
      "0000016100"
      "00"
      "01");
  {
    BufferSink s(one);
    ASSERT_TRUE(encode_value(s, loose));
  }
  one.push_back(0x00);
  EXPECT_EQ(decode_versioned<OutboxRecipient>(one).error(), wire(WireErrorKind::Custom));
}

MailParty party(int i) {
  MailParty p;
  p.user_id = *BoundedString<47>::copy("user" + std::to_string(i) + ".0000-0000-0000");
  p.display_name = *BoundedString<64>::copy("User " + std::to_string(i));
  // Odd parties alone get an org_address, so a longer list mixes entries with and without one.
  if (i % 2) p.org_address = *BoundedString<254>::copy("u@example.org");
  return p;
}

// With these numbers the expiry is 1000 + 30 = 1030 and the chunk total 5 + 6 = 11.
// recipient_count stays 3 whatever bcc is, so the two limits can be tested apart from each other.
OutboxMessageParts message_parts(std::size_t bcc) {
  OutboxMessageParts p;
  p.message_id = id16(1);
  p.item_id = id16(2);
  p.envelope_blob = id16(3);
  p.content_key.fill(0x4B);
  for (std::size_t i = 0; i < bcc; ++i) p.bcc.push_back(party(static_cast<int>(i)));
  p.queued_at = 1000;
  p.delay = 30;
  p.recipient_count = 3;
  p.limit_a = 5;
  p.limit_b = 6;
  return p;
}

TEST(OutboxRows, MessageRow) {
  OutboxMessageParts parts = message_parts(0);
  auto m = make_outbox_message(std::move(parts));
  ASSERT_TRUE(m);
  // parts is read after the move on purpose: the call has to leave zeros in the caller's key as
  // well as put the key in the row.
  EXPECT_EQ(parts.content_key, (std::array<std::uint8_t, 32>{}));  // the copy was wiped
  EXPECT_EQ(m->expires_at, 1030u);
  EXPECT_EQ(m->total_chunks, 11u);
  Bytes want{0x00};
  want.insert(want.end(), 16, 1);
  want.insert(want.end(), 16, 2);
  want.push_back(1);
  want.insert(want.end(), 16, 3);
  want.push_back(1);
  want.insert(want.end(), 32, 0x4B);
  // 00 is the empty bcc list, E8 07 is 1000 (104 + 7*128), 86 08 is 1030 (6 + 8*128), then come 3
  // recipients and 11 chunks.
  for (auto b : from_hex("00"
                         "E807"
                         "8608"
                         "03"
                         "0B"))
    want.push_back(b);  // bcc is one byte 0
  EXPECT_EQ(*encode_versioned(*m), want);
  EXPECT_EQ(decode_versioned<OutboxMessage>(want), *m);

  // Saturating sums.
  OutboxMessageParts big = message_parts(0);
  // UINT64_MAX - 1 plus 2 would wrap around to 0 and make the message expire at once, so the sum
  // has to stop at UINT64_MAX.
  big.queued_at = UINT64_MAX - 1;
  big.delay = 2;
  big.limit_a = UINT64_MAX;
  big.limit_b = UINT64_MAX;
  auto sat = make_outbox_message(std::move(big));
  ASSERT_TRUE(sat);
  EXPECT_EQ(sat->expires_at, UINT64_MAX);
  EXPECT_EQ(sat->total_chunks, UINT64_MAX);
}

TEST(OutboxRows, MessageBounds) {
  auto hundred = make_outbox_message(message_parts(100));
  ASSERT_TRUE(hundred);
  EXPECT_EQ(decode_versioned<OutboxMessage>(*encode_versioned(*hundred)), *hundred);
  EXPECT_EQ(make_outbox_message(message_parts(101)).error(), OutboxRefusal{"bcc"});

  // The two largest counts are 2^32 and 2^32 + 1. Cut down to 32 bits they would become 0 and 1,
  // and the second would pass, so the range has to be checked on the full 64-bit value.
  struct {
    std::uint64_t count;
    bool ok;
  } counts[] = {{0, false},
                {1, true},
                {100, true},
                {101, false},
                {4294967296ull, false},
                {4294967297ull, false}};
  for (const auto& c : counts) {
    OutboxMessageParts p = message_parts(0);
    p.recipient_count = c.count;
    auto m = make_outbox_message(std::move(p));
    EXPECT_EQ(m.has_value(), c.ok) << c.count;
    if (!c.ok) {
      EXPECT_EQ(m.error(), OutboxRefusal{"recipients"}) << c.count;
    }
  }

  // A stored row with 101 bcc entries is refused when read.
  Bytes row = *encode_versioned(*hundred);
  // Version, two ids, then the blob id and the key with one byte in front of each: offset 83. Both
  // 100 and 101 fit in one varint byte, so the count can be changed in place.
  const std::size_t bcc_at = 1 + 16 + 16 + 17 + 33;
  ASSERT_EQ(row[bcc_at], 100);
  row[bcc_at] = 101;
  Bytes extra;
  {
    BufferSink s(extra);
    ASSERT_TRUE(encode_value(s, party(1)));
  }
  // 1000 and 1030 take two bytes each, 3 and 11 one each. The extra party goes in front of these
  // six bytes, right behind the hundredth entry, so the list really holds the 101 parties it
  // announces.
  std::size_t tail = row.size() - (2 + 2 + 1 + 1);  // the four numbers after the list
  row.insert(row.begin() + static_cast<std::ptrdiff_t>(tail), extra.begin(), extra.end());
  EXPECT_EQ(decode_versioned<OutboxMessage>(row).error(), wire(WireErrorKind::Custom));
}

}  // namespace
}  // namespace vantrel::proto
