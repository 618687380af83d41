/*
 * Signs contact cards with one fixed identity and checks what the builder accepts, what it refuses
 * and what the signature protects. A good card goes through the versioned encoding and back, and
 * changed copies show whether key parsing or the signature stops them. Two further tests make the
 * random source fail during signing and carry a card inside a contact request.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "vantrel/crypto/contact_card.hpp"
#include "vantrel/crypto/random.hpp"
#include "vantrel/crypto/user_digest.hpp"

namespace vantrel::crypto {
namespace {

using Kind = CardBuildError::Kind;

class ContactCards : public ::testing::Test {
 protected:
  // Fixed seeds give the same key on each run, and the suite shares it because the tests only read
  // it.
  static void SetUpTestSuite() {
    std::array<std::uint8_t, 64> seeds{};
    seeds.fill(0x42);
    key_ = new IdentityKey(identity_key_from_seeds(seeds));
  }
  static void TearDownTestSuite() { delete key_; }
  std::string address() const {
    return proto::fmt_user_address(user_fingerprint(key_->public_key().view(), "alice"));
  }
  static IdentityKey* key_;
};
IdentityKey* ContactCards::key_ = nullptr;

TEST_F(ContactCards, SignedCardVerifiesAndRoundTrips) {
  std::vector<proto::Bytes> bindings(8, proto::Bytes(proto::kCardBindingMaxLen, 0x0B));
  auto card = sign_contact_card(*key_, address(), "Alice", proto::Bytes(proto::kAvatarMaxLen, 0xA7),
                                bindings, 1'700'000'000);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->identity_key, key_->public_key());
  EXPECT_EQ(card->bindings.size(), 8u);
  EXPECT_TRUE(verify_contact_card_signature(*card));

  auto bytes = proto::encode_versioned(*card);
  ASSERT_TRUE(bytes);
  auto back = proto::decode_versioned<proto::ContactCard>(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *card);
  EXPECT_TRUE(verify_contact_card_signature(*back));

  // Another display name of the same length reads, and fails the signature.
  auto renamed = *back;
  renamed.display_name = *proto::BoundedString<proto::kDisplayNameMaxLen>::copy("Alicf");
  EXPECT_TRUE(proto::decode_versioned<proto::ContactCard>(*proto::encode_versioned(renamed)));
  EXPECT_EQ(verify_contact_card_signature(renamed).error(), CryptoError::BadSignature);

  auto other_key = *back;
  other_key.identity_key.bytes[40] ^= 1;  // the ML-DSA half: still parses
  EXPECT_EQ(verify_contact_card_signature(other_key).error(), CryptoError::BadSignature);
  auto bad_key = *back;
  bad_key.identity_key.bytes.fill(0);
  // Read as an Ed25519 point, a 1 followed by zeros is the identity, and the key is refused as
  // such rather than as a bad signature.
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
    // Empty when the card must be built, otherwise the exact error with its numbers.
    std::optional<CardBuildError> want;
  };
  const std::string addr = address();
  // The failing size rows each go one past a limit, and the error holds the actual value and the
  // limit. The address suffix is 15 bytes, so 32 letters make the permitted 47 and 33 make 48. In
  // the binding row only the second entry is too large, so the check has to reach beyond the
  // first. The last row's single byte opens a two-byte UTF-8 sequence that is never completed.
  const Case cases[] = {
      {"all at their bounds", std::string(32, 'a') + ".0000-0000-0000", std::string(64, 'n'),
       proto::Bytes(65536), std::vector<proto::Bytes>(8, proto::Bytes(12288)), std::nullopt},
      {"no avatar, no bindings", addr, "", std::nullopt, {}, std::nullopt},
      {"address of 48 bytes", std::string(33, 'a') + ".0000-0000-0000", "A", std::nullopt, {},
       CardBuildError{Kind::AddressTooLong, {48, 47}}},
      {"display name of 65 bytes", addr, std::string(65, 'n'), std::nullopt, {},
       CardBuildError{Kind::DisplayNameTooLong, {65, 64}}},
      {"avatar of 65,537 bytes", addr, "A", proto::Bytes(65537), {},
       CardBuildError{Kind::AvatarTooLarge, {65537, 65536}}},
      {"a ninth binding", addr, "A", std::nullopt, std::vector<proto::Bytes>(9, proto::Bytes(1)),
       CardBuildError{Kind::TooManyBindings, {9, 8}}},
      {"a binding of 12,289 bytes", addr, "A", std::nullopt, {proto::Bytes(1), proto::Bytes(12289)},
       CardBuildError{Kind::BindingTooLarge, {12289, 12288}}},
      {"a display name that is not UTF-8", addr, "\xC3", std::nullopt, {}, CardBuildError{Kind::Encoding}},
  };
  for (const auto& c : cases) {
    auto card = sign_contact_card(*key_, c.address, c.display_name, c.avatar, c.bindings, 7);
    if (!c.want) {
      ASSERT_TRUE(card) << c.name;
      EXPECT_TRUE(verify_contact_card_signature(*card)) << c.name;
    } else {
      ASSERT_FALSE(card) << c.name;
      EXPECT_EQ(card.error(), *c.want) << c.name;
    }
  }
}

TEST_F(ContactCards, SigningFailureGivesNoCard) {
  // Declared before scope so that it outlives it, since locals are destroyed in reverse order.
  FailingRandomSource failing;
  ScopedRandomSource scope(failing);
  auto card = sign_contact_card(*key_, address(), "Alice", std::nullopt, {}, 1);
  ASSERT_FALSE(card);
  EXPECT_EQ(card.error().kind, Kind::Signing);
  // The builder's error keeps the underlying cause, so a caller can tell a failed random source
  // from other signing failures.
  EXPECT_EQ(card.error().crypto, CryptoError::Rng);
}

TEST_F(ContactCards, RequestCarriesTheCard) {
  auto card = sign_contact_card(*key_, address(), "Alice", std::nullopt, {}, 1);
  ASSERT_TRUE(card);
  proto::Introduction intro{*proto::AddressText::copy("carol.0000-0000-0000"), 99, {}};
  auto request = proto::make_contact_request(*card, std::string(280, 'x'), proto::ContactProof{intro});
  ASSERT_TRUE(request);
  auto back = proto::decode_versioned<proto::ContactRequest>(*proto::encode_versioned(*request));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *request);
  // The card's signature still verifies inside the request, so it depends on the card alone and
  // not on what surrounds it.
  EXPECT_TRUE(verify_contact_card_signature(back->card));
}

}  // namespace
}  // namespace vantrel::crypto
