/*
 * Exercises the delivery frame codec in both directions: fixtures build frames from fixed fill
 * bytes, and the tests encode them, then decode them back or patch the bytes and expect one exact
 * error. A frame is a version byte 00, a kind number and the body of that kind. The patching tests
 * find their targets by adding up encoded field sizes, so a changed fixture value can move the
 * byte that a later test overwrites. The last tests check rules around the codec: content sizes,
 * chunk cutting, sender checks, retry delays and which kinds open an exchange.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vantrel/proto/delivery/delivery_frame.hpp"
#include "vantrel/testing/hex.hpp"
#include "vantrel/testing/wire_bytes.hpp"

namespace vantrel::proto {
namespace {

using testing::cat;
using testing::wire;

using testing::from_hex;
using testing::to_hex;

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t b) {
  std::array<std::uint8_t, N> a;
  a.fill(b);
  return a;
}

Bytes repeat(std::size_t n, std::uint8_t b) { return Bytes(n, b); }

Bytes varint(std::uint64_t v) {
  Bytes out;
  encode_varint_u64(out, v);
  return out;
}

template <std::size_t N>
BoundedString<N> text(std::string_view s) {
  // The result is unwrapped on the spot, so fixture text has to fit its bound of N bytes.
  return BoundedString<N>::copy(s).value();
}
template <std::size_t N>
BoundedBytes<N> bytes_of(std::size_t n, std::uint8_t b) {
  return BoundedBytes<N>::from(repeat(n, b)).value();
}

HybridSignature signature(std::uint8_t b) {
  HybridSignature s;
  s.bytes.fill(b);
  return s;
}

// Each binding is three bytes of 0x42 and encodes as 03 42 42 42; CardBindingsAtTheirEdges counts
// back over these four-byte items. Eight bindings are the most that the decoder accepts.
ContactCard frame_card(std::size_t bindings = 2) {
  ContactCard c;
  c.address = text<47>("alice.7k2m9x4qtw3p");
  c.identity_key.bytes.fill(0x11);
  c.display_name = text<64>("Alice");
  c.avatar = bytes_of<kAvatarMaxLen>(5, 0xAA);
  std::vector<CardBinding> bs;
  for (std::size_t i = 0; i < bindings; ++i) bs.push_back(bytes_of<kCardBindingMaxLen>(3, 0x42));
  c.bindings = CardBindings::from(std::move(bs)).value();
  c.created_at = 1700000000;
  c.signature = signature(0x5A);
  return c;
}

// Without ratchet_extras the initial message and the KEM step are both absent, which leaves one
// zero tag byte for each. The ids 7 and 300 encode to one and two bytes, and the 100-byte
// ciphertext has a one-byte length; RatchetPartsInsideFrames relies on these widths when it
// computes offsets.
MessageEnvelope frame_envelope(bool ratchet_extras = true) {
  MessageEnvelope e;
  e.message_id = filled<16>(1);
  e.sender_device = filled<16>(2);
  e.content_nonce = filled<24>(3);
  e.content_size = 5000;
  WireInitialMessage im;
  im.identity_key = filled<32>(4);
  im.ephemeral_key = filled<32>(5);
  im.signed_prekey_id = 7;
  im.kem_prekey_id = 300;
  im.kem_ciphertext = bytes_of<1088>(1088, 6);
  im.sent_at = 1700000000;
  if (ratchet_extras) e.sealed.initial_message = im;
  e.sealed.header.ratchet_key = filled<32>(8);
  e.sealed.header.previous_chain_length = 2;
  e.sealed.header.message_number = 9;
  if (ratchet_extras) e.sealed.header.kem_step = WireKemStep{12, bytes_of<1088>(1088, 9)};
  e.sealed.ciphertext = bytes_of<kKeyPacketCiphertextMax>(100, 10);
  e.ids_digest = filled<32>(11);
  return e;
}

// Sixteen frames cover thirteen kinds: fetch appears as want, blob and missing, and status appears
// with and without a delay. EnumerationAndBooleanBytes picks the receipt by index 6 and the
// archive notice by index 11, so a frame inserted before either of them breaks that test; add new
// ones at the end.
std::vector<DeliveryFrame> one_of_every_kind() {
  Receipt receipt{filled<16>(1), filled<16>(2), ReceiptKind::Read, 1700000001, signature(3)};
  DeleteRequest del{filled<16>(4), filled<16>(5), 1700000002, signature(6)};
  SyncEnvelope sync;
  sync.header.ratchet_key = filled<32>(7);
  sync.ciphertext = bytes_of<kSyncCiphertextMax>(1000, 8);
  ArchiveNotice notice{
      filled<32>(9), text<64>("Example Org"), true, 365, filled<16>(10), 1700000003, signature(11)};
  IntroducedCardBody intro{frame_card(), text<47>("bob.7k2m9x4qtw3p"),
                           Introduction{text<47>("carol.7k2m9x4qtw3p"), 1700009999, signature(12)}};
  return {
      {DeliveryFrame::Message{frame_envelope()}},
      chunk_frame(repeat(100, 0x33)).value(),
      want_frame({filled<32>(1), filled<32>(2)}).value(),
      blob_frame(filled<32>(3), repeat(1048592, 0x44)).value(),
      {DeliveryFrame::Fetch{FetchItem{FetchItem::Missing{filled<32>(4)}}}},
      delivery_end(),
      {DeliveryFrame::Receipt{receipt}},
      delivery_status(StatusCode::of(5)),
      delivery_status(StatusCode::retry_after_secs(300)),
      {DeliveryFrame::DeleteRequest{del}},
      {DeliveryFrame::Sync{sync}},
      {DeliveryFrame::ArchiveNotice{notice}},
      {DeliveryFrame::IntroducedCard{intro}},
      {DeliveryFrame::ContactCard{frame_card()}},
      {DeliveryFrame::RequestCard{frame_card(8)}},
      request_payload_frame(repeat(262144, 0x55)).value(),
  };
}

std::expected<DeliveryFrame, ProtoError> dec(const Bytes& b) { return decode_delivery_frame(b); }
TEST(DeliveryFrame, EveryKindRoundTrips) {
  for (const auto& f : one_of_every_kind()) {
    auto bytes = encode_delivery_frame(f);
    ASSERT_TRUE(bytes) << f.kind_number();
    EXPECT_EQ((*bytes)[0], 0x00);
    // Kind numbers in the list are below 128, so the kind's varint is a single byte and can be
    // compared directly.
    EXPECT_EQ((*bytes)[1], f.kind_number());
    auto back = dec(*bytes);
    ASSERT_TRUE(back) << f.kind_number() << ": " << describe(back.error());
    EXPECT_EQ(*back, f) << f.kind_number();
  }
}

TEST(DeliveryFrame, FrameValuesStaySmall) {
  // Bodies, keys and signatures live in their own blocks, so a frame moves cheaply.
  EXPECT_LE(sizeof(DeliveryFrame), 80u);
}

TEST(DeliveryFrame, ShortVectors) {
  struct Case {
    std::string hex;
    DeliveryFrame frame;
  };
  // Status 7 is followed by its delay as a varint: 3600 is 28*128 + 16, written 90 1c. In the want
  // row, 00 selects the fetch item, 01 is the count, and 64 hex digits "a" make the 32 bytes of
  // 0xAA.
  const Case cases[] = {
      {"0003", delivery_end()},
      {"000500", delivery_status(StatusCode::of(0))},
      {"000506", delivery_status(StatusCode::of(6))},
      {"000507ac02", delivery_status(StatusCode::retry_after_secs(300))},
      {"000507901c", delivery_status(StatusCode::retry_after_secs(3600))},
      {"00020001" + std::string(64, 'a'), want_frame({filled<32>(0xAA)}).value()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(encode_delivery_frame(c.frame).value()), c.hex);
    auto back = dec(from_hex(c.hex));
    ASSERT_TRUE(back) << c.hex;
    EXPECT_EQ(*back, c.frame) << c.hex;
  }
}

TEST(DeliveryFrame, MinimalMessageBytes) {
  MessageEnvelope e;
  e.message_id = filled<16>(1);
  e.sender_device = filled<16>(2);
  e.content_nonce = filled<24>(3);
  e.content_size = 300;
  e.sealed.header.ratchet_key = filled<32>(4);
  e.sealed.header.previous_chain_length = 1;
  e.sealed.header.message_number = 2;
  e.ids_digest = filled<32>(5);
  const auto id = filled<16>(1), dev = filled<16>(2);
  const auto nonce = filled<24>(3);
  const auto rk = filled<32>(4), digest = filled<32>(5);
  // After the nonce, ac02 is the size 300 and 00 the absent initial message. Behind the ratchet
  // key, 01 and 02 are the previous chain length and the message number, then 00 stands for no KEM
  // step and 00 for an empty ciphertext. The frame is 129 bytes long.
  const Bytes expected = cat({from_hex("0000"), id, dev, nonce, from_hex("ac0200"), rk,
                              from_hex("0102"), from_hex("00"), from_hex("00"), digest});
  EXPECT_EQ(encode_delivery_frame({DeliveryFrame::Message{e}}).value(), expected);
  auto back = dec(expected);
  ASSERT_TRUE(back);
  EXPECT_EQ(*std::get<DeliveryFrame::Message>(back->kind).envelope, e);
}

TEST(DeliveryFrame, RefusesMalformedFrames) {
  struct Case {
    std::string hex;
    ProtoError error;
  };
  // The version is judged first: 0103 holds the known kind 3 and still yields
  // unsupported_version(1). Overlong varints have an error of their own: 85 00 has the value 5, a
  // known code, so what is refused is the encoding and not the number.
  const Case cases[] = {
      {"", wire(WireErrorKind::UnexpectedEnd)},
      {"00", wire(WireErrorKind::UnexpectedEnd)},  // the kind is missing
      {"000300", ProtoError::trailing_bytes()},
      {"0103", ProtoError::unsupported_version(1)},
      {"000d", wire(WireErrorKind::Custom)},  // kind 13
      {"000508", wire(WireErrorKind::Custom)},
      {"00020300", wire(WireErrorKind::Custom)},  // fetch item 3
      {"00058500", ProtoError::not_canonical()},  // code 5 written in two bytes
      {"00850000", ProtoError::not_canonical()},  // kind 5 written in two bytes, then code 0
      {"0005078000", ProtoError::not_canonical()},
      {"000507", wire(WireErrorKind::UnexpectedEnd)},
  };
  for (const auto& c : cases) {
    auto r = dec(from_hex(c.hex));
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error(), c.error) << c.hex << ": " << describe(r.error());
  }
}

// A byte-string kind of `len` bytes, all present or cut short.
Bytes byte_string_frame(std::string_view head_hex, std::size_t len, std::size_t present) {
  return cat({from_hex(head_hex), varint(len), repeat(present, 0x77)});
}

TEST(DeliveryFrame, ByteStringBoundsAtTheirEdges) {
  struct Case {
    const char* what;
    std::string head;
    std::size_t bound;
  };
  // Each head stops just before the length varint. The blob's head also carries item number 01 and
  // its digest, 64 hex digits for 32 zero bytes.
  const Case cases[] = {
      {"chunk", "0001", kChunkMaxLen},
      {"request payload", "000c", kRequestPayloadMaxLen},
      {"blob", "000201" + std::string(64, '0'), kBlobMaxLen},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(dec(byte_string_frame(c.head, c.bound, c.bound))) << c.what;
    auto over = dec(byte_string_frame(c.head, c.bound + 1, c.bound + 1));
    ASSERT_FALSE(over) << c.what;
    EXPECT_EQ(over.error(), wire(WireErrorKind::Custom)) << c.what;
    // The same oversized length gives another error when just 100 bytes follow it: running out of
    // input is reported ahead of the bound. A decoder that compared the length with the bound
    // first would fail here.
    auto cut = dec(byte_string_frame(c.head, c.bound + 1, 100));
    ASSERT_FALSE(cut) << c.what;
    EXPECT_EQ(cut.error(), wire(WireErrorKind::UnexpectedEnd)) << c.what;
  }
  // The sender's builders refuse the same bounds before anything is written.
  EXPECT_EQ(chunk_frame(repeat(kChunkMaxLen + 1, 0)).error(),
            (LengthError{kChunkMaxLen + 1, kChunkMaxLen}));
  EXPECT_FALSE(blob_frame(filled<32>(0), repeat(kBlobMaxLen + 1, 0)));
  EXPECT_FALSE(request_payload_frame(repeat(kRequestPayloadMaxLen + 1, 0)));
}

Bytes want_bytes(std::size_t count) {
  Bytes b = cat({from_hex("000200"), varint(count)});
  for (std::size_t i = 0; i < count; ++i) {
    // Each id repeats its own index, so the ids in one list differ from each other for counts up
    // to 256.
    const auto id = filled<32>(static_cast<std::uint8_t>(i));
    b.insert(b.end(), id.begin(), id.end());
  }
  return b;
}

TEST(DeliveryFrame, WantListOf64IdsAndNoMore) {
  auto ok = dec(want_bytes(64));
  ASSERT_TRUE(ok);
  EXPECT_EQ(
      std::get<FetchItem::Want>(std::get<DeliveryFrame::Fetch>(ok->kind).item.item).ids.size(),
      64u);
  // Decoder and builder stop at the same count but answer differently: a wire error for bytes
  // read, a LengthError for a list that was to be sent.
  EXPECT_EQ(dec(want_bytes(65)).error(), wire(WireErrorKind::Custom));
  std::vector<Digest32> ids(65);
  EXPECT_EQ(want_frame(ids).error(), (LengthError{65, 64}));
}

TEST(DeliveryFrame, EnumerationAndBooleanBytes) {
  // A receipt kind of 2 is an enumeration index out of range, not a bad boolean.
  Bytes receipt = encode_delivery_frame(one_of_every_kind()[6]).value();
  // Version and kind take 2 bytes and the two 16-byte ids take 32, so the receipt kind sits at
  // offset 34.
  receipt[2 + 32] = 0x02;
  EXPECT_EQ(dec(receipt).error(), wire(WireErrorKind::Custom));

  // The archive notice: org_id (32), name, then the `archived` boolean.
  Bytes notice = encode_delivery_frame(one_of_every_kind()[11]).value();
  const std::size_t archived_at = 2 + 32 + 1 + std::string_view("Example Org").size();
  // The offset comes to 2 + 32 + 1 + 11 = 46, where the 1 is the length byte of the name. This
  // check proves that the byte to be patched is the boolean, which the fixture sets to true.
  ASSERT_EQ(notice[archived_at], 0x01);
  notice[archived_at] = 0x02;
  EXPECT_EQ(dec(notice).error(), wire(WireErrorKind::BadBool));

  // Supplies just the org_id. The bytes end right after the 65-character name, so the expected
  // Custom error also shows that the name is refused before the absent `archived` byte could cause
  // an early end.
  ArchiveNotice long_name;
  Bytes over = cat({from_hex("0008"), long_name.org_id, varint(65), repeat(65, 'a')});
  EXPECT_EQ(dec(over).error(), wire(WireErrorKind::Custom));
}

TEST(DeliveryFrame, CardBindingsAtTheirEdges) {
  for (std::size_t kind : {10u, 11u}) {
    DeliveryFrame f = kind == 10 ? DeliveryFrame{DeliveryFrame::ContactCard{frame_card(8)}}
                                 : DeliveryFrame{DeliveryFrame::RequestCard{frame_card(8)}};
    Bytes b = encode_delivery_frame(f).value();
    EXPECT_TRUE(dec(b)) << kind;
    // Locate the binding count (8) and raise it to 9, adding a ninth binding of the same form.
    const Bytes binding = from_hex("03424242");
    // Counted from the end, where both kinds have the same layout: the closing 3373 bytes, five
    // bytes of created_at, eight bindings of four bytes and the one-byte count. That puts the
    // count 3411 bytes before the end, whatever stands in front of the card.
    const std::size_t count_at =
        b.size() - 3373 - varint(frame_card().created_at).size() - 8 * binding.size() - 1;
    ASSERT_EQ(b[count_at], 8);
    b[count_at] = 9;
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(count_at + 1), binding.begin(), binding.end());
    EXPECT_EQ(dec(b).error(), wire(WireErrorKind::Custom)) << kind;
  }
  // A binding of 12,289 bytes.
  ContactCard c = frame_card(0);
  Bytes b = encode_delivery_frame({DeliveryFrame::ContactCard{c}}).value();
  const std::size_t count_at = b.size() - 3373 - varint(c.created_at).size() - 1;
  ASSERT_EQ(b[count_at], 0);
  Bytes big =
      cat({from_hex("01"), varint(kCardBindingMaxLen + 1), repeat(kCardBindingMaxLen + 1, 1)});
  // big starts with a count of 1, which replaces the count 0 of the empty list. The rest of big,
  // the length and the content, goes in right behind it, so created_at and the closing bytes still
  // follow the list.
  b[count_at] = big[0];
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(count_at + 1), big.begin() + 1, big.end());
  EXPECT_EQ(dec(b).error(), wire(WireErrorKind::Custom));
}

TEST(DeliveryFrame, RatchetPartsInsideFrames) {
  MessageEnvelope e = frame_envelope();
  Bytes b = encode_delivery_frame({DeliveryFrame::Message{e}}).value();
  // The option tag of the initial message follows the 60 fixed bytes and the size varint.
  const std::size_t tag_at = 2 + 16 + 16 + 24 + varint(e.content_size).size();
  // 58 bytes come before the size, and 5000 takes a two-byte varint, so the tag is at offset 60. A
  // tag of 2 is reported as BadOption, unlike the BadBool for a plain boolean field.
  ASSERT_EQ(b[tag_at], 0x01);
  Bytes bad_tag = b;
  bad_tag[tag_at] = 0x02;
  EXPECT_EQ(dec(bad_tag).error(), wire(WireErrorKind::BadOption));

  // A KEM ciphertext of 1,089 bytes in the initial message.
  const std::size_t ct_len_at = tag_at + 1 + 64 + 1 + 2;  // keys, ids 7 and 300
  ASSERT_EQ(b[ct_len_at], 0xC0);                          // 1088 = 0xC0 0x08
  Bytes over = b;
  // C1 08 reads as 65 + 8*128 = 1089. The extra byte inserted behind the two length bytes makes
  // the content as long as announced, so the bound is the one thing wrong with the frame.
  over[ct_len_at] = 0xC1;
  over.insert(over.begin() + static_cast<std::ptrdiff_t>(ct_len_at + 2), 0x06);
  EXPECT_EQ(dec(over).error(), wire(WireErrorKind::Custom));

  // The sync body bounds its sealed part at 1,044,480 bytes.
  Bytes sync_ok = cat({from_hex("000700"), filled<32>(1), from_hex("000000"),
                       varint(kSyncCiphertextMax), repeat(kSyncCiphertextMax, 2)});
  EXPECT_TRUE(dec(sync_ok));
  Bytes sync_over = cat({from_hex("000700"), filled<32>(1), from_hex("000000"),
                         varint(kSyncCiphertextMax + 1), repeat(kSyncCiphertextMax + 1, 2)});
  EXPECT_EQ(dec(sync_over).error(), wire(WireErrorKind::Custom));
  // The envelope bounds its sealed part at 65,536 bytes.
  e = frame_envelope(false);
  Bytes env = encode_delivery_frame({DeliveryFrame::Message{e}}).value();
  // Cuts three parts off the back: 32 bytes of digest, 100 bytes of ciphertext and its single
  // length byte. A ciphertext one byte over the bound and the same digest take their place, so the
  // frame is complete and fails on the bound alone.
  Bytes env_over =
      cat({ByteView(env).first(env.size() - 32 - 1 - 100), varint(kKeyPacketCiphertextMax + 1),
           repeat(kKeyPacketCiphertextMax + 1, 0), e.ids_digest});
  EXPECT_EQ(dec(env_over).error(), wire(WireErrorKind::Custom));
}

TEST(DeliveryFrame, ContentSizeAndChunks) {
  struct Case {
    std::uint32_t size;
    std::uint32_t chunks;
  };
  // The chunk count is the size divided by 1,048,576 and rounded up: 1048577 needs a second chunk
  // for its last byte, 33554432 is exactly 32 chunks, and empty content has none.
  const Case ok[] = {{0, 0}, {1, 1}, {1048576, 1}, {1048577, 2}, {33554432, 32}};
  MessageEnvelope head;
  for (const auto& c : ok) {
    head.content_size = c.size;
    EXPECT_EQ(content_size(head).value(), c.size);
    EXPECT_EQ(content_chunks(head).value(), c.chunks) << c.size;
  }
  for (std::uint32_t over : {33554433u, UINT32_MAX}) {
    head.content_size = over;
    EXPECT_EQ(content_size(head).error(), (LengthError{over, kContentSizeMax}));
    EXPECT_EQ(content_chunks(head).error(), (LengthError{over, kContentSizeMax}));
  }
  // announced_content_size has a wider limit than content_size: UINT32_MAX passes here although
  // content_size refuses it above, and the next value, which no longer fits in 32 bits, is
  // refused.
  EXPECT_EQ(announced_content_size(UINT32_MAX).value(), UINT32_MAX);
  EXPECT_FALSE(announced_content_size(std::uint64_t{UINT32_MAX} + 1));
}

TEST(DeliveryFrame, EnvelopeSenderMustBeThePeerOnDeliveries) {
  const MessageEnvelope e = frame_envelope(false);
  const DeviceId other = filled<16>(0x99);
  // The rule depends on how the envelope arrived: on a delivery the peer has to be the
  // sender_device, while a fetch answer may come from another device.
  EXPECT_TRUE(envelope_sender_accepted(e, e.sender_device, EnvelopeArrival::Delivery));
  EXPECT_FALSE(envelope_sender_accepted(e, other, EnvelopeArrival::Delivery));
  EXPECT_TRUE(envelope_sender_accepted(e, other, EnvelopeArrival::FetchAnswer));
}

TEST(DeliveryFrame, ContentIsCutIntoChunksOfAtMostOneMiB) {
  const Bytes content(2 * kChunkMaxLen + 5, 0x3C);
  struct Case {
    std::size_t len;
    std::vector<std::size_t> pieces;
  };
  const Case cases[] = {{0, {}},
                        {1, {1}},
                        {kChunkMaxLen, {kChunkMaxLen}},
                        {kChunkMaxLen + 1, {kChunkMaxLen, 1}},
                        {2 * kChunkMaxLen + 5, {kChunkMaxLen, kChunkMaxLen, 5}}};
  for (const auto& c : cases) {
    // Empty content gives no pieces, not one empty piece. content_chunks works from the size in
    // the envelope and content_pieces from the bytes themselves, so the two counts are compared
    // for every length.
    const auto pieces = content_pieces(ByteView(content).first(c.len));
    std::vector<std::size_t> sizes;
    for (auto p : pieces) sizes.push_back(p.size());
    EXPECT_EQ(sizes, c.pieces) << c.len;
    MessageEnvelope head;
    head.content_size = static_cast<std::uint32_t>(c.len);
    EXPECT_EQ(content_chunks(head).value(), pieces.size()) << c.len;
    for (auto p : pieces) EXPECT_TRUE(chunk_frame(p));
  }
}

TEST(DeliveryFrame, RetryAfterIsClampedToOneHour) {
  // The clamp has a lower end too: a delay of 0 comes out as 1 second, and 3601 comes down to
  // 3600.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 1}, {1, 1}, {300, 300}, {3600, 3600}, {3601, 3600}, {UINT32_MAX, 3600}};
  for (auto [value, delay] : cases) {
    EXPECT_EQ(StatusCode::retry_after_secs(value).retry_delay_secs(), delay) << value;
  }
}

TEST(DeliveryFrame, KindsThatOpenAnExchange) {
  for (const auto& f : one_of_every_kind()) {
    const std::size_t k = f.kind_number();
    // Kinds 1, 2, 3 and 5 are chunk, fetch, end and status. The other kinds are expected to open
    // an exchange, so a new kind that does not has to be added to this condition.
    const bool expected = !(k == 1 || k == 2 || k == 3 || k == 5);
    EXPECT_EQ(f.opens_exchange(), expected) << k;
  }
}

}  // namespace
}  // namespace vantrel::proto
