#include <gtest/gtest.h>

#include "vantrel/proto/billing/sponsor_state.hpp"

namespace vantrel::proto {
namespace {

const std::string kUser = "bob.0123-4567-89ab";

std::string user_n(int n) {
  // Distinct canonical addresses: the handle varies, the fingerprint is fixed.
  return "user" + std::to_string(n) + ".0123-4567-89ab";
}

SponsorGrant grant_for(const std::string& address, std::uint64_t expires_at = 1000) {
  SponsorGrant g;
  g.sponsor_id.fill(0x11);
  g.user_address = *BoundedString<47>::copy(address);
  g.scope = SponsorScope::TwoWay;
  g.issued_at = 10;
  g.expires_at = expires_at;
  g.grant_signature.bytes.fill(0x22);
  g.cosignature.bytes.fill(0x33);
  return g;
}

StoredSponsorInvite invite(std::uint8_t id, std::optional<std::string> claimed) {
  StoredSponsorInvite i;
  i.invite_id.fill(id);
  if (claimed) i.claimed_by = *BoundedString<47>::copy(*claimed);
  i.created_at = 5;
  i.expires_at = 5 + 2592000;
  return i;
}

SponsorState sample() {
  SponsorState s;
  s.service_key = HybridPublicKey{};
  s.service_key->bytes.fill(0x44);
  EXPECT_TRUE(add_sponsor_invite(s, invite(1, std::nullopt)));
  EXPECT_TRUE(add_sponsor_invite(s, invite(2, " " + kUser)));  // a claimed-by text may carry spaces
  EXPECT_TRUE(add_sponsor_grant(s, grant_for(kUser)));
  OwnSponsorship own;
  own.sponsor_name = *BoundedString<64>::copy("Example Org");
  own.note = *BoundedString<512>::copy("welcome");
  own.grant = grant_for(kUser, 500);
  s.own = own;
  return s;
}

Bytes encoded(const SponsorState& s) { return *encode_sponsor_state(s); }

TEST(SponsorState, RoundTripWipesTheRow) {
  const SponsorState s = sample();
  Bytes row = encoded(s);
  auto back = decode_sponsor_state(row);
  ASSERT_TRUE(back) << describe(back.error());
  EXPECT_EQ(*back, s);
  EXPECT_TRUE(std::all_of(row.begin(), row.end(), [](std::uint8_t b) { return b == 0; }));

  Bytes bad = encoded(s);
  bad.push_back(0);
  EXPECT_EQ(decode_sponsor_state(bad).error(), ProtoError::trailing_bytes());
  EXPECT_TRUE(std::all_of(bad.begin(), bad.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(SponsorState, RowSizeBound) {
  Bytes over(kMaxSponsorRow + 1, 0);
  EXPECT_EQ(decode_sponsor_state(over).error(),
            ProtoError::length({kMaxSponsorRow + 1, kMaxSponsorRow}));
  // Exactly 8 MiB is read: an empty state padded out with one long note fails only on its end.
  Bytes exact(kMaxSponsorRow, 0);
  EXPECT_EQ(decode_sponsor_state(exact).error(), ProtoError::trailing_bytes());
}

TEST(SponsorState, AddressRules) {
  // A grant address with a leading space refuses the whole row.
  SponsorState s = sample();
  std::vector<SponsorGrant> grants = s.grants.items();
  grants[0].user_address = *BoundedString<47>::copy(" " + kUser);
  s.grants = *BoundedList<SponsorGrant, kMaxSponsorEntries>::from(grants);
  Bytes row = encoded(s);
  EXPECT_EQ(decode_sponsor_state(row).error(), ProtoError::wire_error(WireErrorKind::Custom));
  // A claimed-by address that is not an address at all refuses it too.
  SponsorState t = sample();
  ASSERT_TRUE(add_sponsor_invite(t, invite(3, "nobody")));
  Bytes row2 = encoded(t);
  EXPECT_FALSE(decode_sponsor_state(row2));
  // A grant for a non-canonical address is not added.
  SponsorState u;
  EXPECT_EQ(add_sponsor_grant(u, grant_for("Bob.0123456789AB")).error(), ErrorKind::Internal);
}

TEST(SponsorState, InviteCountBoundsWhenRead) {
  // 1,025 announced with enough bytes left: refused before any invite is read.
  Bytes row = {0x00, 0x00, 0x00, 0x81, 0x08};
  row.resize(row.size() + 1025 * 40, 0xFF);
  EXPECT_EQ(decode_sponsor_state(row).error(), ProtoError::wire_error(WireErrorKind::Custom));
  // With fewer bytes than the count, invites are read until the input ends.
  Bytes short_row = {0x00, 0x00, 0x00, 0x81, 0x08};
  short_row.resize(short_row.size() + 100, 0x00);
  EXPECT_EQ(decode_sponsor_state(short_row).error(),
            ProtoError::wire_error(WireErrorKind::UnexpectedEnd));
}

TEST(SponsorState, SeatsFullAt1024Claimed) {
  SponsorState s;
  for (int i = 0; i < 1024; ++i) {
    ASSERT_TRUE(add_sponsor_invite(
        s, invite(static_cast<std::uint8_t>(i), i < 10 ? std::nullopt : std::optional(user_n(i)))));
  }
  ASSERT_TRUE(add_sponsor_invite(s, invite(0xEE, std::nullopt)));
  EXPECT_EQ(s.invites.size(), 1015u);  // the ten unclaimed ones made room

  SponsorState full;
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(add_sponsor_invite(full, invite(1, user_n(i))));
  const SponsorState before = full;
  EXPECT_EQ(add_sponsor_invite(full, invite(2, std::nullopt)).error(), ErrorKind::SeatsFull);
  EXPECT_EQ(full, before);
}

TEST(SponsorState, GrantReplacementAndCap) {
  SponsorState s;
  ASSERT_TRUE(add_sponsor_grant(s, grant_for(user_n(1))));
  ASSERT_TRUE(add_sponsor_grant(s, grant_for(user_n(2))));
  ASSERT_TRUE(add_sponsor_grant(s, grant_for(user_n(1), 77)));
  ASSERT_EQ(s.grants.size(), 2u);
  EXPECT_EQ(s.grants[0].user_address.view(), user_n(2));
  EXPECT_EQ(s.grants[1].expires_at, 77u);  // replaced and moved to the end

  SponsorState capped;
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(add_sponsor_grant(capped, grant_for(user_n(i))));
  ASSERT_TRUE(add_sponsor_grant(capped, grant_for(user_n(5000))));
  EXPECT_EQ(capped.grants.size(), 1024u);
  EXPECT_EQ(capped.grants[0].user_address.view(), user_n(1));  // the oldest went
}

TEST(SponsorState, StatusOverTime) {
  OwnSponsorship own;
  EXPECT_EQ(own_sponsorship_status(own, 0), "pending");
  own.upgraded = 1;
  EXPECT_EQ(own_sponsorship_status(own, 0), "upgraded");
  own.grant = grant_for(kUser, 1000);
  EXPECT_EQ(own_sponsorship_status(own, 0), "upgraded");
  own.upgraded = 0;
  const std::pair<std::uint64_t, std::string_view> rows[] = {
      {1000, "active"}, {1001, "grace"}, {1000 + 2592000, "grace"}, {1001 + 2592000, "ended"}};
  for (const auto& [now, status] : rows) EXPECT_EQ(own_sponsorship_status(own, now), status) << now;
  EXPECT_EQ(grant_grace_end(UINT64_MAX - 5), UINT64_MAX);
  EXPECT_EQ(grant_state(UINT64_MAX - 5, UINT64_MAX), GrantState::Grace);
}

}  // namespace
}  // namespace vantrel::proto
