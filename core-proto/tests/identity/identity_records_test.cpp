/*
 * Checks the binary form of device lists, pre-key bundles, contact cards, proofs and requests.
 * Sample builders fill the fields with repeated bytes, expect_round_trip writes and reads a record
 * both with and without its version envelope, and wire_error_of feeds hand-made bytes to the
 * reader to see which error it gives. The signing tests compare the signed bytes with a label
 * followed by the record's encoding without its signature. Bounds are tested on both sides: in the
 * constructors that build a value and in the reader that meets it on the wire.
 */
#include <gtest/gtest.h>

#include <string>

#include "vantrel/proto/device/device.hpp"
#include "vantrel/proto/device/device_list.hpp"
#include "vantrel/proto/identity/contact_card.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::proto {
namespace {

template <class T>
T filled(std::uint8_t b) {
  T v;
  v.bytes.fill(b);
  return v;
}

// The second key gets seed + 1, so exchanging the two keys' values would show in the bytes: seed
// 0x21 gives 0x21 and then 0x22. The attestation stays absent, which makes the last encoded byte a
// 0x00 tag.
DeviceListEntry sample_entry(std::uint8_t seed) {
  DeviceListEntry e;
  e.device_id.fill(seed);
  e.identity_key = filled<HybridPublicKey>(seed);
  e.dh_identity = filled<X25519PublicKey>(static_cast<std::uint8_t>(seed + 1));
  e.kind = DeviceKind::Phone;
  e.platform = Platform::Android;
  e.added_at = 1'700'000'000;
  return e;
}

// Bindings get lengths 10, 11, 12 and so on, so their order shows in a comparison. Ask for at most
// 8, since CardBindings::from refuses nine and its result is used here without a check.
ContactCard sample_card(std::size_t bindings = 2) {
  ContactCard c;
  c.address = *AddressText::copy("alice.7k2m-9qpr-x4td");
  c.identity_key = filled<HybridPublicKey>(0x11);
  c.display_name = *BoundedString<kDisplayNameMaxLen>::copy("Alice");
  c.avatar = *BoundedBytes<kAvatarMaxLen>::from(Bytes(100, 0x22));
  std::vector<CardBinding> list;
  for (std::size_t i = 0; i < bindings; ++i)
    list.push_back(*CardBinding::from(Bytes(10 + i, 0x33)));
  c.bindings = *CardBindings::from(std::move(list));
  c.created_at = 1'700'000'123;
  c.signature = filled<HybridSignature>(0x44);
  return c;
}

// Reads `bytes` as a bare T (no envelope) and returns the wire error kind, if any.
template <class T>
std::optional<WireErrorKind> wire_error_of(const Bytes& bytes) {
  // Bytes left over after the value are not looked at here, so an empty result means only that a T
  // could be read from the front of the input.
  Reader r(bytes);
  T v{};
  auto x = decode_value(r, v);
  if (x) return std::nullopt;
  return x.error();
}

// A failed ASSERT leaves this helper only, and the calling test goes on with its next line.
template <class T>
void expect_round_trip(const T& v) {
  auto enc = encode_versioned(v);
  ASSERT_TRUE(enc);
  auto dec = decode_versioned<T>(*enc);
  ASSERT_TRUE(dec) << describe(dec.error());
  EXPECT_EQ(*dec, v);
  auto bare = encode(v);
  ASSERT_TRUE(bare);
  auto dec2 = decode_canonical<T>(*bare);
  ASSERT_TRUE(dec2);
  EXPECT_EQ(*dec2, v);
  // One byte more is refused.
  auto longer = *enc;
  longer.push_back(0);
  EXPECT_EQ(decode_versioned<T>(longer).error(), ProtoError::trailing_bytes());
}

TEST(DeviceKind, EveryNumberIsAValue) {
  EXPECT_EQ(device_kind_from_wire(3), DeviceKind::Node);
  EXPECT_EQ(device_kind_label(DeviceKind::Node), "Node");
  // Nine has no name, yet the enum keeps the number: the label is empty and device_kind_wire gives
  // 9 back, so a kind unknown to this code survives reading and writing.
  const DeviceKind nine = device_kind_from_wire(9);
  EXPECT_TRUE(device_kind_is_other(nine));
  EXPECT_FALSE(device_kind_is_other(DeviceKind::Gateway));
  EXPECT_EQ(device_kind_wire(nine), 9u);
  EXPECT_EQ(device_kind_label(nine), std::nullopt);
  EXPECT_EQ(platform_from_wire(4), Platform::Android);
  EXPECT_EQ(platform_label(Platform::MacOs), "MacOs");
  EXPECT_TRUE(platform_is_other(platform_from_wire(5)));
  EXPECT_EQ(platform_label(platform_from_wire(5)), std::nullopt);

  // An other kind is written back as its own number, shortest varint.
  auto e = sample_entry(1);
  // 300 needs two varint bytes and UINT32_MAX five, so neither number would survive being stored
  // in a single byte.
  e.kind = device_kind_from_wire(300);
  e.platform = platform_from_wire(UINT32_MAX);
  expect_round_trip(e);
  auto bytes = encode(e);
  ASSERT_TRUE(bytes);
  Reader r(*bytes);
  DeviceListEntry back;
  ASSERT_TRUE(decode_value(r, back));
  EXPECT_EQ(device_kind_wire(back.kind), 300u);
  EXPECT_EQ(platform_wire(back.platform), UINT32_MAX);
}

TEST(DeviceListEntry, Attestation) {
  auto e = sample_entry(7);
  auto bytes = *encode(e);
  // Device id, two keys, one byte each for kind and platform, five for the varint of 1,700,000,000
  // and one for the absent attestation: 2,040 bytes in all.
  EXPECT_EQ(bytes.size(), 16u + 1984 + 32 + 1 + 1 + 5 + 1);
  EXPECT_EQ(bytes.back(), 0x00);
  expect_round_trip(e);

  e.attestation = *BoundedBytes<kAttestationMaxLen>::from(Bytes(4096, 0x5A));
  expect_round_trip(e);

  // 4,097 bytes: refused with Custom; tag 2: BadOption.
  auto head = *encode(sample_entry(7));
  // Taking off the absent attestation's tag leaves an entry that stops just before the option.
  // Each case below then adds its own tag, and the bare head shows what happens when no tag
  // follows.
  head.pop_back();
  auto over = head;
  over.push_back(0x01);
  encode_varint_u64(over, 4097);
  // The announced 4,097 bytes are really there, so the size bound is what refuses the entry and
  // not a shortage of input.
  over.insert(over.end(), 4097, 0x5A);
  EXPECT_EQ(wire_error_of<DeviceListEntry>(over), WireErrorKind::Custom);
  auto tag2 = head;
  tag2.push_back(0x02);
  EXPECT_EQ(wire_error_of<DeviceListEntry>(tag2), WireErrorKind::BadOption);
  EXPECT_EQ(wire_error_of<DeviceListEntry>(head), WireErrorKind::UnexpectedEnd);
}

TEST(DeviceList, RoundTripAndBound) {
  DeviceList list;
  list.fp_digest.fill(0x01);
  list.version = 3;
  list.issued_at = 1'700'000'000;
  std::vector<DeviceListEntry> entries;
  for (std::uint8_t i = 0; i < 16; ++i) entries.push_back(sample_entry(i));
  list.devices = *DeviceEntries::from(entries);
  list.signature = filled<HybridSignature>(0x99);
  expect_round_trip(list);
  EXPECT_EQ(encode_signed_device_list(list), *encode(list));

  entries.push_back(sample_entry(16));
  EXPECT_EQ(DeviceEntries::from(entries).error(), (LengthError{17, 16}));

  // A count of 17 with input enough behind it is refused before any entry is read.
  Bytes raw(32, 0x01);
  encode_varint_u64(raw, 1);
  encode_varint_u64(raw, 2);
  encode_varint_u64(raw, 17);
  raw.insert(raw.end(), 100, 0x00);
  EXPECT_EQ(wire_error_of<DeviceList>(raw), WireErrorKind::Custom);

  // An empty list reads.
  DeviceList empty = list;
  empty.devices = DeviceEntries{};
  expect_round_trip(empty);
}

TEST(DeviceList, SigningBytesCoverEverythingButTheSignature) {
  DeviceList list;
  list.version = 1;
  list.devices = *DeviceEntries::from({sample_entry(1)});
  auto a = device_list_signing_bytes(list);
  ASSERT_TRUE(a);
  EXPECT_EQ(std::string(a->begin(), a->begin() + 22), "vantrel/v1/device-list");
  // The signature is 3,373 bytes long and ends the encoding. The signing bytes leave it out and
  // put the 22-byte label in front.
  EXPECT_EQ(a->size(), 22 + encode_signed_device_list(list).size() - 3373);
  list.signature.bytes[100] ^= 1;
  EXPECT_EQ(device_list_signing_bytes(list), a);
  list.issued_at = 5;
  EXPECT_NE(device_list_signing_bytes(list), a);
}

// Distinct values in every field, the two pre-key ids among them.
PreKeyBundle sample_bundle() {
  PreKeyBundle b;
  b.fp_digest.fill(0x03);
  b.device_id.fill(0x04);
  b.signed_prekey = filled<X25519PublicKey>(0x05);
  b.signed_prekey_id = 300;
  b.kem_prekey = filled<KemPublicKey>(0x06);
  b.kem_prekey_id = 70000;
  b.created_at = 1'700'000'000;
  b.signature = filled<HybridSignature>(0x07);
  return b;
}

TEST(PreKeyBundle, RoundTripAndSigningBytes) {
  PreKeyBundle b = sample_bundle();
  b.kem_prekey_id = UINT32_MAX;
  expect_round_trip(b);
  auto sb = prekey_signing_bytes(b);
  ASSERT_TRUE(sb);
  EXPECT_EQ(std::string(sb->begin(), sb->begin() + 18), "vantrel/v1/prekeys");
  EXPECT_EQ(sb->size(), 18 + encode(b)->size() - 3373);
  b.signature.bytes[0] ^= 1;
  EXPECT_EQ(prekey_signing_bytes(b), sb);
  b.kem_prekey_id = 1;
  EXPECT_NE(prekey_signing_bytes(b), sb);

  PreKeyBundleList list = *PreKeyBundleList::from(std::vector<PreKeyBundle>(16, b));
  expect_round_trip(list);
  EXPECT_FALSE(PreKeyBundleList::from(std::vector<PreKeyBundle>(17, b)));
}

// The signed layouts written out field by field. Neighbouring fields of one type get distinct
// values, so a swap or a dropped field changes the expected bytes.
TEST(DeviceStatements, SigningBytesLayout) {
  using testing::bytes;
  using testing::joined;
  using testing::text_bytes;
  const auto run = [](std::size_t n, std::uint8_t b) { return Bytes(n, b); };

  const PreKeyBundle b = sample_bundle();
  // Integers are varints with the low seven bits first and the high bit set on all but the last
  // byte. 300 is 2 * 128 + 44, so it becomes AC 02, and 70000 becomes F0 A2 04.
  EXPECT_EQ(prekey_signing_bytes(b).value(),
            joined({text_bytes("vantrel/v1/prekeys"), run(32, 0x03), run(16, 0x04), run(32, 0x05),
                    bytes({0xAC, 0x02}), run(1184, 0x06), bytes({0xF0, 0xA2, 0x04}),
                    bytes({0x80, 0xE2, 0xCF, 0xAA, 0x06})}));

  DeviceList list;
  list.fp_digest.fill(0x09);
  list.version = 2;
  list.issued_at = 300;
  DeviceListEntry with_attestation = sample_entry(0x11);
  with_attestation.kind = DeviceKind::Tablet;
  with_attestation.platform = Platform::MacOs;
  with_attestation.added_at = 70000;
  with_attestation.attestation = *BoundedBytes<kAttestationMaxLen>::from(bytes({0xAA, 0xBB}));
  list.devices = *DeviceEntries::from({sample_entry(0x21), with_attestation});
  list.signature = filled<HybridSignature>(0x0F);
  // After the digest come version 2, issue time 300 as AC 02 and the count of two. The entries
  // follow in list order with no length of their own between them, so a field of the wrong size
  // would shift everything after it.
  EXPECT_EQ(device_list_signing_bytes(list).value(),
            joined({text_bytes("vantrel/v1/device-list"), run(32, 0x09), bytes({0x02}),
                    bytes({0xAC, 0x02}), bytes({0x02}),
                    // Phone on Android, added at 1700000000, no attestation
                    run(16, 0x21), run(1984, 0x21), run(32, 0x22), bytes({0x01, 0x04}),
                    bytes({0x80, 0xE2, 0xCF, 0xAA, 0x06}), bytes({0x00}),
                    // Tablet on MacOs, added at 70000, a two-byte attestation
                    run(16, 0x11), run(1984, 0x11), run(32, 0x12), bytes({0x02, 0x02}),
                    bytes({0xF0, 0xA2, 0x04}), bytes({0x01, 0x02, 0xAA, 0xBB})}));
}

TEST(ContactCard, RoundTrip) {
  expect_round_trip(sample_card());
  expect_round_trip(sample_card(8));
  auto no_avatar = sample_card(0);
  no_avatar.avatar.reset();
  expect_round_trip(no_avatar);
  EXPECT_FALSE(CardBindings::from(std::vector<CardBinding>(9)));
}

// The card's fields up to the bindings, as a reader meets them.
Bytes card_head(const ContactCard& c) {
  // Stops before the binding count, so a case can append a count and as many bytes as it needs.
  return *labelled_encoding("", c.address, c.identity_key, c.display_name, c.avatar);
}

TEST(ContactCard, ReaderBounds) {
  const auto card = sample_card();
  struct Case {
    const char* name;
    Bytes bytes;
    WireErrorKind want;
  };
  std::vector<Case> cases;
  {
    Bytes b;
    BufferSink s(b);
    (void)encode_value(s, std::string(48, 'a'));
    cases.push_back({"address of 48 bytes", b, WireErrorKind::Custom});
  }
  // The first byte is the length, and 0xff and 0xfe occur nowhere in valid UTF-8.
  cases.push_back({"address not UTF-8", Bytes{2, 0xff, 0xfe}, WireErrorKind::BadUtf8});
  cases.push_back({"address longer than the input", Bytes{5, 'a'}, WireErrorKind::UnexpectedEnd});
  {
    Bytes b = card_head(card);
    encode_varint_u64(b, 9);
    b.insert(b.end(), 200, 0x00);
    cases.push_back({"9 bindings with bytes behind", b, WireErrorKind::Custom});
  }
  {
    Bytes b = card_head(card);
    // The same count as in the case before but with nothing behind it. The reader reports the
    // missing input rather than the broken bound, so the two cases together fix the order of its
    // checks.
    encode_varint_u64(b, 9);
    cases.push_back({"9 bindings cut short", b, WireErrorKind::UnexpectedEnd});
  }
  {
    Bytes b = card_head(card);
    encode_varint_u64(b, 1);
    encode_varint_u64(b, 12289);
    b.insert(b.end(), 12289, 0x00);
    cases.push_back({"binding of 12,289 bytes", b, WireErrorKind::Custom});
  }
  {
    Bytes b = card_head(card);
    encode_varint_u64(b, 1);
    // The length is over the bound and also over what is left. As with the count of bindings, the
    // shortage is the error reported.
    encode_varint_u64(b, 12289);
    b.insert(b.end(), 100, 0x00);
    cases.push_back(
        {"binding announcing 12,289 bytes with 100 left", b, WireErrorKind::UnexpectedEnd});
  }
  {
    ContactCard c = card;
    // Without an avatar the head ends in the option's tag, which lets the case overwrite that last
    // byte.
    c.avatar.reset();
    Bytes b = card_head(c);
    b.back() = 0x02;
    cases.push_back({"avatar tag 2", b, WireErrorKind::BadOption});
  }
  {
    Bytes b = *encode(card);
    b.pop_back();
    cases.push_back({"signature one byte short", b, WireErrorKind::UnexpectedEnd});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(wire_error_of<ContactCard>(c.bytes), c.want) << c.name;
  }

  // An address of exactly 47 bytes reads.
  ContactCard longest = card;
  // 32 letters, a dot and 14 characters of grouped fingerprint make 47, one less than the address
  // refused above.
  longest.address = *AddressText::copy(std::string(32, 'a') + ".7k2m-9qpr-x4td");
  EXPECT_EQ(longest.address.size(), 47u);
  expect_round_trip(longest);
}

TEST(ContactCard, SigningBytes) {
  auto card = sample_card();
  auto a = contact_card_signing_bytes(card);
  ASSERT_TRUE(a);
  EXPECT_EQ(std::string(a->begin(), a->begin() + 23), "vantrel/v1/contact-card");
  Bytes expected(kContactCardLabel.begin(), kContactCardLabel.end());
  auto body = *encode(card);
  // The expected bytes are built from the card's own encoding, cut before the signature, so a
  // field added to the card but left out of the signed bytes would fail here.
  expected.insert(expected.end(), body.begin(), body.end() - 3373);
  EXPECT_EQ(*a, expected);
  card.signature.bytes[3372] ^= 0xff;
  EXPECT_EQ(contact_card_signing_bytes(card), a);
  // The new name has the same length and differs in one letter, so the name's content must be
  // covered and not just its size.
  card.display_name = *BoundedString<kDisplayNameMaxLen>::copy("Alicf");
  EXPECT_NE(contact_card_signing_bytes(card), a);
}

TEST(ContactProof, VariantsAndRefusal) {
  Introduction intro{*AddressText::copy("carol.0000-0000-0000"), 1'800'000'000,
                     filled<HybridSignature>(1)};
  expect_round_trip(intro);
  Digest32 code{};
  code.fill(0xC0);
  const ContactProof proofs[] = {
      {ContactProof::Invite{code}},
      {intro},
      {ContactProof::ProofOfWork{UINT64_MAX}},
      {ContactProof::InviteAccept{code}},
  };
  // The array follows the order of the wire tags, so the index is also the first byte expected: 0
  // for Invite up to 3 for InviteAccept.
  for (std::size_t i = 0; i < std::size(proofs); ++i) {
    expect_round_trip(proofs[i]);
    EXPECT_EQ(encode(proofs[i])->front(), i);
  }
  Bytes four{0x04};
  // The 32 bytes are as long as a digest, so tag 4 is refused for its number and not for a lack of
  // input.
  four.insert(four.end(), 32, 0);
  EXPECT_EQ(wire_error_of<ContactProof>(four), WireErrorKind::Custom);
}

TEST(ContactRequest, NoteBound) {
  ContactProof proof{ContactProof::ProofOfWork{42}};
  auto ok = make_contact_request(sample_card(), std::string(280, 'n'), proof);
  ASSERT_TRUE(ok);
  expect_round_trip(*ok);
  EXPECT_EQ(make_contact_request(sample_card(), std::string(281, 'n'), proof).error(),
            (LengthError{281, 280}));

  // A note over 280 bytes on the wire is refused by the reader as well.
  Bytes b = *encode(sample_card());
  BufferSink s(b);
  (void)encode_value(s, std::string(281, 'n'));
  (void)encode_value(s, proof);
  EXPECT_EQ(wire_error_of<ContactRequest>(b), WireErrorKind::Custom);
}

}  // namespace
}  // namespace vantrel::proto
