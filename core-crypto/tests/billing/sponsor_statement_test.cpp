/*
 * Follows a sponsor grant through its life: the sponsor signs it, the service co-signs it with a
 * time window, and the receiving side turns it into a state and then into a yes or no for a
 * message. The fixture makes the keys and one good grant once, and tests alter copies of that
 * grant to see which check refuses them. Signature, time and state rules are tried apart and
 * through the calls that combine them. The last two tests cover reply tokens and the upgrade
 * statement signed by the service.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "vantrel/crypto/billing/sponsor_statement.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/directory/directory_records.hpp"
#include "vantrel/testing/fixed_identity.hpp"

namespace vantrel::crypto {
namespace {

using ::vantrel::testing::fixed_identity;

using proto::GrantState;
using proto::SponsorGrant;
using proto::SponsorScope;

// A fixed time instead of the clock, so the edges below are exact offsets. The shared grant runs
// from kNow to kNow + 86400.
constexpr std::uint64_t kNow = 1'800'000'000;

// One set of keys and one co-signed grant for the whole suite: hybrid signing is not cheap.
class SponsorGrants : public ::testing::Test {
 protected:
  // The order matters: issuing needs the sponsor key and the user address, and co-signing needs
  // the issued grant and the service key. A failed ASSERT returns from here at once, which leaves
  // grant_ null.
  static void SetUpTestSuite() {
    sponsor_ = new IdentityKey(fixed_identity(1));
    service_ = new IdentityKey(fixed_identity(2));
    user_ = new proto::UserAddress(user_fingerprint(fixed_identity(3).public_key().bytes, "carol"));
    auto issued = issue_sponsor_grant(*sponsor_, *user_, SponsorScope::ReplyOnly);
    ASSERT_TRUE(issued);
    issued_ = new SponsorGrant(*issued);
    auto cosigned = cosign_sponsor_grant(*service_, *issued, kNow, kNow + 86400);
    ASSERT_TRUE(cosigned);
    grant_ = new SponsorGrant(*cosigned);
  }
  static void TearDownTestSuite() {
    delete sponsor_;
    delete service_;
    delete user_;
    delete issued_;
    delete grant_;
  }
  static inline IdentityKey* sponsor_ = nullptr;
  static inline IdentityKey* service_ = nullptr;
  static inline proto::UserAddress* user_ = nullptr;
  static inline SponsorGrant* issued_ = nullptr;
  static inline SponsorGrant* grant_ = nullptr;

  static const proto::HybridPublicKey& sponsor_pub() { return sponsor_->public_key(); }
  static const proto::HybridPublicKey& service_pub() { return service_->public_key(); }
};

TEST_F(SponsorGrants, IssueAndVerify) {
  EXPECT_EQ(issued_->sponsor_id, blake3_hash(sponsor_pub().bytes));
  EXPECT_EQ(issued_->user_address.view(), proto::fmt_user_address(*user_));
  // Issuing signs only the sponsor's part. The times stay zero and the co-signature empty until
  // cosign_sponsor_grant fills them in.
  EXPECT_EQ(issued_->issued_at, 0u);
  EXPECT_EQ(issued_->expires_at, 0u);
  EXPECT_EQ(issued_->cosignature, proto::HybridSignature{});
  EXPECT_TRUE(verify_sponsor_grant_sig(*issued_, sponsor_pub()));
  EXPECT_TRUE(verify_sponsor_grant(*grant_, sponsor_pub(), service_pub(), kNow));
  // The sponsor's signature does not cover the times; the co-signature does.
  SponsorGrant later = *grant_;
  later.expires_at += 1;
  EXPECT_TRUE(verify_sponsor_grant_sig(later, sponsor_pub()));
  EXPECT_EQ(verify_sponsor_cosign(later, service_pub()).error(), SponsorError::BadSignature);
  // Wrong keys.
  EXPECT_EQ(verify_sponsor_grant_sig(*grant_, service_pub()).error(), SponsorError::BadSignature);
  EXPECT_EQ(verify_sponsor_cosign(*grant_, sponsor_pub()).error(), SponsorError::BadSignature);
  proto::HybridPublicKey unparsable;  // all zero: a small-order Ed25519 half
  EXPECT_EQ(verify_sponsor_cosign(*grant_, unparsable).error(), SponsorError::Invalid);
  // Another scope is another statement.
  SponsorGrant two_way = *grant_;
  two_way.scope = SponsorScope::TwoWay;
  EXPECT_EQ(verify_sponsor_grant_sig(two_way, sponsor_pub()).error(), SponsorError::BadSignature);
}

TEST_F(SponsorGrants, AddressMustBeCanonical) {
  SponsorGrant upper = *grant_;
  std::string text(upper.user_address.view());
  // Only the case of the first letter changes, so the text still fits 47 bytes and copy succeeds.
  // Both checks answer Invalid and not BadSignature: the form of the address is refused as such.
  text[0] = static_cast<char>(std::toupper(text[0]));
  upper.user_address = *proto::BoundedString<47>::copy(text);
  EXPECT_EQ(verify_sponsor_grant_sig(upper, sponsor_pub()).error(), SponsorError::Invalid);
  EXPECT_EQ(verify_sponsor_cosign(upper, service_pub()).error(), SponsorError::Invalid);
}

TEST_F(SponsorGrants, CosignWindowAndIssueSlack) {
  // The window may be at most 3'024'000 long, that length included, and must end after it starts:
  // an empty window and a backward one are both refused.
  const struct {
    std::uint64_t issued_at, expires_at;
    bool ok;
  } windows[] = {{kNow, kNow + 3'024'000, true},
                 {kNow, kNow + 3'024'001, false},
                 {kNow, kNow, false},
                 {kNow, kNow - 1, false}};
  for (const auto& w : windows) {
    // Co-signing does not judge the window, so even the bad rows get a signature here and only the
    // verifier turns them down.
    auto g = cosign_sponsor_grant(*service_, *issued_, w.issued_at, w.expires_at);
    ASSERT_TRUE(g);
    auto r = verify_sponsor_cosign(*g, service_pub());
    if (w.ok) {
      EXPECT_TRUE(r) << w.expires_at - w.issued_at;
    } else {
      // In the last row the unsigned difference wraps, so a failure there would print 2^64 - 1 and
      // not -1.
      EXPECT_EQ(r.error(), SponsorError::BadTime) << w.expires_at - w.issued_at;
    }
  }
  // issued_at may lie up to 300 ahead of the checker's time. Both windows here are short enough
  // (700 and 699), so only the distance from kNow can decide: 300 passes and 301 does not.
  auto ahead = cosign_sponsor_grant(*service_, *issued_, kNow + 300, kNow + 1000);
  ASSERT_TRUE(ahead);
  EXPECT_TRUE(verify_sponsor_grant(*ahead, sponsor_pub(), service_pub(), kNow));
  auto too_far = cosign_sponsor_grant(*service_, *issued_, kNow + 301, kNow + 1000);
  ASSERT_TRUE(too_far);
  EXPECT_EQ(verify_sponsor_grant(*too_far, sponsor_pub(), service_pub(), kNow).error(),
            SponsorError::BadTime);
  // The time check comes before any signature work: a grant with broken signatures still gets
  // BadTime.
  SponsorGrant broken = *too_far;
  broken.grant_signature = {};
  EXPECT_EQ(verify_sponsor_grant(broken, sponsor_pub(), service_pub(), kNow).error(),
            SponsorError::BadTime);
}

TEST_F(SponsorGrants, StateAndGraceEdges) {
  // Both edges are inclusive. At exp the grant is still Active, from exp + 1 to exp + 2'592'000 it
  // is in Grace, and one step later it has Ended.
  const std::uint64_t exp = grant_->expires_at;
  EXPECT_EQ(proto::sponsor_grant_state(*grant_, exp), GrantState::Active);
  EXPECT_EQ(proto::sponsor_grant_state(*grant_, exp + 1), GrantState::Grace);
  EXPECT_EQ(proto::sponsor_grant_state(*grant_, exp + 2'592'000 - 1), GrantState::Grace);
  EXPECT_EQ(proto::sponsor_grant_state(*grant_, exp + 2'592'000), GrantState::Grace);
  EXPECT_EQ(proto::sponsor_grant_state(*grant_, exp + 2'592'001), GrantState::Ended);
  SponsorGrant forever = *grant_;
  // Expiry plus grace does not fit in 64 bits here. A wrapped sum would be 2'591'989, far below
  // the current time, and would make the grant look Ended.
  forever.expires_at = UINT64_MAX - 10;
  EXPECT_EQ(proto::sponsor_grant_state(forever, UINT64_MAX), GrantState::Grace);
}

// The receiving side never trusts a grant's times without the service's co-signature: a grant
// whose expiry was moved forward by anyone but the service, or any grant checked without the
// service key, is refused.
TEST_F(SponsorGrants, StateNeedsTheServiceCosignature) {
  const auto& id = grant_->sponsor_id;
  const std::uint64_t ended_at = grant_->expires_at + 2'592'001;
  EXPECT_EQ(check_sponsor_grant(*grant_, id, sponsor_pub(), service_pub(), kNow),
            GrantState::Active);
  EXPECT_EQ(check_sponsor_grant(*grant_, id, sponsor_pub(), service_pub(), grant_->expires_at + 5),
            GrantState::Grace);
  // Grace is a normal result, but an ended grant comes back as the error Expired, so a caller that
  // gets a value knows the grant still counts.
  EXPECT_EQ(check_sponsor_grant(*grant_, id, sponsor_pub(), service_pub(), ended_at).error(),
            SponsorError::Expired);
  // Without the service key nothing about the grant's state is known.
  EXPECT_EQ(check_sponsor_grant(*grant_, id, sponsor_pub(), std::nullopt, kNow).error(),
            SponsorError::Unverified);
  // A forged window (an ended grant given a fresh expiry) keeps a valid sponsor signature and
  // fails the co-signature.
  SponsorGrant forged = *grant_;
  // The forged window contains ended_at and is only 1010 long, so the time rules have nothing
  // against it and the co-signature is what refuses it.
  forged.issued_at = ended_at - 10;
  forged.expires_at = ended_at + 1000;
  EXPECT_TRUE(verify_sponsor_grant_sig(forged, sponsor_pub()));
  EXPECT_EQ(check_sponsor_grant(forged, id, sponsor_pub(), service_pub(), ended_at).error(),
            SponsorError::BadSignature);
  EXPECT_EQ(check_sponsor_grant(forged, id, sponsor_pub(), std::nullopt, ended_at).error(),
            SponsorError::Unverified);
  // A grant of another sponsor.
  proto::Digest32 other{};
  EXPECT_EQ(check_sponsor_grant(*grant_, other, sponsor_pub(), service_pub(), kNow).error(),
            SponsorError::BadSignature);
}

TEST_F(SponsorGrants, ReplyTokensAndSponsoredMessages) {
  const IdentityKey device = fixed_identity(7);
  const IdentityKey other_device = fixed_identity(8);
  proto::Id16 conversation{};
  conversation.fill(0x42);
  proto::Digest32 sponsor{};
  sponsor.fill(0x24);
  EXPECT_EQ(reply_token_expiry(kNow), kNow + 7'776'000);
  // The sum stops at the maximum. Wrapped, it would be 7'775'998 and the token would be long
  // expired.
  EXPECT_EQ(reply_token_expiry(UINT64_MAX - 1), UINT64_MAX);
  auto made = make_reply_token(device, conversation, sponsor, kNow + 100);
  ASSERT_TRUE(made);
  const std::optional<proto::ReplyToken> token = *made;
  EXPECT_TRUE(verify_reply_token(*token, device.public_key()));
  EXPECT_FALSE(verify_reply_token(*token, other_device.public_key()));
  proto::ReplyToken later = *token;
  later.expires_at += 1;
  EXPECT_FALSE(verify_reply_token(later, device.public_key()));

  // The token's signer stands second, so comparing with the first device alone would not be enough
  // to accept it.
  const std::array<proto::HybridPublicKey, 2> devices = {other_device.public_key(),
                                                         device.public_key()};
  const std::optional<SponsorGrant> reply_only = *grant_;
  EXPECT_TRUE(
      sponsored_message_allowed(std::nullopt, kNow, std::nullopt, sponsor, conversation, devices));
  EXPECT_TRUE(sponsored_message_allowed(reply_only, kNow, token, sponsor, conversation, devices));
  // Until the second before expiry.
  EXPECT_TRUE(
      sponsored_message_allowed(reply_only, kNow + 99, token, sponsor, conversation, devices));
  // A token is already dead at its expiry time, unlike a grant, which is still Active at its own.
  EXPECT_FALSE(
      sponsored_message_allowed(reply_only, kNow + 100, token, sponsor, conversation, devices));
  EXPECT_FALSE(
      sponsored_message_allowed(reply_only, kNow, std::nullopt, sponsor, conversation, devices));
  // The token is bound to one conversation, one sponsor and a listed device. Each of the next
  // three calls breaks one of these and leaves the rest intact.
  proto::Id16 other_conversation{};
  EXPECT_FALSE(
      sponsored_message_allowed(reply_only, kNow, token, sponsor, other_conversation, devices));
  EXPECT_FALSE(
      sponsored_message_allowed(reply_only, kNow, token, proto::Digest32{}, conversation, devices));
  EXPECT_FALSE(sponsored_message_allowed(reply_only, kNow, token, sponsor, conversation,
                                         std::span(devices).first(1)));
  std::optional<SponsorGrant> two_way = *grant_;
  // The scope is changed without a new signature and the message still passes, so this call reads
  // the grant's fields and relies on the caller to have verified it before.
  two_way->scope = SponsorScope::TwoWay;
  EXPECT_TRUE(
      sponsored_message_allowed(two_way, kNow, std::nullopt, sponsor, conversation, devices));
  const std::uint64_t ended = grant_->expires_at + 2'592'001;
  EXPECT_FALSE(
      sponsored_message_allowed(two_way, ended, std::nullopt, sponsor, conversation, devices));
}

TEST_F(SponsorGrants, UpgradeStatement) {
  proto::SponsorUpgrade upgrade;
  upgrade.subject.fill(0x61);
  upgrade.stamp = kNow;
  auto bytes = proto::sponsor_upgrade_signing_bytes(upgrade);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 26 + 32 + 5);
  upgrade.signature = *sign_hybrid(*service_, *bytes);
  auto wire = proto::encode_sponsor_upgrade(upgrade);
  ASSERT_TRUE(wire);
  auto read = proto::decode_sponsor_upgrade(*wire);
  ASSERT_TRUE(read);
  // Checks the decoded copy, so the subject, stamp and signature must have survived the wire form
  // for this to pass.
  EXPECT_TRUE(verify_sponsor_upgrade(*read, service_pub()));
  EXPECT_EQ(verify_sponsor_upgrade(*read, sponsor_pub()).error(), SponsorError::BadSignature);
  EXPECT_EQ(verify_sponsor_upgrade(*read, proto::HybridPublicKey{}).error(), SponsorError::Invalid);
  proto::SponsorUpgrade restamped = *read;
  restamped.stamp += 1;
  EXPECT_EQ(verify_sponsor_upgrade(restamped, service_pub()).error(), SponsorError::BadSignature);
  proto::Bytes trailing = *wire;
  trailing.push_back(0);
  EXPECT_EQ(proto::decode_sponsor_upgrade(trailing).error(), proto::ProtoError::trailing_bytes());
}

}  // namespace
}  // namespace vantrel::crypto
