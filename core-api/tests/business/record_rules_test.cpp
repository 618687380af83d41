// The small record rules of organisations, families and the account: invitation statuses, the
// handover grant's bounds, the approval digest and the deletion notice check.

#include "vantrel/api/business/record_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrel/api/business/business_status.hpp"
#include "vantrel/api/family/family_record.hpp"
#include "vantrel/crypto/identity/account_delete.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/proto/identity/account_delete.hpp"
#include "vantrel/proto/org/handover.hpp"
#include "vantrel/testing/fixed_identity.hpp"

namespace vantrel::api {
namespace {

using ipc::MemberInviteStatus;
using S = MemberInviteStatus;

// The cases fix the order of the rule: a removal, whether on the record or on the member, comes
// first, then a bound user (Approved), then a joined member (Joined), then the expiry, and Invited
// is what remains. Swapping two steps changes a status, for example a bound invitation past its
// expiry would show Expired instead of Approved.
TEST(RecordRulesInvitation, FirstRuleThatApplies) {
  constexpr std::uint64_t kNow = 1'000;
  struct Case {
    const char* what;
    std::optional<std::string> user_id;
    std::uint64_t expires_at;
    std::uint64_t removed_at;
    std::optional<InvitationMember> member;
    S status;
  };
  // An invitation is open only while expires_at is greater than now: with now at 1000, an expiry
  // of 1001 is Invited and 1000 is already Expired. InvitationMember takes the removed mark first
  // and the joined mark second.
  const std::vector<Case> cases = {
      {"open", std::nullopt, kNow + 1, 0, std::nullopt, S::Invited},
      {"expiry equal to now", std::nullopt, kNow, 0, std::nullopt, S::Expired},
      {"expiry passed", std::nullopt, kNow - 1, 0, std::nullopt, S::Expired},
      {"bound with removal", "u1", kNow + 1, 5, std::nullopt, S::Removed},
      {"bound after expiry", "u1", kNow - 1, 0, std::nullopt, S::Approved},
      {"member removed", "u1", kNow + 1, 0, InvitationMember{true, true}, S::Removed},
      {"member joined, unbound", std::nullopt, kNow - 1, 0, InvitationMember{false, true},
       S::Joined},
      {"bound and joined", "u1", kNow + 1, 0, InvitationMember{false, true}, S::Approved},
      {"member neither", std::nullopt, kNow + 1, 0, InvitationMember{}, S::Invited},
  };
  for (const auto& c : cases) {
    // The 10 is invited_at. The view has to pass the address, user and times through unchanged,
    // whatever status it picks.
    const InvitationRecord record{"ada@example.org", c.user_id, 10, c.expires_at, c.removed_at};
    const auto v = invitation_status_view(record, c.member, kNow);
    EXPECT_EQ(v.status, c.status) << c.what;
    EXPECT_EQ(v.address, "ada@example.org") << c.what;
    EXPECT_EQ(v.user_id, c.user_id) << c.what;
    EXPECT_EQ(v.invited_at, 10u) << c.what;
    EXPECT_EQ(v.expires_at, c.expires_at) << c.what;
    EXPECT_EQ(v.removed_at, c.removed_at) << c.what;
  }
}

// The organisation view, the business seat rows and the family view show what the rule shows,
// for the same invitation (the seat rows with the seat's marks, the others without any).
TEST(RecordRulesInvitation, EveryScreenShowsTheRule) {
  constexpr std::uint64_t kNow = 1'000;
  struct Case {
    const char* what;
    bool bound;
    std::uint64_t expires_at;
    std::uint64_t removed_at;
    std::optional<proto::SeatEntry> seat;  // its flag: claimed; its first time: released
  };
  // The id repeats the invite_id of the entry built below, so seat and invitation belong to the
  // same member.
  const auto seat = [](bool claimed, std::uint64_t released) {
    proto::Id16 id;
    id.fill(7);
    return proto::SeatEntry{id, claimed, released, 0};
  };
  // The seat cases are where the screens may differ. For the claimed, unbound seat that has run
  // out, the rule gives Expired without marks and Joined with them; for the released seat it gives
  // Approved without marks and Removed with them. An unclaimed, unreleased seat changes nothing.
  const std::vector<Case> cases = {
      {"open", false, kNow + 1, 0, std::nullopt},
      {"run out", false, kNow, 0, std::nullopt},
      {"bound", true, kNow + 1, 0, std::nullopt},
      {"bound after expiry", true, kNow - 1, 0, std::nullopt},
      {"bound and removed", true, kNow + 1, 3, std::nullopt},
      {"claimed seat, unbound, run out", false, kNow - 1, 0, seat(true, 0)},
      {"bound, claimed seat", true, kNow + 1, 0, seat(true, 0)},
      {"released seat", true, kNow + 1, 0, seat(true, 9)},
      {"unclaimed seat", false, kNow + 1, 0, seat(false, 0)},
  };
  const std::string user = "ben.0dct-35r3-wbdj";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const InvitationRecord record{"ben@acme.test", c.bound ? std::optional(user) : std::nullopt, 10,
                                  c.expires_at, c.removed_at};
    // The expected view for the organisation and family screens in every case, since neither of
    // them sees seat marks.
    const auto without_member = invitation_status_view(record, std::nullopt, kNow);

    // The same invitation is now built in each screen's own record type. All fields must match
    // those of record above, or the comparisons fail over the data and not over the rule.
    proto::OrgMember entry;
    entry.invite_id.fill(7);
    entry.address = proto::MailAddressText::copy(record.address).value();
    // Left empty when the case is unbound, since a present user id is what makes an invitation
    // bound.
    if (c.bound) entry.user_id = proto::AddressText::copy(user).value();
    entry.invited_at = 10;
    entry.expires_at = c.expires_at;
    entry.removed_at = c.removed_at;
    EXPECT_EQ(ipc::member_invite_view(entry, kNow), without_member);

    proto::OrgRecord org;
    ASSERT_TRUE(org.members.push(entry));
    proto::FamilySeatsReply seats;
    // Stays empty without a seat, which tells the rule there is no member information at all; the
    // seats reply is then empty too, and the row must still appear.
    std::optional<InvitationMember> marks;
    if (c.seat) {
      ASSERT_TRUE(seats.seats.push(*c.seat));
      // A nonzero release time counts as removed, whatever its value, and the claimed flag counts
      // as joined: seat(true, 9) becomes {true, true}, which the rule shows as Removed.
      marks = InvitationMember{c.seat->time_a != 0, c.seat->flag};
    }
    EXPECT_EQ(business::member_seat_rows(org, seats, kNow),
              std::vector<ipc::MemberInviteView>{invitation_status_view(record, marks, kNow)});

    proto::FamilyMember member;
    member.address =
        proto::BoundedString<proto::kFamilyAddressMaxLen>::copy(record.address).value();
    if (c.bound) member.user = proto::BoundedString<proto::kFamilyUserMaxLen>::copy(user).value();
    member.invited_at = 10;
    member.expires_at = c.expires_at;
    member.removed_at = c.removed_at;
    proto::Organizer organizer;
    ASSERT_TRUE(organizer.members.push(member));
    const auto family =
        family::family_membership_record(proto::FamilyState(std::move(organizer)), kNow);
    // Compared with the view without marks even in the seat cases, because the family record is
    // given no seats.
    EXPECT_EQ(family.members, std::vector<ipc::MemberInviteView>{without_member});
  }
}

// Every field but the ciphertext has a fixed size and content, so two grants of the same length
// compare equal and the encoded size depends on ciphertext_len alone.
proto::HandoverGrant grant_with(std::size_t ciphertext_len) {
  proto::HandoverGrant g;
  g.org_id.fill(0x0a);
  g.user_id = proto::AddressText::from("ada.0123").value();
  g.public_key.fill(0x04);
  proto::HandoverSealedItem item;
  item.id.fill(0x11);
  item.number = 3;
  item.nonce.fill(0x22);
  item.ciphertext.assign(ciphertext_len, 0x33);
  g.sealed.push_back(item);
  g.extra.emplace();
  g.extra->fill(0x44);
  g.granted_at = 1'700'000'000;
  return g;
}

// A grant round-trips; one that encodes over 262,144 bytes is not written (internal); input over
// the bound is refused unread, and bytes that do not decode are verification_failed.
TEST(RecordRulesHandoverGrant, BoundsAndRefusals) {
  const auto small = grant_with(100);
  const auto bytes = proto::handover_grant_to_bytes(small).value();
  EXPECT_EQ(proto::handover_grant_from_bytes(bytes).value(), small);

  // Find the ciphertext length whose grant encodes to exactly the bound.
  const std::size_t overhead = bytes.size() - 100 - 1;  // the ciphertext and its 1-byte length
  // The length prefix grows from one byte at 100 to three bytes near the bound, so overhead + 3 +
  // at_bound is exactly 262,144. The size check below proves this sum; a field added to the grant
  // is covered by overhead.
  const std::size_t at_bound = proto::kHandoverMaxLen - overhead - 3;
  const auto largest = proto::handover_grant_to_bytes(grant_with(at_bound));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), proto::kHandoverMaxLen);
  EXPECT_EQ(proto::handover_grant_from_bytes(*largest).value(), grant_with(at_bound));
  // One more ciphertext byte leaves the prefix at three bytes, so this grant would encode to
  // 262,145.
  EXPECT_EQ(proto::handover_grant_to_bytes(grant_with(at_bound + 1)).error(),
            proto::ErrorKind::Internal);

  // 262,145 bytes that would decode but for their length: refused before any reading.
  auto over = *largest;
  over.push_back(0);
  ASSERT_EQ(over.size(), proto::kHandoverMaxLen + 1);
  EXPECT_EQ(proto::handover_grant_from_bytes(over).error(), proto::ErrorKind::VerificationFailed);

  struct Bad {
    const char* what;
    proto::Bytes bytes;
  };
  // Each damaged input starts from bytes that decoded above, so its single change is the reason
  // for the refusal.
  auto trailing = bytes;
  trailing.push_back(0);
  auto other_version = bytes;
  // The encoding opens with its version byte.
  other_version[0] = 1;
  auto cut = bytes;
  cut.pop_back();
  for (const auto& b : std::vector<Bad>{{"empty", {}},
                                        {"trailing byte", trailing},
                                        {"other version", other_version},
                                        {"cut short", cut}}) {
    EXPECT_EQ(proto::handover_grant_from_bytes(b.bytes).error(),
              proto::ErrorKind::VerificationFailed)
        << b.what;
  }
}

TEST(RecordRulesApproval, DigestIsTheHashOfTheVersionedEncoding) {
  proto::ChangeApproval a;
  a.version = 7;
  const auto digest = change_approval_digest(a).value();
  // The expected value is computed here from the encoding itself, so a change to the hash or to
  // the encoded bytes shows up.
  EXPECT_EQ(digest, crypto::blake3_hash(proto::encode_change_approval(a).value()));
  auto b = a;
  // Only the version differs, which shows that it is part of the hashed bytes: a digest made for
  // version 7 does not stand for version 8.
  b.version = 8;
  EXPECT_NE(change_approval_digest(b).value(), digest);
}

// Only this account's own statement for its own address matches.
TEST(RecordRulesDeletionNotice, OnlyTheOwnSignedStatementMatches) {
  // Keys from fixed numbers, so the statements come from the same two accounts on each run.
  const crypto::IdentityKey own = testing::fixed_identity(41);
  const crypto::IdentityKey other = testing::fixed_identity(42);
  const auto own_address = crypto::user_fingerprint(own.public_key().view(), "ada");
  const auto other_address = crypto::user_fingerprint(other.public_key().view(), "bob");
  const auto notice = [](const crypto::IdentityKey& key, const proto::UserAddress& address) {
    auto s = crypto::sign_account_delete(key, address, 1, 1'700'000'000);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this lambda
    // has to return bytes.
    EXPECT_TRUE(s);
    return proto::encode_account_delete(*s).value();
  };
  const proto::Bytes good = notice(own, own_address);
  const proto::Bytes for_other = notice(other, other_address);
  auto tampered = good;
  // Flipping a bit with XOR changes the byte whatever it held, and the length stays the same, so
  // the refusal cannot come from a short input.
  tampered.back() ^= 0x01;

  struct Case {
    const char* what;
    proto::Bytes notice;
    proto::UserAddress own_address;
    bool matches;
  };
  // The third case carries a good signature by the account's own key and is still refused, so the
  // expected address is checked apart from the signature.
  const std::vector<Case> cases = {
      {"own statement", good, own_address, true},
      {"another account's statement", for_other, own_address, false},
      {"own statement, another address expected", good, other_address, false},
      {"signature changed", tampered, own_address, false},
      {"not a statement", proto::Bytes{0, 1, 2}, own_address, false},
      {"empty", {}, own_address, false},
  };
  for (const auto& c : cases) {
    // The key is the account's own in every case here; the check after the loop varies the key
    // while the address still fits.
    EXPECT_EQ(deletion_notice_matches(c.notice, c.own_address, own.public_key().view()), c.matches)
        << c.what;
  }
  // Signed by another key for the own address's handle: the key is not the account's.
  EXPECT_FALSE(deletion_notice_matches(good, own_address, other.public_key().view()));
}

}  // namespace
}  // namespace vantrel::api
