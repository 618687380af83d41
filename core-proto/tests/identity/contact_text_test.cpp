// Contact texts: the three records, the text form and what its reader refuses.
#include <gtest/gtest.h>

#include <string>

#include "vantrel/proto/identity/contact_text.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/proto/text/link_text.hpp"

namespace vantrel::proto {
namespace {

// Makes sample cards, requests and sealed answers, turns them into prefixed base64url text with
// contact_link_text and reads them back with parse_contact_link. Outer white space is accepted,
// while a changed prefix, padding or a cut record is refused. The last test measures the record
// around an answer to find the longest ciphertext whose text the reader still takes, and checks
// that the writer stops at that same length.
ContactCard card(std::string_view name = "Alice") {
  ContactCard c;
  c.address = *AddressText::copy("alice.0123-4567-89ab");
  c.identity_key.bytes.fill(0x21);
  c.display_name = *BoundedString<kDisplayNameMaxLen>::copy(name);
  c.created_at = 1'700'000'001;
  c.signature.bytes.fill(0x22);
  return c;
}

PqxdhHeader header() {
  PqxdhHeader h;
  h.sender_device.fill(0x01);
  h.kem_ciphertext.fill(0x05);
  h.signed_prekey_id = 300;
  return h;
}

// The kind goes in unchecked and the writer encodes it as it is, so request(4) still gives a text
// and the refusal comes from the reader.
ContactText request(std::uint32_t kind = 1) {
  return {ContactTextRequest{card(), *BoundedString<kContactNoteMaxLen>::copy("Hello"), kind,
                             header()}};
}

ContactText sealed_answer(std::size_t len) {
  ContactRequestEnvelope e;
  e.header = header();
  e.sender_digest.fill(0x41);
  e.ratchet_key.fill(0x42);
  e.ciphertext = *ContactCiphertext::from(Bytes(len, 0x43));
  return {ContactTextEnvelope{std::move(e)}};
}

TEST(ContactText, RecordsRoundTripAsTexts) {
  const ContactText records[] = {request(), {ContactTextCard{card()}}, sealed_answer(300)};
  for (const auto& r : records) {
    auto text = contact_link_text(r);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->rfind(kContactTextPrefix, 0), 0u);
    EXPECT_EQ(*parse_contact_link(*text), r);
    EXPECT_EQ(*parse_contact_link(" \r\n" + *text + "\n\t "), r);
    EXPECT_EQ(*decode_contact_text(*encode_contact_text(r)), r);
  }
}

TEST(ContactText, ReaderRefusals) {
  // A card whose record length leaves spare bits in the last base64 character.
  std::string name = "A";
  std::string text;
  // Each letter adds one byte to the record. Unpadded base64 fills whole groups of four only when
  // the byte count divides by three, so the loop ends by the second name.
  for (;; name += "A") {
    text = *contact_link_text({ContactTextCard{card(name)}});
    if ((text.size() - kContactTextPrefix.size()) % 4 != 0) break;
  }
  ASSERT_TRUE(parse_contact_link(text));
  auto upper = text;
  upper[0] = 'V';
  auto padded = text + "=";
  auto spare_bits = text;
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // The spare low bits are zero in a text the writer made, so the next letter, such as B after A,
  // sets one of them and decodes to the same bytes. For the same reason the index cannot pass the
  // end of the alphabet.
  spare_bits.back() = kAlphabet[kAlphabet.find(text.back()) + 1];
  const std::string refused[] = {upper,
                                 padded,
                                 spare_bits,
                                 std::string(kContactTextPrefix),
                                 text.substr(0, text.size() - 4),
                                 "vantrel-contact :" + text.substr(16)};
  for (const auto& t : refused) {
    EXPECT_FALSE(parse_contact_link(t)) << t.substr(0, 24);
  }
  // A record of another version, and one with a request kind past 3.
  Bytes v1 = *encode_contact_text(request());
  v1[0] = 1;
  EXPECT_FALSE(parse_contact_link(std::string(kContactTextPrefix) + base64url_encode(v1)));
  EXPECT_TRUE(parse_contact_link(*contact_link_text(request(3))));
  EXPECT_FALSE(parse_contact_link(*contact_link_text(request(4))));
  EXPECT_EQ(decode_contact_text(*encode_contact_text(request(4))).error(),
            ProtoError::wire_error(WireErrorKind::Custom));
}

TEST(ContactText, TextsPastTheReaderLimitAreNotMade) {
  // The longest answer that still makes a readable text, and one byte more.
  const std::size_t overhead =
      encode_contact_text(sealed_answer(0))->size() - 1;  // less the length byte
  // The loop tests len + 1, so it stops with len as the last size that fits. The length varint is
  // counted anew each time because it grows, from one byte at 127 to two at 128.
  std::size_t len = 0;
  while (link_text_len(kContactTextPrefix, overhead + varint_size(len + 1) + len + 1) <=
         kContactTextMaxLen) {
    ++len;
  }
  auto fits = contact_link_text(sealed_answer(len));
  ASSERT_TRUE(fits);
  EXPECT_LE(fits->size(), kContactTextMaxLen);
  EXPECT_TRUE(parse_contact_link(*fits));
  EXPECT_FALSE(contact_link_text(sealed_answer(len + 1)));
  EXPECT_FALSE(contact_link_text(sealed_answer(kContactCiphertextMax)));
}

}  // namespace
}  // namespace vantrel::proto
