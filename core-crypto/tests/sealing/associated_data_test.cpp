/*
 * Pins the byte layout of the associated data built by content_ad and unlock_slot_ad, and checks
 * that open_content accepts a ciphertext only with the data it was sealed under. Fixture seals a
 * plaintext under content_ad, and its view() hands the same ids, nonce and key to open_content, so
 * a test can alter one input and expect failure. The layout tests compare exact bytes because a
 * changed layout would stop existing ciphertexts from opening.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "vantrel/crypto/primitives.hpp"
#include "vantrel/crypto/sealing/associated_data.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::crypto {
namespace {

using ::vantrel::testing::to_hex;

// A stand-in for a message-content record: any versioned record decodes the same way.
struct Content {
  std::string subject;
  proto::Bytes body;
  VANTREL_FIELDS(subject, body)
  friend bool operator==(const Content&, const Content&) = default;
};

struct Fixture {
  Key32 key = *random_key32();
  Nonce24 nonce = *random_nonce24();
  Id16 content_id{};
  Id16 sender{};
  std::vector<std::uint8_t> ciphertext;

  // The ids are filled before sealing because they are part of the associated data. They differ
  // (00 to 0f and f0 to ff), so swapping them is a real change.
  explicit Fixture(std::span<const std::uint8_t> plaintext) {
    for (std::size_t i = 0; i < 16; ++i) {
      content_id[i] = static_cast<std::uint8_t>(i);
      sender[i] = static_cast<std::uint8_t>(0xF0 + i);
    }
    ciphertext = *aead_seal(key, nonce, content_ad(content_id, sender), plaintext);
  }
  // The ciphertext in the view is a span into this object, so the fixture must outlive the view.
  SealedContentView view() const {
    return SealedContentView{ciphertext, content_id, sender, nonce, key};
  }
};

TEST(ContentAd, LayoutAndOrder) {
  Id16 a{}, b{};
  a.fill(0x11);
  b.fill(0x22);
  const ContentAd ad = content_ad(a, b);
  // 18 label bytes and two 16-byte ids.
  EXPECT_EQ(ad.size(), 50u);
  EXPECT_EQ(std::string(ad.begin(), ad.begin() + 18), "vantrel/v1/content");
  EXPECT_EQ(to_hex(ByteView(ad).subspan(18, 16)), to_hex(a));
  EXPECT_EQ(to_hex(ByteView(ad).subspan(34)), to_hex(b));
  EXPECT_NE(content_ad(a, b), content_ad(b, a));
}

TEST(OpenContent, OpensAndDecodes) {
  const Content c{"hello", {1, 2, 3}};
  // open_content decodes what it decrypts, so the plaintext must be a versioned encoding and not
  // bare bytes.
  Fixture f(*proto::encode_versioned(c));
  auto opened = open_content<Content>(f.view());
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, c);
}

TEST(OpenContent, AlteredBindingIsADecryptionError) {
  Fixture f(*proto::encode_versioned(Content{"x", {}}));
  struct Case {
    const char* what;
    void (*alter)(SealedContentView&);
  };
  // The swapped ids keep every byte and change only the order. Fifteen bytes cannot even hold the
  // 16-byte Poly1305 tag, and that must give the same error as a failed tag check.
  const Case cases[] = {
      {"sender", [](SealedContentView& v) { v.sender_device[0] ^= 1; }},
      {"content id", [](SealedContentView& v) { v.content_id[15] ^= 0x80; }},
      {"ids swapped", [](SealedContentView& v) { std::swap(v.content_id, v.sender_device); }},
      {"nonce", [](SealedContentView& v) { v.nonce[0] ^= 1; }},
      {"short ciphertext", [](SealedContentView& v) { v.ciphertext = v.ciphertext.first(15); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh view for each case keeps alterations from adding up.
    SealedContentView v = f.view();
    c.alter(v);
    auto r = open_content<Content>(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ContentError::DecryptFailed);
  }
}

// First alternative of SlotKind and without fields, so it encodes as the kind byte 00 alone.
struct Keyring {
  VANTREL_FIELDS()
  friend bool operator==(const Keyring&, const Keyring&) = default;
};
struct SecurityKey {
  proto::Bytes credential_id;
  VANTREL_FIELDS(credential_id)
  friend bool operator==(const SecurityKey&, const SecurityKey&) = default;
};
using SlotKind = std::variant<Keyring, SecurityKey>;

TEST(UnlockSlotAd, LayoutAndSensitivity) {
  auto ad = unlock_slot_ad(1, SlotKind{Keyring{}}, std::string("laptop"), 300);
  ASSERT_TRUE(ad);
  const std::string label = "vantrel/v1/unlock-slot";
  ASSERT_EQ(label.size(), 22u);
  EXPECT_EQ(std::string(ad->begin(), ad->begin() + 22), label);
  // id 1 as 8 bytes little-endian, kind 0 (no fields), name "laptop", added_at 300 as a varint.
  EXPECT_EQ(to_hex(ByteView(*ad).subspan(22)),
            "0100000000000000"
            "00"
            "06" +
                to_hex(proto::as_bytes("laptop")) + "ac02");

  // 300 is 2 * 128 + 44: the low seven bits with the continuation bit give ac, then 02 follows.
  // 301 changes only the first of these to ad, so everything before the last two bytes must stay
  // equal.
  auto later = unlock_slot_ad(1, SlotKind{Keyring{}}, std::string("laptop"), 301);
  ASSERT_TRUE(later);
  ASSERT_EQ(later->size(), ad->size());
  EXPECT_TRUE(std::equal(ad->begin(), ad->end() - 2, later->begin()));
  EXPECT_EQ(to_hex(ByteView(*later).last(2)), "ad02");

  auto other_kind = unlock_slot_ad(1, SlotKind{SecurityKey{{9, 9}}}, std::string("laptop"), 300);
  auto other_id = unlock_slot_ad(2, SlotKind{Keyring{}}, std::string("laptop"), 300);
  // A bounded string must encode just like a plain one, or the same slot would get different
  // associated data depending on the caller's string type.
  auto bounded =
      unlock_slot_ad(1, SlotKind{Keyring{}}, *proto::BoundedString<64>::from("laptop"), 300);
  ASSERT_TRUE(other_kind && other_id && bounded);
  EXPECT_NE(*other_kind, *ad);
  EXPECT_NE(*other_id, *ad);
  EXPECT_EQ(*bounded, *ad);

  // A name that is not UTF-8 cannot be encoded: no associated data, the "unlock slot" error.
  auto bad = unlock_slot_ad(1, SlotKind{Keyring{}}, std::string("\xff\xfe"), 300);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().field, "unlock slot");
}

}  // namespace
}  // namespace vantrel::crypto
