/*
 * Checks how contact cards and introductions are signed, bounded, encoded and verified. Both
 * fixtures share one identity key, and the tests sign an object, alter a copy or an argument, and
 * expect a particular error from the verifier. Table tests walk the builders' limits, giving each
 * refused row a single broken rule. Tests of signing failure swap in a failing random source for
 * the rest of their scope, so everything that must sign successfully has to come before it.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/identity/contact_card.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/testing/fixed_identity.hpp"

namespace vantrel::crypto {
namespace {

using ::vantrel::testing::fixed_identity;

using Kind = CardBuildError::Kind;

// One identity key, made once for the whole executable.
class ContactCardsBase : public ::testing::Test {
 protected:
  // A local static is built on first use and then shared. GoogleTest creates a new fixture object
  // for each test, so an ordinary member would derive the key again every time. The reference is
  // const, so tests that need another key must copy it.
  static const IdentityKey& key() {
    static const IdentityKey k = fixed_identity(0x42);
    return k;
  }
};

class ContactCards : public ContactCardsBase {
 protected:
  // Derived from the signing key itself, so address and key still match if the fill byte is
  // changed.
  std::string address() const {
    return proto::fmt_user_address(user_fingerprint(key().public_key().view(), "alice"));
  }
};

TEST_F(ContactCards, SignedCardVerifiesAndRoundTrips) {
  // Eight bindings of the greatest length, together with an avatar of the greatest length, carry
  // the round trip through the largest values of these fields.
  std::vector<proto::Bytes> bindings(8, proto::Bytes(proto::kCardBindingMaxLen, 0x0B));
  auto card = sign_contact_card(key(), address(), "Alice", proto::Bytes(proto::kAvatarMaxLen, 0xA7),
                                bindings, 1'700'000'000);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->identity_key, key().public_key());
  EXPECT_EQ(card->bindings.size(), 8u);
  EXPECT_TRUE(verify_contact_card_signature(*card));

  auto bytes = proto::encode_versioned(*card);
  ASSERT_TRUE(bytes);
  auto back = proto::decode_versioned<proto::ContactCard>(*bytes);
  ASSERT_TRUE(back);
  // Equality shows that no field was lost in decoding; the signature check after it shows that the
  // decoded card still yields the signed bytes.
  EXPECT_EQ(*back, *card);
  EXPECT_TRUE(verify_contact_card_signature(*back));

  // Another display name of the same length reads, and fails the signature.
  auto renamed = *back;
  renamed.display_name = *proto::BoundedString<proto::kDisplayNameMaxLen>::copy("Alicf");
  // Decoding checks structure and not the signature, so a caller has to verify a decoded card
  // separately.
  EXPECT_TRUE(proto::decode_versioned<proto::ContactCard>(*proto::encode_versioned(renamed)));
  EXPECT_EQ(verify_contact_card_signature(renamed).error(), CryptoError::BadSignature);

  auto other_key = *back;
  // Byte 40 lies beyond the 32 Ed25519 bytes at the front, so the curve point is untouched and the
  // failure has to come from the signature.
  other_key.identity_key.bytes[40] ^= 1;  // the ML-DSA half: still parses
  EXPECT_EQ(verify_contact_card_signature(other_key).error(), CryptoError::BadSignature);
  auto bad_key = *back;
  bad_key.identity_key.bytes.fill(0);
  // The Ed25519 half is now the identity point, which is refused as a key. The error therefore
  // differs from that of a well-formed key that does not match.
  bad_key.identity_key.bytes[0] = 1;
  EXPECT_EQ(verify_contact_card_signature(bad_key).error(), CryptoError::InvalidPublicKey);
}

TEST_F(ContactCards, BuilderBounds) {
  struct Case {
    const char* name;
    std::string address;
    std::string display_name;
    std::optional<proto::Bytes> avatar;
    std::vector<proto::Bytes> bindings;
    // Empty when the card must be built; otherwise the whole expected error, including its pair of
    // actual size and limit.
    std::optional<CardBuildError> want;
  };
  const std::string addr = address();
  // The address suffix is 15 bytes, a dot and three groups of four with two dashes, so a 32-byte
  // handle gives the permitted 47 and a 33-byte one gives 48. The other sizes come in the same
  // way, at the limit in the first row and one above it in a refused row.
  const Case cases[] = {
      {"all at their bounds", std::string(32, 'a') + ".0000-0000-0000", std::string(64, 'n'),
       proto::Bytes(65536), std::vector<proto::Bytes>(8, proto::Bytes(12288)), std::nullopt},
      {"no avatar, no bindings", addr, "", std::nullopt, {}, std::nullopt},
      {"address of 48 bytes",
       std::string(33, 'a') + ".0000-0000-0000",
       "A",
       std::nullopt,
       {},
       CardBuildError{Kind::AddressTooLong, {48, 47}}},
      {"display name of 65 bytes",
       addr,
       std::string(65, 'n'),
       std::nullopt,
       {},
       CardBuildError{Kind::DisplayNameTooLong, {65, 64}}},
      {"avatar of 65,537 bytes",
       addr,
       "A",
       proto::Bytes(65537),
       {},
       CardBuildError{Kind::AvatarTooLarge, {65537, 65536}}},
      {"a ninth binding", addr, "A", std::nullopt, std::vector<proto::Bytes>(9, proto::Bytes(1)),
       CardBuildError{Kind::TooManyBindings, {9, 8}}},
      {"a binding of 12,289 bytes",
       addr,
       "A",
       std::nullopt,
       {proto::Bytes(1), proto::Bytes(12289)},
       CardBuildError{Kind::BindingTooLarge, {12289, 12288}}},
      {"a display name that is not UTF-8",
       addr,
       "\xC3",
       std::nullopt,
       {},
       CardBuildError{Kind::Encoding}},
  };
  for (const auto& c : cases) {
    // All rows use the same key and time, so the outcome depends on the row's own fields.
    auto card = sign_contact_card(key(), c.address, c.display_name, c.avatar, c.bindings, 7);
    if (!c.want) {
      ASSERT_TRUE(card) << c.name;
      EXPECT_TRUE(verify_contact_card_signature(*card)) << c.name;
    } else {
      ASSERT_FALSE(card) << c.name;
      // Compares the reported numbers as well as the kind: the oversized binding is the second of
      // two, and its 12,289 bytes must be the size named.
      EXPECT_EQ(card.error(), *c.want) << c.name;
    }
  }
}

TEST_F(ContactCards, SigningFailureGivesNoCard) {
  FailingRandomSource failing;
  // Declared after the source it uses, since locals are destroyed in reverse order and the
  // override must end first. The identity key comes from a fixed byte, so the failure arises in
  // signing.
  ScopedRandomSource scope(failing);
  auto card = sign_contact_card(key(), address(), "Alice", std::nullopt, {}, 1);
  ASSERT_FALSE(card);
  EXPECT_EQ(card.error().kind, Kind::Signing);
  // The kind names the stage that failed and crypto carries the cause beneath it.
  EXPECT_EQ(card.error().crypto, CryptoError::Rng);
}

TEST_F(ContactCards, RequestCarriesTheCard) {
  auto card = sign_contact_card(key(), address(), "Alice", std::nullopt, {}, 1);
  ASSERT_TRUE(card);
  // The last field is left empty, as this test is about carrying the proof; the signature checked
  // below is the card's.
  proto::Introduction intro{*proto::AddressText::copy("carol.0000-0000-0000"), 99, {}};
  auto request =
      proto::make_contact_request(*card, std::string(280, 'x'), proto::ContactProof{intro});
  ASSERT_TRUE(request);
  auto back = proto::decode_versioned<proto::ContactRequest>(*proto::encode_versioned(*request));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *request);
  // The card was signed on its own, so its signature must still hold after the card has been
  // nested in a request and decoded from it.
  EXPECT_TRUE(verify_contact_card_signature(back->card));
}

}  // namespace
}  // namespace vantrel::crypto

namespace vantrel::crypto {
namespace {

using IKind = IntroductionError::Kind;

// A suite of its own that shares the key but has no need of the address helper.
class Introductions : public ContactCardsBase {};

// For literals that are known to parse: the result is dereferenced without a check.
proto::UserAddress addr(std::string_view text) { return *proto::parse_user_address(text); }

TEST_F(Introductions, SignAndVerify) {
  const auto carol = addr("carol.0000-0000-0000");  // the introducer
  const auto alice = addr("alice.1111-1111-1111");  // the target
  const auto bob = addr("bob.2222-2222-2222");      // the requester
  Digest32 alice_fp{};
  alice_fp.fill(0xA1);
  const std::uint64_t now = 1'700'000'000;
  // The current time is an argument, so the expiry rules can be tested without a clock.
  auto intro = sign_introduction(key(), carol, alice, alice_fp, bob, now + 3600, now);
  ASSERT_TRUE(intro);
  EXPECT_EQ(intro->introducer.view(), "carol.0000-0000-0000");
  EXPECT_EQ(intro->expires_at, now + 3600);

  // The signed bytes: the label, the three texts and the digest in their order, then the expiry.
  auto bytes = proto::introduction_signing_bytes("carol.0000-0000-0000", "alice.1111-1111-1111",
                                                 alice_fp, "bob.2222-2222-2222", now + 3600);
  ASSERT_TRUE(bytes);
  // The label goes in without a length, as does the 32-byte digest; the three address texts each
  // have a length byte in front.
  proto::Bytes expected(proto::kIntroductionLabel.begin(), proto::kIntroductionLabel.end());
  // Both texts are 20 bytes, a five-letter handle and the 15-byte suffix, so each is preceded by
  // 20.
  for (std::string_view t : {"carol.0000-0000-0000", "alice.1111-1111-1111"}) {
    expected.push_back(static_cast<std::uint8_t>(t.size()));
    expected.insert(expected.end(), t.begin(), t.end());
  }
  expected.insert(expected.end(), alice_fp.begin(), alice_fp.end());
  // Three letters and the 15-byte suffix make 18.
  expected.push_back(18);
  for (char c : std::string_view("bob.2222-2222-2222"))
    expected.push_back(static_cast<std::uint8_t>(c));
  proto::encode_varint_u64(expected, now + 3600);
  EXPECT_EQ(*bytes, expected);

  const auto& pk = key().public_key();
  // The caller supplies target, digest and requester from its own knowledge; the introducer and
  // the expiry are read from the introduction. A change on either side alters the signed bytes.
  EXPECT_TRUE(
      verify_introduction(*intro, pk, "alice.1111-1111-1111", alice_fp, "bob.2222-2222-2222"));
  // Swapped people, another digest, another expiry or another key: refused.
  EXPECT_EQ(verify_introduction(*intro, pk, "bob.2222-2222-2222", alice_fp, "alice.1111-1111-1111")
                .error(),
            CryptoError::BadSignature);
  Digest32 other_fp = alice_fp;
  other_fp[0] ^= 1;
  EXPECT_EQ(verify_introduction(*intro, pk, "alice.1111-1111-1111", other_fp, "bob.2222-2222-2222")
                .error(),
            CryptoError::BadSignature);
  auto later = *intro;
  // The expiry is covered by the signature, so a holder cannot extend an introduction by even one
  // second.
  later.expires_at += 1;
  EXPECT_EQ(verify_introduction(later, pk, "alice.1111-1111-1111", alice_fp, "bob.2222-2222-2222")
                .error(),
            CryptoError::BadSignature);
  proto::HybridPublicKey bad_key;
  bad_key.bytes[0] = 1;
  // The key is rejected as such, so the error is InvalidPublicKey although the signature would not
  // match it either.
  EXPECT_EQ(
      verify_introduction(*intro, bad_key, "alice.1111-1111-1111", alice_fp, "bob.2222-2222-2222")
          .error(),
      CryptoError::InvalidPublicKey);

  // It travels as a contact proof.
  proto::ContactProof proof{*intro};
  auto back = proto::decode_versioned<proto::ContactProof>(*proto::encode_versioned(proof));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, proof);
}

TEST_F(Introductions, BuilderRules) {
  const auto a = addr("carol.0000-0000-0000");
  const auto b = addr("alice.1111-1111-1111");
  const auto c = addr("bob.2222-2222-2222");
  // 33 letters and the 15-byte suffix come to 48 bytes, one more than an address text may have. It
  // is assembled from its members instead of being parsed.
  proto::UserAddress long_handle{std::string(33, 'x'), a.fingerprint};
  const Digest32 fp{};
  const std::uint64_t now = 1'000'000;
  struct Case {
    const char* name;
    // References, so the addresses declared above must outlive the table.
    const proto::UserAddress& introducer;
    const proto::UserAddress& target;
    const proto::UserAddress& requester;
    std::uint64_t expires_at;
    std::optional<IKind> want;
  };
  // 30 days are 30 * 86,400 = 2,592,000 seconds. With now at 1,000,000 an expiry of 3,592,000
  // passes and 3,592,001 does not, and now itself is already too early. The SameAddress rows cover
  // all three pairs of roles.
  const Case cases[] = {
      {"30 days ahead exactly", a, b, c, now + 2'592'000, std::nullopt},
      {"one second later", a, b, c, now + 2'592'001, IKind::ExpiryTooFar},
      {"expiring now", a, b, c, now, IKind::ExpiryNotAhead},
      {"expired", a, b, c, now - 1, IKind::ExpiryNotAhead},
      {"target is the requester", a, b, b, now + 1, IKind::SameAddress},
      {"introducer is the target", a, a, c, now + 1, IKind::SameAddress},
      {"introducer is the requester", c, b, c, now + 1, IKind::SameAddress},
      {"introducer text of 48 bytes", long_handle, b, c, now + 1, IKind::InvalidAddress},
  };
  for (const auto& t : cases) {
    auto r = sign_introduction(key(), t.introducer, t.target, fp, t.requester, t.expires_at, now);
    if (!t.want) {
      EXPECT_TRUE(r) << t.name;
    } else {
      ASSERT_FALSE(r) << t.name;
      EXPECT_EQ(r.error().kind, *t.want) << t.name;
    }
  }
  FailingRandomSource failing;
  // Comes after the table because its accepted row has to sign. The arguments below satisfy the
  // builder rules, with the earliest allowed expiry, so that the call gets as far as signing.
  ScopedRandomSource scope(failing);
  auto r = sign_introduction(key(), a, b, fp, c, now + 1, now);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (IntroductionError{IKind::Signing, CryptoError::Rng}));
}

}  // namespace
}  // namespace vantrel::crypto
