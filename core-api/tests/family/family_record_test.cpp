/*
 * Takes a family through its life on both sides, the organiser's state and the member's, first as
 * plain state changes and then against a billing double. The organiser creates the family and
 * issues an invitation text; the member turns it into a record and a join request; approval
 * returns a binding text, which the member checks and then marks as bound. The same optional state
 * holds either role, so calls meant for the other role or for an empty state are refused. Refusals
 * are compared with a copy taken beforehand to show that nothing changed. The last two tests
 * require a member record to appear after the billing service has accepted the claim, for families
 * and organisations alike.
 */
#include "vantrel/api/family/family_record.hpp"

#include <gtest/gtest.h>

#include "vantrel/api/business/org_join.hpp"
#include "vantrel/api/family/family_join.hpp"
#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/proto/org/invitation.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/billing_double.hpp"
#include "vantrel/testing/fixed_identity.hpp"

namespace vantrel::api::family {
namespace {

using proto::ErrorKind;

// Time is passed into the calls as an argument, so this fixed value lets the expiry limits be
// tested to the second.
constexpr std::uint64_t kNow = 1'800'000'000;

// Built on first use and shared by the tests of this file. The three identities use different
// numbers (11, 12, 13) and so stand for three different users.
const crypto::IdentityKey& org_user_key() {
  static const crypto::IdentityKey k = testing::fixed_identity(11);
  return k;
}
const crypto::IdentityKey& member_key() {
  static const crypto::IdentityKey k = testing::fixed_identity(12);
  return k;
}
// A user address depends on both the public key and the handle, so the same key with another
// handle would be another user.
proto::UserAddress organizer_user() {
  return crypto::user_fingerprint(org_user_key().public_key().view(), "olga");
}
proto::UserAddress member_user() {
  return crypto::user_fingerprint(member_key().public_key().view(), "max");
}
proto::UserAddress other_user() {
  static const crypto::IdentityKey k = testing::fixed_identity(13);
  return crypto::user_fingerprint(k.public_key().view(), "eve");
}

// Each call makes a new family with its own signing key, even though the domain text is the same.
// Tests rely on that to get a second family that differs in its key alone.
proto::FamilyState organised() {
  proto::FamilyState state;
  EXPECT_TRUE(create_family(state, "  Smith.Example. "));
  return state;
}

// The state must be present and hold an organiser: std::get throws on a member record, and an
// empty optional must not be dereferenced.
const proto::Organizer& organizer(const proto::FamilyState& s) {
  return std::get<proto::Organizer>(*s);
}

// The member side as a claimed invitation leaves it.
proto::FamilyState joined(const std::string& invite_text) {
  // Reading checks the expiry against kNow, so the text must still be current. No seat is claimed
  // here, and the record gets a default-made token in place of one that a service has accepted.
  auto invitation = read_family_invitation(invite_text, kNow);
  EXPECT_TRUE(invitation);
  crypto::Key32 token;
  return proto::FamilyRecord(family_member_record(*invitation, token));
}

TEST(FamilyRecordTest, CreateNormalisesTheDomainAndDescribesItsSetUp) {
  proto::FamilyState state;
  auto setup = create_family(state, "  Smith.Example. ");
  ASSERT_TRUE(setup);
  // "  Smith.Example. " loses its spaces, its capitals and its final dot; the texts below are all
  // built from that form.
  EXPECT_EQ(organizer(state).domain.str(), "smith.example");
  EXPECT_EQ(setup->domain, "smith.example");
  // The record name ends in a dot and is thus absolute, unlike the stored domain, so a zone editor
  // does not append the zone to it.
  EXPECT_EQ(setup->txt_name, "_vantrel.smith.example.");
  EXPECT_EQ(setup->org_fp.size(), 52u);
  EXPECT_EQ(setup->txt_value, "v=vantrel1; org=" + setup->org_fp);
  EXPECT_EQ(setup->well_known_url, "https://smith.example/.well-known/vantrel");
  EXPECT_EQ(setup->well_known_body, setup->txt_value + "\n");
  // The set-up is derived from the stored state and can be shown again later; it need not be kept
  // from the creation.
  EXPECT_EQ(family_domain_setup(state).value(), *setup);
  EXPECT_EQ(organizer(state).seed.size(), 64u);
  // The stored seed rebuilds the same key.
  auto key = family_signing_key(organizer(state)).value();
  const auto pub = crypto::identity_public_key_bytes(key);
  // The digest that members compare against is the BLAKE3 hash of the public key. Recomputing it
  // from the key rebuilt out of the seed ties seed, key and digest together.
  EXPECT_EQ(family_org_digest(state), crypto::blake3_hash(proto::ByteView(pub)));
  // The row written and read back is the same state.
  auto row = proto::encode_family_state(state).value();
  EXPECT_EQ(proto::decode_family_row(row).value(), state);

  // A second family, or one over a member record, is refused and changes nothing.
  const auto before = state;
  EXPECT_EQ(create_family(state, "other.example").error(), ErrorKind::AlreadyInitialized);
  EXPECT_EQ(state, before);
  proto::FamilyState empty;
  // A text that is not a domain fails before anything is stored, so the state is still empty for
  // the checks that follow.
  EXPECT_EQ(create_family(empty, "not a domain").error(), ErrorKind::InvalidAddress);
  EXPECT_FALSE(family_present(empty));
  EXPECT_EQ(family_domain_setup(empty).error(), ErrorKind::NotFound);
  EXPECT_EQ(family_id_of(empty).error(), ErrorKind::NotFound);
}

TEST(FamilyRecordTest, InviteApproveBindAndRevoke) {
  auto state = organised();
  auto invite = family_add_member(state, " max ", organizer_user(), kNow);
  ASSERT_TRUE(invite);
  EXPECT_TRUE(invite->text.starts_with("vantrel-family:"));
  EXPECT_EQ(invite->member.address.str(), "max@smith.example");
  // Invitations last 14 days: 14 * 86,400 = 1,209,600 seconds.
  EXPECT_EQ(invite->member.expires_at, kNow + 1'209'600);
  // The same live name again is taken.
  EXPECT_EQ(family_add_member(state, "max", organizer_user(), kNow).error(),
            ErrorKind::HandleUnavailable);

  // The member side: its record from the text, its join request.
  auto member_state = joined(invite->text);
  const auto& member = std::get<proto::Member>(*member_state);
  EXPECT_EQ(member.organizer.str(), proto::fmt_user_address(organizer_user()));
  // The member learns the family's key digest from the invitation. It is what later tells a
  // binding of this family from one signed by another key.
  EXPECT_EQ(member.org_digest, family_org_digest(state));
  auto request = family_join_request_text(member_state, member_user());
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->starts_with("vantrel-family-join:"));

  // Approval binds the address to the requester; a repeat gives a fresh text.
  auto binding_text = approve_family_join(state, *request, kNow);
  ASSERT_TRUE(binding_text);
  EXPECT_EQ(organizer(state).members.items()[0].user->str(),
            proto::fmt_user_address(member_user()));
  // Approving the same user a second time is allowed, so a member who lost the text can be given
  // another; a different user for the address is refused, as the next test shows.
  auto again = approve_family_join(state, *request, kNow + 1);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *binding_text);

  // The member accepts only its own binding from its own family.
  auto accepted = accept_family_binding_text(member_state, *binding_text, member_user());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->mail_address.str(), "max@smith.example");
  EXPECT_EQ(accepted->valid_until - accepted->valid_from, kFamilyBindingLifetime);
  // The binding is genuine but names member_user(), so another user cannot take it up.
  EXPECT_EQ(accept_family_binding_text(member_state, *binding_text, other_user()).error(),
            ErrorKind::VerificationFailed);
  // The prefix is right but the content is no binding. That is InvalidLink, kept apart from a
  // readable binding that fails its check.
  EXPECT_EQ(accept_family_binding_text(member_state, "vantrel-binding:AAAA", member_user()).error(),
            ErrorKind::InvalidLink);
  // A binding signed by another family's key is refused.
  auto other = organised();
  // The second family has the same domain, and its binding carries the same address and user. The
  // signing key is the one thing that can make the member refuse it.
  ASSERT_TRUE(set_family_own_address(other, "max@smith.example"));
  auto foreign = family_own_binding(other, "max", member_user(), kNow);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(accept_family_binding_text(member_state, crypto::binding_text(*foreign).value(),
                                       member_user())
                .error(),
            ErrorKind::VerificationFailed);
  // Accepting a text checks it and returns the binding without touching the record; marking it
  // bound is a separate step for the caller.
  EXPECT_FALSE(std::get<proto::Member>(*member_state).bound);
  ASSERT_TRUE(family_mark_bound(member_state));
  EXPECT_TRUE(std::get<proto::Member>(*member_state).bound);
  // `state` is the organiser's and holds no member record to mark.
  EXPECT_EQ(family_mark_bound(state).error(), ErrorKind::NotFound);

  // Renewal and revocation of the approved member.
  auto renewed = family_member_binding_text(state, " max@smith.example ", kNow + kYearSecs);
  // Renewal starts a new period at the time given, here a year on. The address may come with
  // spaces around it.
  ASSERT_TRUE(renewed);
  EXPECT_EQ(crypto::parse_binding_text(*renewed).value().valid_from, kNow + kYearSecs);
  // The result has two layers: an error for an address that is not in the family, and an optional
  // that is empty when the member was never approved and there is nothing to revoke.
  auto revoke = family_member_revocation(state, "max@smith.example", kNow + 5);
  ASSERT_TRUE(revoke);
  ASSERT_TRUE(revoke->has_value());
  EXPECT_EQ((*revoke)->revoked_at, kNow + 5);
  EXPECT_EQ(family_member_revocation(state, "nobody@smith.example", kNow).error(),
            ErrorKind::NotFound);
}

TEST(FamilyRecordTest, RefusedJoinRequestsLeaveTheStateAsItWas) {
  auto state = organised();
  auto invite = family_add_member(state, "max", organizer_user(), kNow).value();
  auto member_state = joined(invite.text);
  const std::string request = family_join_request_text(member_state, member_user()).value();
  ASSERT_TRUE(approve_family_join(state, request, kNow));

  // Another user for the bound address: invite_used.
  const std::string other_request = family_join_request_text(member_state, other_user()).value();
  // A request whose MAC is keyed by another secret (a second invitation's).
  auto second = family_add_member(state, "ann", organizer_user(), kNow).value();
  auto ann_state = joined(second.text);
  auto& ann = std::get<proto::Member>(*ann_state);
  // The request still names Ann's invitation but is keyed with Max's secret, so the organiser
  // finds the entry and the MAC does not match.
  ann.invite_secret = invite.member.secret;
  const std::string bad_mac = family_join_request_text(ann_state, member_user()).value();
  // A request for an invitation that expired unapproved.
  auto third = family_add_member(state, "late", organizer_user(), kNow).value();
  const std::string late = family_join_request_text(joined(third.text), member_user()).value();

  // Copied after the invitations have been added, so that any difference found in the loop comes
  // from a refused approval.
  const auto before = state;
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t now;
    ErrorKind want;
  };
  // The late request arrives exactly at its expiry, kNow + 1,209,600, and is refused: an
  // invitation ends at that second, not after it. The padding case appends one '=' to a text that
  // was accepted, so the decoder must take a single spelling.
  const std::vector<Case> cases{
      {"another user", other_request, kNow, ErrorKind::InviteUsed},
      {"bad MAC", bad_mac, kNow, ErrorKind::InvalidInvite},
      {"expired", late, kNow + 1'209'600, ErrorKind::InviteExpired},
      {"not a join text", invite.text, kNow, ErrorKind::InvalidInvite},
      {"padding", request + "=", kNow, ErrorKind::InvalidInvite},
  };
  for (const auto& c : cases) {
    auto r = approve_family_join(state, c.text, c.now);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
    EXPECT_EQ(state, before) << c.name;
  }
  // A request to another organiser's family: no member of that address.
  auto stranger = organised();
  // The other family has the same domain but no members, so the address in the request matches no
  // invitation.
  EXPECT_EQ(approve_family_join(stranger, request, kNow).error(), ErrorKind::InvalidInvite);
  proto::FamilyState none;
  // With no family at all the answer is NotFound, whereas a family that does not know the request
  // reports InvalidInvite.
  EXPECT_EQ(approve_family_join(none, request, kNow).error(), ErrorKind::NotFound);
}

TEST(FamilyRecordTest, OwnAddressMembersLimitAndViews) {
  auto state = organised();
  auto invite = family_add_member(state, "max", organizer_user(), kNow).value();
  // The organiser cannot take a live member's name, but can take a removed one's.
  EXPECT_EQ(family_own_binding(state, "max", organizer_user(), kNow).error(),
            ErrorKind::HandleUnavailable);
  auto own = family_own_binding(state, "olga", organizer_user(), kNow);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->mail_address.str(), "olga@smith.example");
  EXPECT_EQ(set_family_own_address(state, "not an address").error(), ErrorKind::InvalidAddress);
  ASSERT_TRUE(set_family_own_address(state, "Olga@Smith.Example"));
  EXPECT_EQ(family_own_address(state), "olga@smith.example");
  EXPECT_EQ(family_address("smith.example", "a b").error(), ErrorKind::InvalidAddress);

  // Never approved: nothing to revoke, not an error.
  auto nothing = family_member_revocation(state, "max@smith.example", kNow);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());
  // Asking for a binding of an unapproved member is an error, as there is no user to bind, while
  // the revocation above simply has nothing to do.
  EXPECT_EQ(family_member_binding(state, "max@smith.example", kNow).error(), ErrorKind::NotFound);

  auto& members = std::get<proto::Organizer>(*state).members;
  {
    // The bounded list is taken out, edited as a vector and rebuilt, because from() checks the
    // size limit again. A nonzero `removed_at` is what marks the entry as removed.
    auto list = std::move(members).into_vector();
    list[0].removed_at = kNow + 1;
    members =
        proto::BoundedList<proto::FamilyMember, proto::kFamilyMembersMax>::from(std::move(list))
            .value();
  }
  // Max's name is free now. Issuing this binding does not change the organiser's own address,
  // which is still Olga's in the view below.
  EXPECT_TRUE(family_own_binding(state, "max", organizer_user(), kNow));

  // Fifteen more live entries fill the list; the removed one is dropped for the sixteenth.
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(family_add_member(state, "m" + std::to_string(i), organizer_user(), kNow)) << i;
  }
  EXPECT_EQ(family_members(state).size(), 16u);
  ASSERT_TRUE(family_add_member(state, "m15", organizer_user(), kNow));
  EXPECT_EQ(family_members(state).size(), 16u);
  const auto full = state;
  EXPECT_EQ(family_add_member(state, "m16", organizer_user(), kNow).error(), ErrorKind::FamilyFull);
  EXPECT_EQ(state, full);

  // Views: statuses of the organiser's members, the member's domain after its first '@'.
  auto view = family_membership_record(state, kNow + 1'209'600);
  EXPECT_EQ(view.role, "organizer");
  // Six is the number of users in the plan and separate from the 16 entries that the member list
  // can hold.
  EXPECT_EQ(view.max_users, 6u);
  EXPECT_EQ(view.address, "olga@smith.example");
  EXPECT_TRUE(view.bound);
  ASSERT_EQ(view.members.size(), 16u);
  EXPECT_EQ(view.members[0].status, ipc::MemberInviteStatus::Expired);
  EXPECT_EQ(family_membership_record(state, kNow).members[0].status,
            ipc::MemberInviteStatus::Invited);
  // The invitation text still reads although the organiser has since dropped its entry: the member
  // side works from the text alone.
  auto member_view = family_membership_record(joined(invite.text), kNow);
  EXPECT_EQ(member_view.role, "member");
  EXPECT_EQ(member_view.domain, "smith.example");
  EXPECT_EQ(member_view.max_users, 6u);
  EXPECT_TRUE(member_view.members.empty());
  EXPECT_EQ(family_membership_record(proto::FamilyState{}, kNow).role, "none");

  // A year counts as elapsed at the exact second: one second short is false, kYearSecs is true.
  EXPECT_FALSE(year_elapsed(kNow, kNow + kYearSecs - 1));
  EXPECT_TRUE(year_elapsed(kNow, kNow + kYearSecs));
  // Start plus a year would overflow here, so the limit stops at UINT64_MAX. One below it is not
  // elapsed; UINT64_MAX itself is, although just five seconds have passed. A wrapped sum would
  // report true in both cases.
  EXPECT_FALSE(year_elapsed(UINT64_MAX - 5, UINT64_MAX - 1));
  EXPECT_TRUE(year_elapsed(UINT64_MAX - 5, UINT64_MAX));
}

// ---------------------------------------------------------------------------------------------

net::BillingClient billing_client_of(const std::string& url) {
  auto client = net::billing_client_new(url, net::ServiceClientOptions{nullptr, {}, {}});
  // Throws because a function that returns a value cannot use a fatal assertion; googletest
  // reports the exception as a failure.
  if (!client) throw std::runtime_error("billing client");
  return std::move(*client);
}

TEST(FamilyRecordTest, MarkingAMemberRemoved) {
  auto state = organised();
  const auto invite = family_add_member(state, "max", organizer_user(), kNow).value();
  const proto::FamilyState before = state;
  proto::FamilyState none;
  EXPECT_EQ(family_mark_removed(none, "max@smith.example", kNow).error(), ErrorKind::NotFound);
  EXPECT_EQ(family_mark_removed(state, "ann@smith.example", kNow).error(), ErrorKind::NotFound);
  EXPECT_EQ(state, before);
  // The trimmed address; a clock before 1970 still leaves the entry removed, not live.
  EXPECT_EQ(family_mark_removed(state, " max@smith.example ", 0).value(), invite.member.id);
  // Zero in `removed_at` stands for a live entry, so a removal at time 0 is stored as 1.
  EXPECT_EQ(organizer(state).members[0].removed_at, 1u);
  // The invitation would still be open at kNow, but removal takes precedence over the expiry when
  // the status is worked out.
  EXPECT_EQ(family_membership_record(state, kNow).members[0].status,
            ipc::MemberInviteStatus::Removed);
  // Only a live member is removed: the second time there is none.
  EXPECT_EQ(family_mark_removed(state, "max@smith.example", kNow).error(), ErrorKind::NotFound);
}

TEST(JoinWithInviteE2e, TheFamilyChangesOnlyAfterTheServiceAcceptedTheClaim) {
  testing::BillingDouble billing;
  rt::Runtime runtime{rt::workers(1)};
  auto organiser = organised();
  const auto family_id = family_id_of(organiser).value();
  // The family id serves as the bearer key for billing, and the double files subscriptions under
  // the resulting header. The seat call below must use the same id or it would find no plan.
  const std::string payer = *net::billing_auth_header(
      net::BillingAuth::bearer(crypto::Key32(std::span<const std::uint8_t, 32>(family_id))));
  proto::SubscriptionStatus family_plan;
  family_plan.state = proto::SubscriptionState::Active;
  family_plan.plan = proto::PlanTier::Family;
  family_plan.paid_until = kNow + 1000;
  billing.set_subscription(payer, family_plan);
  auto invite = family_add_member(organiser, "max", organizer_user(), kNow).value();
  // The organiser's invite registers the seat's digest.
  auto seats = rt::block_on(
      runtime.handle(),
      net::family_seats_call(
          billing_client_of(billing.base_url()),
          net::BillingAuth::bearer(crypto::Key32(std::span<const std::uint8_t, 32>(family_id))),
          invite.member.id,
          crypto::Key32(std::span<const std::uint8_t, 32>(invite.member.secret.bytes))));
  ASSERT_TRUE(seats);

  // The state is passed by reference, so each caller can see whether a refused join has left
  // anything behind.
  const auto join = [&](proto::FamilyState& state, const std::string& text, std::uint64_t now) {
    return rt::block_on(
        runtime.handle(),
        join_family_with_invite(state, billing_client_of(billing.base_url()), text, now));
  };

  // Refusals before any call: a text of the other kind, expiry now, too far ahead.
  proto::Invitation far = proto::parse_family_invite_text(invite.text).value();
  // The window ahead is 30 days, 2,592,000 seconds. One second more is refused locally, while the
  // exact limit is kept in `edge_text` for the end of the test.
  far.expires_at = kNow + 2'592'001;
  const std::string far_text = proto::encode_family_invite_text(far).value();
  far.expires_at = kNow + 2'592'000;
  const std::string edge_text = proto::encode_family_invite_text(far).value();
  // The same invitation in the organisation's text form: the kind of text is what gets it refused.
  const std::string org_text =
      proto::encode_invite_text(far, proto::InviteKind::Organisation).value();
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t now;
    ErrorKind want;
  };
  // "Expiring now" is joined at exactly `expires_at`, which already counts as expired. The current
  // time differs for that case, so it is part of the table.
  const std::vector<Case> before_claim{
      {"organisation text", org_text, kNow, ErrorKind::InvalidInvite},
      {"expiring now", invite.text, invite.member.expires_at, ErrorKind::InviteExpired},
      {"30 days and a second ahead", far_text, kNow, ErrorKind::InvalidInvite},
      {"garbage", "vantrel-family:!!", kNow, ErrorKind::InvalidInvite},
  };
  for (const auto& c : before_claim) {
    proto::FamilyState state;
    auto r = join(state, c.text, c.now);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
    EXPECT_FALSE(state) << c.name;
  }
  EXPECT_EQ(billing.calls().size(), 1u);  // only the seat purchase

  // A refused claim (the service's reason 0: used; another reason as mapped) stores nothing.
  for (const auto& [reply, want] : std::vector<std::pair<testing::TestReply, ErrorKind>>{
           {testing::BillingDouble::refusal(409, 0), ErrorKind::InviteUsed},
           {testing::BillingDouble::refusal(402, 4), ErrorKind::PaymentRequired},
           {testing::TestReply::with_body(200, {0, 0, 9}), ErrorKind::VerificationFailed}}) {
    billing.script("/v1/family/claim", {reply});
    proto::FamilyState state;
    auto r = join(state, invite.text, kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), want);
    EXPECT_FALSE(state);
  }

  // Accepted: the member record, the plan with six users.
  proto::FamilyState state;
  auto status = join(state, invite.text, kNow);
  ASSERT_TRUE(status) << int(status.error());
  EXPECT_EQ(status->state, proto::SubscriptionState::Active);
  // The plan above sets no `max_users`, yet the status reports the six of a family plan.
  EXPECT_EQ(status->max_users, 6u);
  EXPECT_EQ(status->paid_until, kNow + 1000);
  ASSERT_TRUE(state);
  const auto& member = std::get<proto::Member>(*state);
  EXPECT_EQ(member.address.str(), "max@smith.example");
  // Claiming the seat makes a member, but the address stays unbound until the organiser's binding
  // is accepted.
  EXPECT_FALSE(member.bound);
  // The claim was authorised with the seat token now in the member record. The service noted the
  // same header as the claimant, so the stored token is the one that holds the seat.
  const std::string seat_auth = *net::billing_auth_header(net::BillingAuth::seat(
      crypto::Key32(std::span<const std::uint8_t, 32>(member.seat_token.bytes))));
  EXPECT_EQ(billing.calls().back().authorization, seat_auth);
  EXPECT_EQ(billing.seats(payer).at(0).claimed_by, seat_auth);

  // Twice: already a member, nothing sent.
  const auto calls = billing.calls().size();
  // An existing record is refused before the network is used, as the unchanged call count shows.
  EXPECT_EQ(join(state, invite.text, kNow).error(), ErrorKind::AlreadyInitialized);
  EXPECT_EQ(billing.calls().size(), calls);
  // Another account with the same text: the seat is taken (reason 8 maps as rejected).
  proto::FamilyState second;
  EXPECT_EQ(join(second, invite.text, kNow).error(), ErrorKind::ServerRejected);
  EXPECT_FALSE(second);
  // Thirty days ahead exactly passes the window: the service answers (its seat is taken).
  proto::FamilyState edge;
  // ServerRejected, and not InvalidInvite, is the proof here: the text passed the local window
  // check and reached the service, where its seat was already taken.
  EXPECT_EQ(join(edge, edge_text, kNow).error(), ErrorKind::ServerRejected);
}

TEST(JoinWithInviteE2e, AnOrganisationMemberRecordOnlyAfterTheClaim) {
  testing::BillingDouble billing;
  rt::Runtime runtime{rt::workers(1)};
  // The organisation's seat for the invitation, registered with its billing key.
  const crypto::Key32 org_billing_key(
      std::span<const std::uint8_t, 32>(std::array<std::uint8_t, 32>{7}));
  proto::SubscriptionStatus business;
  business.state = proto::SubscriptionState::Active;
  business.plan = proto::PlanTier::Business;
  business.max_users = 25;
  billing.set_subscription(*net::billing_auth_header(net::BillingAuth::bearer(org_billing_key)),
                           business);
  const crypto::Key32 secret = crypto::random_key32().value();
  proto::Digest32 org_id{};
  org_id.fill(0x0D);
  // One invitation is encoded in both text forms below, so the two joins differ in the kind of
  // text and in nothing else. It runs for an hour, well inside the accepted window.
  auto invitation =
      proto::make_invitation(secret.view(), proto::parse_mail_address("kim@org.example").value(),
                             organizer_user(), org_id, kNow + 3600)
          .value();
  const std::string org_text =
      proto::encode_invite_text(invitation, proto::InviteKind::Organisation).value();
  const std::string family_text = proto::encode_family_invite_text(invitation).value();
  // An organisation's seat is registered through the same call as a family's; the bearer key
  // decides which subscription it belongs to.
  ASSERT_TRUE(rt::block_on(
      runtime.handle(),
      net::family_seats_call(billing_client_of(billing.base_url()),
                             net::BillingAuth::bearer(org_billing_key), proto::Id16{1}, secret)));
  const auto join = [&](proto::BusinessState& state, const std::string& text) {
    return rt::block_on(
        runtime.handle(),
        business::join_with_invite(state, billing_client_of(billing.base_url()), text, kNow));
  };

  // The same state goes through two refusals and then the accepted join. Anything left behind by a
  // refusal would turn the last one into AlreadyInitialized.
  proto::BusinessState state;
  EXPECT_EQ(join(state, family_text).error(), ErrorKind::InvalidInvite);
  billing.script("/v1/family/claim", {testing::BillingDouble::refusal(409, 0)});
  EXPECT_EQ(join(state, org_text).error(), ErrorKind::InviteUsed);
  EXPECT_FALSE(state.org);

  auto status = join(state, org_text);
  ASSERT_TRUE(status) << int(status.error());
  // The number of users comes from the organisation's subscription, 25 as set above.
  EXPECT_EQ(status->max_users, 25u);
  ASSERT_TRUE(state.org);
  const auto& member = std::get<proto::MemberState>(*state.org);
  EXPECT_EQ(member.membership.address.view(), "kim@org.example");
  EXPECT_EQ(member.membership.invited_by.view(), proto::fmt_user_address(organizer_user()));
  EXPECT_EQ(member.membership.org_id, org_id);
  // As with a family, the claim gives membership while the address is still unbound, and no
  // request to an administrator has been made.
  EXPECT_FALSE(member.membership.bound);
  EXPECT_FALSE(member.admin_request);
  const auto calls = billing.calls().size();
  // The second join is refused from the stored record, and the count below shows that no further
  // call went out.
  EXPECT_EQ(join(state, org_text).error(), ErrorKind::AlreadyInitialized);
  EXPECT_EQ(billing.calls().size(), calls);
}

}  // namespace
}  // namespace vantrel::api::family
