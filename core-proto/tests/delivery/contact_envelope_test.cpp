// The contact-request envelope and the records around it: the key-agreement header written the
// same in every record that carries it, the envelope's bounds and layout, the reach notice, the
// forwarded introduction and the signed device record.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "vantrel/proto/delivery/contact_envelope.hpp"
#include "vantrel/proto/delivery/contact_intake.hpp"
#include "vantrel/proto/device/signed_device_record.hpp"
#include "vantrel/proto/identity/contact_exchange.hpp"
#include "vantrel/proto/identity/contact_text.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::proto {
namespace {

using testing::from_hex;

// The values match those in sealed() and envelope(), so a header built from them must equal this
// one. The numbers are chosen for their varint sizes: 300 takes two bytes, 9 takes one and the
// time takes five.
PqxdhHeader header() {
  PqxdhHeader h;
  h.sender_device.fill(0x01);
  h.recipient_device.fill(0x02);
  h.identity_dh_key.fill(0x03);
  h.ephemeral_key.fill(0x04);
  h.signed_prekey_id = 300;
  h.kem_prekey_id = 9;
  h.kem_ciphertext.fill(0x05);
  h.sent_at = 1'700'000'000;
  return h;
}

// The signature is filler, yet records holding this card decode in the tests below. Decoding
// checks the form of a card and does not verify its signature.
ContactCard card() {
  ContactCard c;
  c.address = *AddressText::copy("alice.0123-4567-89ab");
  c.identity_key.bytes.fill(0x21);
  c.display_name = *BoundedString<kDisplayNameMaxLen>::copy("Alice");
  c.created_at = 1'700'000'001;
  c.signature.bytes.fill(0x22);
  return c;
}

// Here the KEM ciphertext is a byte vector of free length, while the header has a fixed-size
// field. That is why a wrong length can be built at all and has to be caught by
// contact_envelope_new.
SealedContactRequest sealed(std::size_t kem_len, std::size_t ciphertext_len) {
  SealedContactRequest s;
  s.initial_message.identity_key.fill(0x03);
  s.initial_message.ephemeral_key.fill(0x04);
  s.initial_message.signed_prekey_id = 300;
  s.initial_message.kem_prekey_id = 9;
  s.initial_message.kem_ciphertext = Bytes(kem_len, 0x05);
  s.initial_message.sent_at = 1'700'000'000;
  s.ciphertext = Bytes(ciphertext_len, 0x06);
  s.ratchet_key.fill(0x07);
  return s;
}

DeviceId id_of(std::uint8_t b) {
  DeviceId d;
  d.fill(b);
  return d;
}

Digest32 digest() {
  Digest32 d;
  d.fill(0x08);
  return d;
}

// Dereferences the result unchecked, so ciphertext_len must stay within kContactCiphertextMax. Ids
// 1 and 2 are the sender and recipient in header().
ContactRequestEnvelope envelope(std::size_t ciphertext_len = 40) {
  return *contact_envelope_new(sealed(kKemCiphertextLen, ciphertext_len), id_of(1), id_of(2),
                               digest());
}

Bytes header_bytes(const PqxdhHeader& h) {
  Bytes out;
  encode_session_start_header(h, out);
  return out;
}

TEST(ContactEnvelope, LayoutAndRoundTrip) {
  const ContactRequestEnvelope env = envelope();
  // The sealed request has no device ids; they are passed in separately and end up in the header.
  EXPECT_EQ(env.header, header());
  const Bytes b = *contact_envelope_encode(env);
  EXPECT_EQ(b[0], 0x00);
  // Offset 97 is the version byte, two 16-byte device ids and two 32-byte keys. 300 is 2 * 128 +
  // 44, written low part first as ac 02.
  EXPECT_EQ(Bytes(b.begin() + 97, b.begin() + 99), from_hex("ac02"));  // signed_prekey_id 300
  EXPECT_EQ(*decode_contact_frame(b), env);
  EXPECT_EQ(contact_envelope_to_sealed(env), sealed(kKemCiphertextLen, 40));

  // The shortest envelope: one-byte ids and time, an empty ciphertext.
  ContactRequestEnvelope small = env;
  // Against env, the zeros save one byte on signed_prekey_id and four on sent_at. kem_prekey_id
  // already took a single byte.
  small.header.signed_prekey_id = 0;
  small.header.kem_prekey_id = 0;
  small.header.sent_at = 0;
  small.ciphertext = {};
  const Bytes min = *contact_envelope_encode(small);
  EXPECT_EQ(min.size(), kContactEnvelopeMinLen);
  EXPECT_TRUE(decode_contact_frame(min));
  // Together with the case above this shows that the minimum is exact: that length decodes, and
  // one byte less does not.
  EXPECT_FALSE(decode_contact_frame(ByteView(min).first(min.size() - 1)));

  Bytes v1 = b, trailing = b;
  v1[0] = 0x01;
  trailing.push_back(0x00);
  // The error carries the version that was found, so a caller can tell an unknown version from
  // damaged bytes.
  EXPECT_EQ(decode_contact_frame(v1).error(), ProtoError::unsupported_version(1));
  EXPECT_EQ(decode_contact_frame(trailing).error(), ProtoError::trailing_bytes());
}

TEST(ContactEnvelope, SealedRequestBounds) {
  struct Case {
    std::size_t kem_len;
    std::size_t ciphertext_len;
    // Whether an envelope is expected. The KEM ciphertext must be exactly 1088 bytes, while the
    // message ciphertext may be anything from empty up to the maximum.
    bool made;
  };
  const Case cases[] = {
      {1088, 0, true},
      {1088, kContactCiphertextMax, true},
      {1088, kContactCiphertextMax + 1, false},
      {1087, 10, false},
      {1089, 10, false},
      {0, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kem_len) + " / " + std::to_string(c.ciphertext_len));
    auto env =
        contact_envelope_new(sealed(c.kem_len, c.ciphertext_len), id_of(1), id_of(2), digest());
    EXPECT_EQ(env.has_value(), c.made);
  }
  // A received ciphertext length over the bound is refused, however many bytes follow.
  ContactRequestEnvelope env = envelope(0);
  Bytes b = *contact_envelope_encode(env);
  // With an empty ciphertext the envelope ends in its length byte, 00. Removing it makes room for
  // a length of our own.
  b.pop_back();
  // 1 + 64 * 128 + 12 * 16384 gives 204,801.
  const Bytes len = from_hex("81c00c");  // 204,801
  b.insert(b.end(), len.begin(), len.end());
  // Supplies as many bytes as the length announces, so the refusal comes from the bound and not
  // from input that ended early.
  b.resize(b.size() + kContactCiphertextMax + 1, 0x06);
  EXPECT_EQ(decode_contact_frame(b).error(), ProtoError::wire_error(WireErrorKind::Custom));
}

TEST(ContactEnvelope, OneHeaderWritesTheSameBytesEverywhere) {
  const PqxdhHeader h = header();
  const Bytes hb = header_bytes(h);
  // 1,192 bytes: two device ids, two keys, the ids 300 and 9 as varints, the KEM ciphertext and a
  // five-byte time. The offsets below rely on these same values.
  ASSERT_EQ(hb.size(), 16 + 16 + 32 + 32 + 2 + 1 + 1088 + 5);
  // Compares sizes first, so std::equal cannot run past the end of a shorter record.
  auto holds_at = [&hb](const Bytes& whole, std::size_t at) {
    return whole.size() >= at + hb.size() && std::equal(hb.begin(), hb.end(), whole.begin() + at);
  };

  EXPECT_TRUE(holds_at(*contact_envelope_encode(envelope()), 1));

  ContactExchange x;
  // The key "a" takes two bytes, its length and the letter, which puts the header at offset 5.
  x.pending_requests["a"] = h;
  EXPECT_TRUE(holds_at(*encode_contact_exchange(x), 1 + 1 + 1 + 2));  // version, two counts, key

  const Bytes card_bytes = *encode(card());
  ContactText request{
      ContactTextRequest{card(), *BoundedString<kContactNoteMaxLen>::copy("hi"), 2, h}};
  // Before the header come version and variant, the card, the note "hi" with its length byte, and
  // the number 2 in one byte.
  EXPECT_TRUE(holds_at(*encode_contact_text(request), 2 + card_bytes.size() + 3 + 1));
  const Bytes env_bytes = *contact_envelope_encode(envelope());
  ContactText answer{ContactTextEnvelope{envelope()}};
  const Bytes answer_bytes = *encode_contact_text(answer);
  EXPECT_TRUE(holds_at(answer_bytes, 2));
  // The envelope loses its own version byte inside the answer, hence the start at 1 on one side
  // and 2 on the other. Passing both end positions also compares lengths, so nothing may follow
  // the envelope.
  EXPECT_TRUE(std::equal(env_bytes.begin() + 1, env_bytes.end(), answer_bytes.begin() + 2,
                         answer_bytes.end()));

  ReachNotice with_card{ReachCardRequest{card(), h}};
  // Unlike the text request, this one has nothing between the card and the header.
  EXPECT_TRUE(holds_at(*encode_reach_notice(with_card), 2 + card_bytes.size()));
  ReachNotice with_envelope{ReachEnvelope{envelope()}};
  const Bytes notice = *encode_reach_notice(with_envelope);
  EXPECT_TRUE(holds_at(notice, 2));
  // Variant 2 is the envelope's body: the envelope's bytes after its version byte.
  EXPECT_TRUE(std::equal(env_bytes.begin() + 1, env_bytes.end(), notice.begin() + 2, notice.end()));
}

TEST(ReachNotice, VariantsAndRefusals) {
  const ReachNotice notices[] = {
      {ReachCardRequest{card(), header()}},
      {ReachCard{card()}},
      {ReachEnvelope{envelope()}},
  };
  for (const auto& n : notices) {
    const Bytes b = *encode_reach_notice(n);
    EXPECT_EQ(*decode_reach_notice(b), n);
    Bytes trailing = b;
    trailing.push_back(0);
    EXPECT_FALSE(decode_reach_notice(trailing));
  }
  EXPECT_EQ(*notices[0].card(), card());
  EXPECT_EQ(*notices[1].card(), card());
  // card() returns a null pointer for the envelope variant, so callers have to test it before use.
  EXPECT_EQ(notices[2].card(), nullptr);
  Bytes third = *encode_reach_notice(notices[1]);
  // Byte 1 is the variant. Values 0 to 2 are taken, so 3 is the first unknown one.
  third[1] = 3;
  EXPECT_EQ(decode_reach_notice(third).error(), ProtoError::wire_error(WireErrorKind::Custom));
}

TEST(Introduction, ReadsTheForwardedBody) {
  IntroducedCardBody body;
  body.card = card();
  body.address = *AddressText::copy("bob.0123-4567-89ab");
  body.introduction.introducer = *AddressText::copy("carol.0123-4567-89ab");
  body.introduction.expires_at = 1'700'100'000;
  const Bytes b = *encode_introduction(body);
  // The body starts with a version byte of 0; the copy below with 1 in its place is refused.
  EXPECT_EQ(b[0], 0x00);
  EXPECT_EQ(*decode_introduction(b), body);
  Bytes v1 = b, trailing = b;
  v1[0] = 1;
  trailing.push_back(0);
  EXPECT_FALSE(decode_introduction(v1));
  EXPECT_FALSE(decode_introduction(trailing));
}

TEST(SignedDeviceRecord, CanonicalCheck) {
  SignedDeviceRecord r;
  r.entry.device_id = id_of(3);
  r.text = *BoundedString<kUserAddressMaxLen>::copy("alice.0123-4567-89ab");
  r.signed_text.text = "vantrel/v1/device";
  r.signed_text.signature.bytes.fill(0x31);
  const Bytes b = *encode_signed_device_record(r);
  EXPECT_EQ(*decode_signed_device_record(b), r);
  // Takes a record and received bytes and accepts them when they are that record's exact encoding.
  EXPECT_TRUE(expect_signed_device_record(r, b));

  Bytes trailing = b, other_sig = b;
  trailing.push_back(0);
  // Changes one bit in the last byte and keeps the length, so a comparison of sizes alone would
  // miss it.
  other_sig.back() ^= 1;
  // An extra byte, a changed one and a missing one all give the same Mismatch. Only the decoder,
  // called on the same bytes further down, says that the first has trailing bytes.
  EXPECT_EQ(expect_signed_device_record(r, trailing), wire_fail(WireErrorKind::Mismatch));
  EXPECT_EQ(expect_signed_device_record(r, other_sig), wire_fail(WireErrorKind::Mismatch));
  EXPECT_EQ(expect_signed_device_record(r, ByteView(b).first(b.size() - 1)),
            wire_fail(WireErrorKind::Mismatch));
  EXPECT_EQ(decode_signed_device_record(trailing).error(), ProtoError::trailing_bytes());
  Bytes v1 = b;
  v1[0] = 1;
  EXPECT_EQ(decode_signed_device_record(v1).error(), ProtoError::unsupported_version(1));
}

}  // namespace
}  // namespace vantrel::proto
