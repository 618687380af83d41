/*
 * Pins the bytes of small attachment, forward, key and support records: a value is encoded, its
 * bytes are compared or changed at one known offset, and the changed copy is read to see which
 * error comes out. The attachment and optional tests read through a Reader and get a bare
 * WireErrorKind, while the others go through decode_canonical, which reports the kind inside a
 * ProtoError. The offsets are fixed numbers, so a change in field order or width moves them.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/identity/request_keys.hpp"
#include "vantrel/proto/mail/draft_attachment.hpp"
#include "vantrel/proto/mail/forward_ref.hpp"
#include "vantrel/proto/support/support_note.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::proto {
namespace {

using testing::from_hex;

TEST(DraftAttachments, EntriesAndTheirErrors) {
  DraftAttachment a{7, "photo.jpg", "image/jpeg", true, 123456, {Id16{1}, Id16{2}}};
  Bytes b = *encode(a);
  Reader r(b);
  auto list = read_draft_attachments(r, 1);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->at(0), a);

  Bytes bad_inline = b;
  // Skips the id (1 byte), the name's length and 9 bytes, and the type's length and 10 bytes:
  // index 22 is the flag, where only 0 and 1 are valid.
  bad_inline[1 + 1 + 9 + 1 + 10] = 2;
  Reader r2(bad_inline);
  EXPECT_EQ(read_draft_attachments(r2, 1).error(), WireErrorKind::BadBool);

  SyncedDraftAttachment s{3, "n", "m", false, {1, 2, 3}};
  Bytes sb = *encode(s);
  EXPECT_EQ(sb, from_hex("03016e016d0003010203"));
  sb[5] = 2;
  Reader r3(sb);
  EXPECT_EQ(read_synced_draft_attachments(r3, 1).error(), WireErrorKind::BadBool);
  // A fifth id byte above 15.
  Bytes big_id = from_hex("FFFFFFFF10");
  // Four bytes carry 28 bits, so a 32-bit id has room for 4 more; 0x10 needs a fifth.
  Reader r4(big_id);
  EXPECT_EQ(read_synced_draft_attachments(r4, 1).error(), WireErrorKind::BadVarint);
}

TEST(RecordPieces, OptionalU64) {
  struct Case {
    const char* hex;
    bool ok;
    WireErrorKind err;
  } cases[] = {
      {"00", true, {}},
      {"0100", true, {}},
      {"01ffffffffffffffffff01", true, {}},
      {"02", false, WireErrorKind::BadOption},
      {"01", false, WireErrorKind::UnexpectedEnd},
      {"", false, WireErrorKind::UnexpectedEnd},
      {"01ffffffffffffffffff02", false, WireErrorKind::BadVarint},
  };
  // After the tag 01, nine ff bytes and a last 01 give the largest 64-bit value; a last 02 would
  // set bit 64.
  for (const auto& c : cases) {
    Bytes in = from_hex(c.hex);
    Reader r(in);
    std::optional<std::uint64_t> v;
    auto res = decode_value(r, v);
    EXPECT_EQ(res.has_value(), c.ok) << c.hex;
    if (!c.ok) {
      EXPECT_EQ(res.error(), c.err) << c.hex;
    }
  }
  EXPECT_EQ(*encode(std::optional<std::uint64_t>(0)), from_hex("0100"));
  EXPECT_EQ(*encode(std::optional<std::uint64_t>()), from_hex("00"));
}

TEST(RecordPieces, ForwardRefLayout) {
  ForwardRef f{"a", "b", "c", 300, Id16{}};
  f.ref_id.fill(0x11);
  // 300 is AC 02: the low seven bits 0x2C with the continue bit, then 2. The 16 id bytes follow
  // without a length.
  Bytes want = from_hex("01610162010163AC02");
  want.insert(want.end(), 16, 0x11);
  EXPECT_EQ(*encode(f), want);
  f.opt_text.reset();
  Bytes no_opt = *encode(f);
  EXPECT_EQ(no_opt[4], 0x00);
  EXPECT_EQ(decode_canonical<ForwardRef>(no_opt), f);
}

TEST(RecordPieces, RequestKeySetKindBound) {
  RequestKeySet s;
  s.entries.push_back({Id16{1}, {}, {}});
  s.kind = 4;
  s.number = 5;
  Bytes b = *encode(s);
  ASSERT_EQ(b.size(), 1 + 80 + 1 + 1);
  EXPECT_EQ(decode_canonical<RequestKeySet>(b), s);
  // Index 0 is the count and 1 to 80 the entry, so 81 is the kind; 4 is the highest accepted.
  b[81] = 5;
  EXPECT_EQ(decode_canonical<RequestKeySet>(b).error(),
            ProtoError::wire_error(WireErrorKind::Custom));
  // The kind is judged before the number is looked for.
  EXPECT_EQ(decode_canonical<RequestKeySet>(from_hex("0005")).error(),
            ProtoError::wire_error(WireErrorKind::Custom));
  // Kind 4 passes, so the missing number is what fails here.
  EXPECT_EQ(decode_canonical<RequestKeySet>(from_hex("0004")).error(),
            ProtoError::wire_error(WireErrorKind::UnexpectedEnd));
  Bytes short_entry = from_hex("01");
  short_entry.resize(1 + 79);
  EXPECT_EQ(decode_canonical<RequestKeySet>(short_entry).error(),
            ProtoError::wire_error(WireErrorKind::UnexpectedEnd));
}

TEST(RecordPieces, SupportNoteBounds) {
  // Writes the lengths by hand, so that texts over the bounds can reach the reader.
  auto note = [](std::size_t label, std::size_t text) {
    Bytes b;
    encode_varint_u64(b, label);
    b.insert(b.end(), label, 'l');
    encode_varint_u64(b, text);
    b.insert(b.end(), text, 't');
    return b;
  };
  EXPECT_TRUE(decode_canonical<SupportNote>(note(120, 8000)));
  EXPECT_EQ(decode_canonical<SupportNote>(note(121, 1)).error(),
            ProtoError::wire_error(WireErrorKind::Custom));
  EXPECT_EQ(decode_canonical<SupportNote>(note(1, 8001)).error(),
            ProtoError::wire_error(WireErrorKind::Custom));
}

}  // namespace
}  // namespace vantrel::proto
