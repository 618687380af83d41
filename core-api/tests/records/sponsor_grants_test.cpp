/*
 * Checks how sponsor_grant_set and pinned_hybrid_key treat sponsor states built in memory. Parties
 * signs a grant with its sponsor key and co-signs it with its service key, and state() carries the
 * public halves of the same two keys, so grants and states from one Parties match. The tests then
 * vary the keys, the pin, the grants list or the own record, and look at the two results: book for
 * the users the sponsor covers, own for the account's own grant. The key pairs are shared between
 * tests, while each state is a fresh value that a test may change freely.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../business/sponsor_parties.hpp"
#include "vantrel/api/records/sponsor_grants.hpp"
#include "vantrel/crypto/billing/sponsor_statement.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::api::records {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000;

using business::test::public_of;

struct Parties {
  crypto::IdentityKey sponsor = crypto::generate_identity_key().value();
  crypto::IdentityKey service = crypto::generate_identity_key().value();

  proto::SponsorGrant grant(const std::string& user, std::uint64_t issued_at,
                            proto::SponsorScope scope = proto::SponsorScope::ReplyOnly) const {
    auto issued =
        crypto::issue_sponsor_grant(sponsor, proto::parse_user_address(user).value(), scope);
    // The validity window runs 86,400 seconds from issued_at, so a grant issued at kNow - 100 ends
    // at kNow + 86,300 and still covers kNow.
    return crypto::cosign_sponsor_grant(service, issued.value(), issued_at, issued_at + 86'400)
        .value();
  }
  proto::SponsorState state() const {
    proto::SponsorState s;
    s.issuing_key = public_of(sponsor);
    s.service_key = public_of(service);
    return s;
  }
};

class SponsorGrantsTest : public ::testing::Test {
 protected:
  static const Parties& parties() {
    // gtest makes a new fixture object for each test; the static keeps one set of keys for all of
    // them.
    static const Parties p;
    return p;
  }
};

TEST_F(SponsorGrantsTest, NoSponsorKeyOrNoGrantsGiveNoSet) {
  const auto& p = parties();
  auto no_grants = p.state();
  EXPECT_FALSE(sponsor_grant_set(no_grants, kNow, std::nullopt).book.has_value());
  auto no_key = p.state();
  (void)no_key.grants.push(p.grant("bob.aaaa-bbbb-cccc", kNow - 10));
  // The grant stays in the list, so the absent key alone accounts for the empty result.
  no_key.issuing_key.reset();
  EXPECT_FALSE(sponsor_grant_set(no_key, kNow, std::nullopt).book.has_value());
}

TEST_F(SponsorGrantsTest, ThePinDecidesTheCoSigningKey) {
  const auto& p = parties();
  auto state = p.state();
  (void)state.grants.push(p.grant("bob.aaaa-bbbb-cccc", kNow - 10));
  const proto::Digest32 right = crypto::blake3_hash(state.service_key->view());
  proto::Digest32 wrong = right;
  // Flipping one bit gives a digest sure to differ from the right one.
  wrong[0] ^= 1;

  EXPECT_EQ(pinned_hybrid_key(state, right), state.service_key);
  EXPECT_EQ(pinned_hybrid_key(state, std::nullopt), state.service_key);
  EXPECT_EQ(pinned_hybrid_key(state, wrong), std::nullopt);

  auto pinned = sponsor_grant_set(state, kNow, right);
  ASSERT_TRUE(pinned.book.has_value());
  EXPECT_EQ(pinned.book->sponsor_id, crypto::blake3_hash(state.issuing_key->view()));
  EXPECT_TRUE(pinned.book->grants.contains("bob.aaaa-bbbb-cccc"));
  // Well signed, but the co-signing key is not the pinned one.
  EXPECT_FALSE(sponsor_grant_set(state, kNow, wrong).book.has_value());
}

TEST_F(SponsorGrantsTest, TheNewestGrantPerUserIsKept) {
  const auto& p = parties();
  struct Case {
    std::string what;
    std::vector<std::pair<std::uint64_t, proto::SponsorScope>> grants;
    proto::SponsorScope kept;
  };
  using proto::SponsorScope;
  // The first case lists the newer grant first, so keeping the last entry regardless of time would
  // fail it.
  const std::vector<Case> cases = {
      {"later issue time wins",
       {{kNow - 20, SponsorScope::TwoWay}, {kNow - 100, SponsorScope::ReplyOnly}},
       SponsorScope::TwoWay},
      {"equal times: the later in the list",
       {{kNow - 20, SponsorScope::TwoWay}, {kNow - 20, SponsorScope::ReplyOnly}},
       SponsorScope::ReplyOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto state = p.state();
    for (const auto& [at, scope] : c.grants) {
      (void)state.grants.push(p.grant("bob.aaaa-bbbb-cccc", at, scope));
    }
    auto set = sponsor_grant_set(state, kNow, std::nullopt);
    ASSERT_TRUE(set.book.has_value());
    ASSERT_EQ(set.book->grants.size(), 1u);
    EXPECT_EQ(set.book->grants.begin()->second.scope, c.kept);
  }
}

TEST_F(SponsorGrantsTest, OwnGrants) {
  const auto& p = parties();
  auto state = p.state();
  EXPECT_FALSE(sponsor_grant_set(state, kNow, std::nullopt).own.has_value());
  // An own record without a grant still gives a set, an empty one; without the record there is
  // none.
  state.own.emplace();
  auto pending = sponsor_grant_set(state, kNow, std::nullopt);
  ASSERT_TRUE(pending.own.has_value());
  EXPECT_TRUE(pending.own->grants.empty());
  state.own->grant = p.grant("alice.aaaa-bbbb-cccc", kNow - 5);
  auto active = sponsor_grant_set(state, kNow, std::nullopt);
  ASSERT_TRUE(active.own.has_value());
  EXPECT_EQ(active.own->grants.size(), 1u);
  // The grant is still there and inside its window; the upgrade time alone removes the set.
  state.own->upgraded = kNow;
  EXPECT_FALSE(sponsor_grant_set(state, kNow, std::nullopt).own.has_value());
}

}  // namespace
}  // namespace vantrel::api::records
