// The organisation's sponsorship calls against the billing double: each goes out as the
// sponsorship key of the key set an administrator's device opens, and nothing goes out for an
// account that cannot open it.

#include "vantrel/api/business/sponsor_billing.hpp"
#include "vantrel/api/business/sponsor_redeem.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "business/org_admin_fixture.hpp"
#include "vantrel/crypto/billing/sponsor_statement.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/net/directory_operations.hpp"
#include "vantrel/platform/org_admin_keys.hpp"
#include "vantrel/proto/billing/sponsor_statement.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/testing/billing_double.hpp"
#include "vantrel/testing/directory_double.hpp"

namespace vantrel::api::business {
namespace {

using proto::ErrorKind;

// Holds the organisation's side of the calls: the key store with the administrator's device key,
// the business state that goes with it, and the two service doubles. SetUp rebuilds the state but
// leaves both doubles as they are. A test that calls it again therefore still sees the earlier
// calls and has to count by difference.
class SponsorBillingTest : public ::testing::Test {
 public:  // the cases' set-up steps reach the members
  void SetUp() override {
    // A known key with a different byte at each position, 0x40, 0x41 and upward. It has to be
    // filled before the state is built from it, and it lets the tests work out the expected header
    // themselves.
    for (std::size_t i = 0; i < sponsorship_.size(); ++i)
      sponsorship_[i] = static_cast<std::uint8_t>(0x40 + i);
    state_ = org_fixture::admin_business_state(store_, sponsorship_, vantrel::testing::kOwnerUser);
  }
  net::BillingClient client() {
    return net::billing_client_new(billing_.base_url(), net::ServiceClientOptions{nullptr, {}, {}})
        .value();
  }
  // Issuing, refreshing and upgrading talk to the directory as well as to billing, so they take
  // this bundle beside the billing client.
  SponsorServices services() const {
    return SponsorServices{net::directory_client_new(directory_.base_url()).value(),
                           billing_.base_url(), std::nullopt};
  }
  // The header value expected on the organisation's calls, worked out from the key the fixture
  // chose and not from anything the code under test returned.
  std::string sponsorship_auth() const {
    return *net::billing_auth_header(net::BillingAuth::bearer(sponsorship_));
  }

  // Members are destroyed in reverse order, so the runtime is still there while the doubles and
  // the store are torn down.
  rt::Runtime runtime_{rt::workers(1)};
  vantrel::testing::BillingDouble billing_;
  vantrel::testing::DirectoryDouble directory_;
  org_fixture::SoftwareStore store_;
  crypto::Key32 sponsorship_;
  // Cases put a MemberState into its org field to act as an account without administrator rights.
  proto::BusinessState state_;
};

TEST_F(SponsorBillingTest, EachCallGoesOutAsTheSponsorshipKey) {
  proto::SponsorshipRequest invite;
  invite.id = proto::Id16{0x5A};
  invite.scope = proto::SponsorScope::ReplyOnly;
  // The key handed to the lambda is the one sponsor_billing_call got by opening the
  // administrator's key set. The test never passes sponsorship_ in, so the header compared below
  // shows where the key came from. Capturing invite by reference holds because block_on finishes
  // before it goes out of scope.
  auto listed = rt::block_on(
      runtime_.handle(),
      sponsor_billing_call(state_, store_, client(), [&](net::BillingClient c, crypto::Key32 key) {
        return net::sponsorship_invite_call(std::move(c), std::move(key), invite);
      }));
  ASSERT_TRUE(listed) << int(listed.error());
  ASSERT_EQ(listed->size(), 1u);
  auto billing =
      rt::block_on(runtime_.handle(),
                   sponsor_billing_call(state_, store_, client(), &net::sponsorship_billing_call));
  ASSERT_TRUE(billing) << int(billing.error());
  const auto calls = billing_.calls();
  // Exactly two requests: opening the key set twice adds none to the service's record.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/v1/org/sponsorships");
  EXPECT_EQ(calls[1].path, "/v1/org/sponsorships/billing");
  for (const auto& c : calls) EXPECT_EQ(c.authorization, sponsorship_auth());
}

TEST_F(SponsorBillingTest, FailuresAnswerTheirKindsAndAKeyThatDoesNotOpenSendsNothing) {
  struct Case {
    const char* what;
    // Runs after SetUp has brought back a working administrator, so each case breaks one thing
    // only.
    std::function<void(SponsorBillingTest&)> setup;
    ErrorKind expected;
    // Requests expected to reach the double: 0 when the key set does not open.
    std::size_t calls;
  };
  // The first two cases fail before a request goes out. The last two fail after exactly one, so
  // neither a busy service nor an unreadable reply is tried again.
  const Case cases[] = {
      {"a member's state", [](SponsorBillingTest& t) { t.state_.org = proto::MemberState{}; },
       ErrorKind::NotAdmin, 0},
      {"the device key is gone", [](SponsorBillingTest& t) { t.store_.forget(); },
       ErrorKind::HardwareUnavailable, 0},
      {"the service is busy",
       [](SponsorBillingTest& t) {
         t.billing_.script("/v1/org/sponsorships",
                           {vantrel::testing::BillingDouble::refusal(429, 6)});
       },
       ErrorKind::RateLimited, 1},
      {"a reply that does not read",
       [](SponsorBillingTest& t) {
         t.billing_.script("/v1/org/sponsorships",
                           {vantrel::testing::TestReply::with_body(200, {0, 0, 9})});
       },
       ErrorKind::VerificationFailed, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the case before: the state is an administrator's again and the store holds a key that
    // opens.
    SetUp();
    // The double still holds the calls of earlier cases, so only the difference belongs to this
    // one.
    const std::size_t before = billing_.calls().size();
    c.setup(*this);
    auto answer = rt::block_on(
        runtime_.handle(), sponsor_billing_call(state_, store_, client(), &net::sponsorships_call));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.expected);
    EXPECT_EQ(billing_.calls().size() - before, c.calls);
  }
}

TEST_F(SponsorBillingTest, TheSeatListNamesEachSeatsStateAndPrice) {
  // Two seats, 0x21 for replies only and 0x22 for both ways. The local list below marks only the
  // second as claimed.
  for (std::uint8_t id : {0x21, 0x22}) {
    proto::SponsorshipRequest invite;
    invite.id = proto::Id16{id};
    invite.scope = id == 0x21 ? proto::SponsorScope::ReplyOnly : proto::SponsorScope::TwoWay;
    ASSERT_TRUE(rt::block_on(runtime_.handle(),
                             sponsor_billing_call(state_, store_, client(),
                                                  [&](net::BillingClient c, crypto::Key32 key) {
                                                    return net::sponsorship_invite_call(
                                                        std::move(c), std::move(key), invite);
                                                  })));
  }
  // Who claimed a seat comes from the account's own list, not from the service. Only 0x22 is in
  // it, so the first seat has no user and the second names u-two.
  proto::SponsorState known;
  proto::StoredSponsorInvite claimed;
  claimed.invite_id = proto::Id16{0x22};
  claimed.claimed_by = *proto::BoundedString<47>::copy("u-two");
  ASSERT_TRUE(known.invites.push(claimed));

  auto seats =
      rt::block_on(runtime_.handle(), sponsorships_list(state_, store_, client(), known, 300, 700));
  ASSERT_TRUE(seats) << int(seats.error());
  ASSERT_EQ(seats->seats.size(), 2u);
  EXPECT_EQ(seats->seats[0].scope, "reply_only");
  EXPECT_EQ(seats->seats[0].state, "invited");
  EXPECT_EQ(seats->seats[0].user_id, std::nullopt);
  EXPECT_EQ(seats->seats[1].scope, "two_way");
  EXPECT_EQ(seats->seats[1].user_id, "u-two");
  // 300 and 700 are the two seat prices passed in; one seat of each kind makes 300 + 700 = 1,000
  // cents a month.
  EXPECT_EQ(seats->monthly_cents, 1'000u);
  EXPECT_EQ(billing_.calls().back().authorization, sponsorship_auth());

  state_.org = proto::MemberState{};  // a member lists nothing and sends nothing
  const std::size_t before = billing_.calls().size();
  auto refused =
      rt::block_on(runtime_.handle(), sponsorships_list(state_, store_, client(), known, 300, 700));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrorKind::NotAdmin);
  EXPECT_EQ(billing_.calls().size(), before);
}

// The time the remaining cases count from. An invite or grant made now runs until kNow +
// 2'592'000, which is 30 days of 86,400 seconds.
constexpr std::uint64_t kNow = 1'800'000'000;

// A key made of one repeated byte, for places where a public key is only carried and compared and
// nothing is signed with it.
proto::HybridPublicKey test_key(std::uint8_t fill) {
  proto::HybridPublicKey key;
  key.bytes.fill(fill);
  return key;
}

// Takes the id from the invite text itself, so the stored sponsorship is compared with what its
// holder was handed. The invites passed in are made at kNow, so they still parse at that time.
proto::Digest32 invite_sponsor_id(const std::string& text) {
  return proto::parse_sponsor_invite(text, kNow).value().sponsor_id;
}

// An invite reaches the service as its id and the secret's seat digest, and hands the person
// sponsored a text that reads back to the same secret, organisation and label; the account keeps
// the invite only once the service took it.
TEST_F(SponsorBillingTest, AnInviteRegistersTheSeatDigestAndHandsOverItsText) {
  proto::SponsorState known;
  // The label goes in with blanks and a line feed around it; the text made from it must carry the
  // bare For Kim.
  auto made = rt::block_on(runtime_.handle(),
                           sponsor_invite(state_, store_, client(), known,
                                          proto::SponsorScope::TwoWay, "  For Kim \n", kNow));
  ASSERT_TRUE(made) << int(made.error());
  EXPECT_EQ(made->scope, "two_way");
  EXPECT_EQ(made->expires_at, kNow + 2'592'000);
  EXPECT_TRUE(made->invite.starts_with("vantrel-sponsor:"));

  auto invite = proto::parse_sponsor_invite(made->invite, kNow);
  ASSERT_TRUE(invite) << int(invite.error());
  const auto& org = std::get<proto::AdminState>(*state_.org).org;
  EXPECT_EQ(invite->sponsor_name.view(), org.name.view());
  // An invite names its organisation by a hash: sponsor_id is BLAKE3 over the public key bytes of
  // the key that the administrator's device opens, not the key itself.
  const auto keys = platform::admin_signing_key(state_, store_).value();
  EXPECT_EQ(invite->sponsor_id,
            crypto::blake3_hash(crypto::identity_public_key_bytes(keys.org_key)));
  EXPECT_EQ(invite->label.view(), "For Kim");
  EXPECT_TRUE(invite->two_way);
  EXPECT_EQ(invite->expires_at, made->expires_at);

  const auto calls = billing_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, "/v1/org/sponsorships");
  EXPECT_EQ(calls[0].authorization, sponsorship_auth());
  auto sent = proto::decode_versioned<proto::SponsorshipRequest>(proto::ByteView(calls[0].body));
  ASSERT_TRUE(sent);
  EXPECT_EQ(proto::id16_to_hex(sent->id), made->id);
  // The digest is worked out again from the secret inside the text. The service must have received
  // that digest, and the comparison with the secret itself must fail, or the service could redeem
  // the invite on its own.
  const crypto::Key32 secret(invite->secret.view());
  const auto digest = net::family_seat_digest(secret);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), sent->subject.begin()));
  EXPECT_FALSE(std::equal(secret.view().begin(), secret.view().end(), sent->subject.begin()));

  // The list entry, the request and the returned invite share one id, by which issuing a grant
  // later finds the invite.
  ASSERT_EQ(known.invites.size(), 1u);
  EXPECT_EQ(proto::id16_to_hex(known.invites[0].invite_id), made->id);
  EXPECT_EQ(known.invites[0].scope, proto::SponsorScope::TwoWay);
  EXPECT_EQ(known.invites[0].created_at, kNow);
  EXPECT_EQ(known.invites[0].expires_at, kNow + 2'592'000);
}

// Refused invites leave the stored list as it was: bad arguments and a full list before anything
// is sent, the service's refusals after.
TEST_F(SponsorBillingTest, ARefusedInviteKeepsTheListAndAFullOneSendsNothing) {
  // 1,024 invites, all claimed but the one numbered `unclaimed`.
  const auto invites = [](std::optional<std::size_t> unclaimed) {
    proto::SponsorState state;
    for (std::size_t i = 0; i < proto::kMaxSponsorEntries; ++i) {
      proto::StoredSponsorInvite invite;
      // The index is split over two id bytes, low byte first, so invite 300 gets 0x2C and 0x01 and
      // no two of the 1,024 share an id.
      invite.invite_id[0] = static_cast<std::uint8_t>(i);
      invite.invite_id[1] = static_cast<std::uint8_t>(i >> 8);
      // Compares an index with an optional: when `unclaimed` is unset it equals no index, so all
      // the invites are claimed.
      if (i != unclaimed)
        invite.claimed_by = *proto::BoundedString<47>::copy("u-" + std::to_string(i));
      (void)state.invites.push(invite);
    }
    return state;
  };
  const proto::SponsorState full = invites(std::nullopt);
  struct Case {
    const char* what;
    std::function<void(SponsorBillingTest&)> setup;
    proto::SponsorState known;
    std::string label;
    ErrorKind expected;
    // 0 when the label, the rights or the full list stop the invite locally, 1 when the service
    // itself refuses.
    std::size_t calls;
  };
  // SeatsFull comes about in two ways: locally, when 1,024 entries are all claimed and none can
  // make room, and from the service's 409 after one request. The long label is 65 bytes, one over
  // the limit.
  const Case cases[] = {
      {"a blank label", [](SponsorBillingTest&) {}, {}, " \t", ErrorKind::InvalidSetting, 0},
      {"a label over 64 bytes",
       [](SponsorBillingTest&) {},
       {},
       std::string(65, 'x'),
       ErrorKind::InvalidSetting,
       0},
      {"a member's state",
       [](SponsorBillingTest& t) { t.state_.org = proto::MemberState{}; },
       {},
       "Kim",
       ErrorKind::NotAdmin,
       0},
      {"1,024 claimed invites", [](SponsorBillingTest&) {}, full, "Kim", ErrorKind::SeatsFull, 0},
      {"every seat bought is in use",
       [](SponsorBillingTest& t) {
         t.billing_.script("/v1/org/sponsorships",
                           {vantrel::testing::BillingDouble::refusal(409, 3)});
       },
       {},
       "Kim",
       ErrorKind::SeatsFull,
       1},
      {"the service is busy",
       [](SponsorBillingTest& t) {
         t.billing_.script("/v1/org/sponsorships",
                           {vantrel::testing::BillingDouble::refusal(429, 6)});
       },
       {},
       "Kim",
       ErrorKind::RateLimited,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Brings back the administrator state that the member's case replaced.
    SetUp();
    const std::size_t before = billing_.calls().size();
    c.setup(*this);
    // The call works on a copy, so c.known stays as the value to compare with afterwards.
    proto::SponsorState known = c.known;
    auto made = rt::block_on(runtime_.handle(),
                             sponsor_invite(state_, store_, client(), known,
                                            proto::SponsorScope::ReplyOnly, c.label, kNow));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), c.expected);
    EXPECT_EQ(billing_.calls().size() - before, c.calls);
    EXPECT_EQ(known, c.known);
  }

  // With one invite still unclaimed, the full list makes room by dropping it.
  proto::SponsorState room = invites(5);
  auto made = rt::block_on(
      runtime_.handle(),
      sponsor_invite(state_, store_, client(), room, proto::SponsorScope::ReplyOnly, "Kim", kNow));
  ASSERT_TRUE(made) << int(made.error());
  ASSERT_EQ(room.invites.size(), proto::kMaxSponsorEntries);
  // The positions show which entry left: 4 is still in its place, 6 has moved up to 5, and the new
  // invite stands last, so the size stays at 1,024.
  EXPECT_EQ(room.invites[4].invite_id[0], 4);
  EXPECT_EQ(room.invites[5].invite_id[0], 6);
  EXPECT_EQ(proto::id16_to_hex(room.invites[proto::kMaxSponsorEntries - 1].invite_id), made->id);
}

// The person sponsored redeems the invite text: the seat is claimed as "Seat" with a fresh token
// and the body carries only the seat digest; the account then holds the pending sponsorship
// with that token, and the organisation sees the seat claimed. Refusals change nothing.
TEST_F(SponsorBillingTest, ARedeemedInviteClaimsTheSeatAndHoldsThePendingSponsorship) {
  proto::SponsorState admin;
  auto made = rt::block_on(
      runtime_.handle(),
      sponsor_invite(state_, store_, client(), admin, proto::SponsorScope::ReplyOnly, "Kim", kNow));
  ASSERT_TRUE(made) << int(made.error());
  // Read after the invite was registered, so the redemption must show as one more call.
  const std::size_t before = billing_.calls().size();

  // The sponsored person's account, kept apart from the organisation's list: the two share only
  // the invite text and the service.
  proto::SponsorState sponsored;
  auto redeemed = rt::block_on(runtime_.handle(),
                               redeem_sponsor_invite(sponsored, client(), made->invite, kNow + 60));
  ASSERT_TRUE(redeemed) << int(redeemed.error());
  const auto& org = std::get<proto::AdminState>(*state_.org).org;
  EXPECT_EQ(redeemed->org_name, org.name.str());
  EXPECT_EQ(redeemed->scope, "reply_only");
  ASSERT_TRUE(sponsored.own);
  EXPECT_EQ(sponsored.own->sponsor_key_id, invite_sponsor_id(made->invite));
  EXPECT_EQ(sponsored.own->scope, proto::SponsorScope::ReplyOnly);
  EXPECT_EQ(sponsored.own->note.view(), "Kim");
  // Claiming the seat brings no grant. The status stays pending until the organisation issues one
  // and a refresh takes it up.
  EXPECT_FALSE(sponsored.own->grant);
  EXPECT_EQ(proto::own_sponsorship_status(*sponsored.own, kNow), "pending");

  const auto calls = billing_.calls();
  ASSERT_EQ(calls.size(), before + 1);
  const auto& claim = calls.back();
  EXPECT_EQ(claim.path, "/v1/family/claim");
  // second_id holds the token drawn at redemption. Later renewals go out under the same value, so
  // it has to be kept with the sponsorship.
  const crypto::Key32 token(sponsored.own->second_id);
  EXPECT_EQ(claim.authorization, *net::billing_auth_header(net::BillingAuth::seat(token)));
  const auto invite = proto::parse_sponsor_invite(made->invite, kNow);
  // The digest comes from the secret in the text, the same derivation the organisation used when
  // it registered the seat, which is how the service matches the two.
  const auto digest = net::family_seat_digest(crypto::Key32(invite->secret.view()));
  auto body = proto::decode_versioned<proto::ClaimRequest>(proto::ByteView(claim.body));
  ASSERT_TRUE(body);
  EXPECT_EQ(body->key, digest);

  // The organisation's list has not been touched since the invite was made, so the claimed state
  // can only come from the service.
  auto seats =
      rt::block_on(runtime_.handle(), sponsorships_list(state_, store_, client(), admin, 300, 700));
  ASSERT_TRUE(seats) << int(seats.error());
  ASSERT_EQ(seats->seats.size(), 1u);
  EXPECT_EQ(seats->seats[0].state, "claimed");

  struct Case {
    const char* what;
    proto::SponsorState state;
    std::string text;
    // The redeeming account's clock, which alone makes the lapsed and the too-early case differ
    // from a good one.
    std::uint64_t now;
    ErrorKind expected;
    std::size_t calls;
  };
  // Only the first case reaches the service. The prefix case replaces the 16 bytes of
  // vantrel-sponsor: and keeps the rest. At kNow - 3600 the expiry lies 30 days and one hour
  // ahead, over the limit; at expires_at + 1 it has just passed.
  const Case cases[] = {
      {"the seat is claimed already", {}, made->invite, kNow, ErrorKind::ServerRejected, 1},
      {"the account holds a sponsorship", sponsored, made->invite, kNow,
       ErrorKind::AlreadyInitialized, 0},
      {"another prefix",
       {},
       "vantrel-family:" + made->invite.substr(16),
       kNow,
       ErrorKind::InvalidInvite,
       0},
      {"the invite lapsed", {}, made->invite, made->expires_at + 1, ErrorKind::InviteExpired, 0},
      {"made more than 30 days ahead", {}, made->invite, kNow - 3600, ErrorKind::InvalidInvite, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t at = billing_.calls().size();
    // A copy for the call to work on; c.state must still equal it after the refusal.
    proto::SponsorState state = c.state;
    auto refused =
        rt::block_on(runtime_.handle(), redeem_sponsor_invite(state, client(), c.text, c.now));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.expected);
    EXPECT_EQ(billing_.calls().size() - at, c.calls);
    EXPECT_EQ(state, c.state);
  }
}

// The grant for an invite's person: signed with the organisation's key, co-signed by the service,
// then checked and remembered; a second grant for the same user replaces the first at the end of
// the list. Refusals change nothing.
TEST_F(SponsorBillingTest, AnIssuedGrantIsCoSignedCheckedAndReplacesTheUsersOldOneAtTheEnd) {
  // Held by a shared pointer, so the same signer can be given back to the double before each case.
  auto service =
      std::make_shared<const crypto::IdentityKey>(crypto::generate_identity_key().value());
  // Sets both the co-signing key and the issue time of what the double signs; cases shift the time
  // to get a certificate dated too far ahead.
  billing_.set_sponsor_signer(service, kNow);
  // Reads state_ when it is called, not when it is defined, so a case that changes state_ first
  // affects the call.
  const auto issue = [&](proto::SponsorState& known, const proto::Id16& id, std::string user) {
    return rt::block_on(runtime_.handle(),
                        sponsor_issue(state_, store_, client(), known, id, user, kNow, services()));
  };
  proto::SponsorState known;
  for (const char* label : {"Kim", "Lee"}) {
    ASSERT_TRUE(rt::block_on(
        runtime_.handle(),
        sponsor_invite(state_, store_, client(), known, proto::SponsorScope::TwoWay, label, kNow)));
  }
  // New invites go to the end, so position 0 is Kim's and 1 is Lee's. The ids are copied because
  // `known` changes with each grant.
  const proto::Id16 kim = known.invites[0].invite_id;
  const proto::Id16 lee = known.invites[1].invite_id;
  // Another user's grant first, so the replacement's place shows.
  ASSERT_TRUE(issue(known, kim, " kim.aaaa-bbbb-cccc "));
  ASSERT_TRUE(issue(known, lee, "lee.aaaa-bbbb-cccc"));
  ASSERT_EQ(known.grants.size(), 2u);
  // Kept to show that Lee's grant is unchanged when it moves from position 1 to 0 as Kim's old one
  // is taken out.
  const proto::SponsorGrant first_lee = known.grants[1];
  ASSERT_TRUE(issue(known, kim, "kim.aaaa-bbbb-cccc"));
  ASSERT_EQ(known.grants.size(), 2u);
  EXPECT_EQ(known.grants[0], first_lee);
  EXPECT_EQ(known.grants[1].user_address.view(), "kim.aaaa-bbbb-cccc");
  EXPECT_EQ(known.grants[1].scope, proto::SponsorScope::TwoWay);
  EXPECT_EQ(known.grants[1].issued_at, kNow);
  EXPECT_EQ(known.grants[1].expires_at, kNow + 2'592'000);
  EXPECT_EQ(known.invites[0].claimed_by->view(), "kim.aaaa-bbbb-cccc");
  EXPECT_EQ(known.invites[1].claimed_by->view(), "lee.aaaa-bbbb-cccc");
  // The service's key is remembered along with the grants, and later co-signatures are checked
  // against this copy, as the case with another key shows.
  ASSERT_TRUE(known.service_key);
  EXPECT_EQ(known.service_key->bytes, crypto::identity_public_key_bytes(*service));
  // The certificate is the last request billing sees, because the publication goes to the
  // directory.
  const auto cert = billing_.calls().back();
  EXPECT_EQ(cert.path, "/v1/org/sponsorships/cert");
  EXPECT_EQ(cert.authorization, sponsorship_auth());
  // Published where the person sponsored and its correspondents look it up.
  auto published =
      rt::block_on(runtime_.handle(),
                   net::directory_sponsorships_call(
                       *services().directory,
                       proto::parse_user_address("kim.aaaa-bbbb-cccc").value(), std::nullopt));
  ASSERT_TRUE(published);
  EXPECT_EQ(published->grant, known.grants[1]);
  // The key published beside the grant is the organisation's own, the one its grants are signed
  // with, not the service's.
  EXPECT_EQ(published->key->bytes, crypto::identity_public_key_bytes(
                                       platform::admin_signing_key(state_, store_)->org_key));

  // The seat list now names the claimant and the grant's expiry.
  auto seats =
      rt::block_on(runtime_.handle(), sponsorships_list(state_, store_, client(), known, 300, 700));
  ASSERT_TRUE(seats) << int(seats.error());
  EXPECT_EQ(seats->seats[0].state, "active");
  EXPECT_EQ(seats->seats[0].user_id, "kim.aaaa-bbbb-cccc");
  EXPECT_EQ(seats->seats[0].cert_expires_at, kNow + 2'592'000);

  // A valid key pair, but not the one remembered in known.service_key.
  auto impostor =
      std::make_shared<const crypto::IdentityKey>(crypto::generate_identity_key().value());
  struct Case {
    const char* what;
    std::function<void(SponsorBillingTest&)> setup;
    proto::Id16 id;
    std::string user;
    ErrorKind expected;
  };
  // kNow + 301 is one second past the 300 allowed. When the directory refuses, the certificate has
  // already been asked for, yet the account's state must not change, so a grant is kept only once
  // it is published.
  const Case cases[] = {
      {"not a user address", [](SponsorBillingTest&) {}, kim, "kim@example.org",
       ErrorKind::InvalidAddress},
      {"an invite this account does not keep", [](SponsorBillingTest&) {}, proto::Id16{0x77},
       "kim.aaaa-bbbb-cccc", ErrorKind::NotFound},
      {"the invite is another user's", [](SponsorBillingTest&) {}, lee, "kim.aaaa-bbbb-cccc",
       ErrorKind::InviteUsed},
      {"a member's state", [](SponsorBillingTest& t) { t.state_.org = proto::MemberState{}; }, kim,
       "kim.aaaa-bbbb-cccc", ErrorKind::NotAdmin},
      // The cached service key is used: the double's new key is not taken on its word.
      {"a co-signature under another key",
       [&](SponsorBillingTest& t) { t.billing_.set_sponsor_signer(impostor, kNow); }, kim,
       "kim.aaaa-bbbb-cccc", ErrorKind::VerificationFailed},
      {"issued more than 300 s ahead",
       [&](SponsorBillingTest& t) { t.billing_.set_sponsor_signer(service, kNow + 301); }, kim,
       "kim.aaaa-bbbb-cccc", ErrorKind::VerificationFailed},
      {"the directory refuses the publication",
       [](SponsorBillingTest& t) {
         t.directory_.set_fault("/v1/sponsorships",
                                vantrel::testing::TestReply::with_body(503, {}));
       },
       kim, "kim.aaaa-bbbb-cccc", ErrorKind::ServerRejected},
      {"the service refuses",
       [](SponsorBillingTest& t) {
         t.billing_.script("/v1/org/sponsorships/cert",
                           {vantrel::testing::BillingDouble::refusal(429, 6)});
       },
       kim, "kim.aaaa-bbbb-cccc", ErrorKind::RateLimited},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Saved and put back by hand rather than through SetUp, so the organisation stays the one that
    // the grants in `known` were issued from.
    const proto::BusinessState admin = state_;
    // Has to come before the case's own step, since two of the cases put another signer or time in
    // its place.
    billing_.set_sponsor_signer(service, kNow);
    c.setup(*this);
    // Starts from the state with both grants in it, so a refusal that removed the old grant or the
    // claim would be seen.
    proto::SponsorState copy = known;
    auto refused = issue(copy, c.id, c.user);
    state_ = admin;
    // Faults in the directory outlast the call that met them, so they are removed before the next
    // case runs.
    directory_.clear_faults();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.expected);
    EXPECT_EQ(copy, known);
  }
}

// The sponsored account's refresh: pending until the organisation's grant is published, then
// taken from the directory and renewed at the service as "Seat" with the account's own token.
// A grant under another key is refused; a held grant whose renewal is refused stays as it was.
TEST_F(SponsorBillingTest, TheSponsoredAccountTakesItsPublishedGrantAndRenewsIt) {
  auto service =
      std::make_shared<const crypto::IdentityKey>(crypto::generate_identity_key().value());
  billing_.set_sponsor_signer(service, kNow);
  // The local hides the member function of the same name, so the call needs this->.
  const SponsorServices services = this->services();
  const net::DirectoryClient dir = *services.directory;
  const proto::UserAddress kim = proto::parse_user_address("kim.aaaa-bbbb-cccc").value();
  const proto::HybridPublicKey kim_key = test_key(0x4B);
  // Refreshes run at kNow + 200, so the renewal that the double dates kNow + 100 lies in the past
  // by then.
  const auto refresh = [&](proto::SponsorState& state) {
    return rt::block_on(runtime_.handle(), refresh_own_sponsorship(state, services, client(), kim,
                                                                   kim_key, kNow + 200));
  };
  // Goes straight to the directory and not through sponsor_issue, so a test can publish a grant
  // under any key. ASSERT_TRUE in here leaves only the lambda, and the test goes on after a failed
  // publication.
  const auto publish = [&](const crypto::IdentityKey& issuer, proto::SponsorGrant grant) {
    proto::SponsorshipPublishRequest request;
    request.key.bytes = crypto::identity_public_key_bytes(issuer);
    request.grant = std::move(grant);
    ASSERT_TRUE(rt::block_on(runtime_.handle(), net::publish_sponsorship(dir, std::move(request))));
  };

  proto::SponsorState admin;
  auto made = rt::block_on(
      runtime_.handle(),
      sponsor_invite(state_, store_, client(), admin, proto::SponsorScope::TwoWay, "Kim", kNow));
  ASSERT_TRUE(made);
  proto::SponsorState pending;
  ASSERT_TRUE(rt::block_on(runtime_.handle(),
                           redeem_sponsor_invite(pending, client(), made->invite, kNow)));
  // `pending` itself is never refreshed: it is the value to compare with and the starting point
  // for one more account at the end.
  proto::SponsorState state = pending;
  // Finding no grant in the directory is a success that changes nothing, not an error.
  ASSERT_TRUE(refresh(state));
  EXPECT_EQ(state.own, pending.own) << "nothing published yet: still pending";

  // A grant for the account under another organisation's key is not this sponsorship's.
  const crypto::IdentityKey other = crypto::generate_identity_key().value();
  // This grant names Kim, has the invited scope and carries the real service's co-signature. What
  // does not fit is the organisation that signed it, so a check of the co-signature alone would
  // let it in.
  auto foreign = crypto::issue_sponsor_grant(other, kim, proto::SponsorScope::TwoWay).value();
  publish(other, crypto::cosign_sponsor_grant(*service, foreign, kNow, kNow + 86'400).value());
  auto refused = refresh(state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrorKind::SponsoredOnly);
  EXPECT_EQ(state.own, pending.own);

  // From here the directory answers with the right organisation's grant, and the foreign one
  // published before no longer stands in the way.
  ASSERT_TRUE(rt::block_on(
      runtime_.handle(), sponsor_issue(state_, store_, client(), admin, admin.invites[0].invite_id,
                                       "kim.aaaa-bbbb-cccc", kNow, services)));
  const auto keys = platform::admin_signing_key(state_, store_).value();
  // The later signing time marks the renewal: the organisation's grant is dated kNow, the renewed
  // one kNow + 100.
  billing_.set_sponsor_signer(service, kNow + 100);
  ASSERT_TRUE(refresh(state));
  ASSERT_TRUE(state.own->grant);
  EXPECT_EQ(state.own->grant->issued_at, kNow + 100) << "renewed by the service";
  // The organisation's signature is carried over unchanged. Only the service's part is new, which
  // is why a renewal needs no administrator.
  EXPECT_EQ(state.own->grant->grant_signature,
            admin.grants[admin.grants.size() - 1].grant_signature);
  EXPECT_EQ(state.own->sponsor_public_key->bytes, crypto::identity_public_key_bytes(keys.org_key));
  EXPECT_EQ(proto::own_sponsorship_status(*state.own, kNow + 200), "active");
  const auto cert = billing_.calls().back();
  EXPECT_EQ(cert.path, "/v1/sponsor/cert");
  const crypto::Key32 token(state.own->second_id);
  EXPECT_EQ(cert.authorization, *net::billing_auth_header(net::BillingAuth::seat(token)));
  auto sent = proto::decode_versioned<proto::SponsorCertRequest>(proto::ByteView(cert.body));
  ASSERT_TRUE(sent);
  // The renewal request names the sponsored account's own key, the one given to the refresh.
  EXPECT_EQ(sent->requester_key, kim_key);

  // The seat removed: the held grant's renewal is refused and nothing changes; a pending
  // sponsorship still takes the published grant, which stands on its own.
  ASSERT_TRUE(rt::block_on(
      runtime_.handle(),
      sponsor_billing_call(state_, store_, client(), [&](net::BillingClient c, crypto::Key32 key) {
        return net::sponsorship_remove_call(std::move(c), std::move(key),
                                            admin.invites[0].invite_id);
      })));
  // Holds the renewed grant, so the comparison shows that a refused renewal does not take away
  // what the account has.
  const proto::SponsorState held = state;
  auto lapsed = refresh(state);
  ASSERT_FALSE(lapsed);
  EXPECT_EQ(state, held);
  proto::SponsorState again = pending;
  ASSERT_TRUE(refresh(again));
  // The grant kept equals the organisation's published one, dated kNow, so it is taken unrenewed
  // although the seat is gone.
  EXPECT_EQ(again.own->grant, admin.grants[admin.grants.size() - 1]);
}

// Leaving the sponsorship for a plan of one's own: one plan secret drawn and kept, the plan paid
// with it, then the service's upgrade statement checked and handed to the directory before the
// sponsorship counts as upgraded. The statement names the seat by its token's hash.
TEST_F(SponsorBillingTest, TheSponsoredAccountUpgradesAfterPayingItsOwnPlan) {
  auto service =
      std::make_shared<const crypto::IdentityKey>(crypto::generate_identity_key().value());
  // kNow + 5 dates the upgrade statement and comes back as own->upgraded.
  billing_.set_sponsor_signer(service, kNow + 5);
  proto::SponsorState admin;
  auto made = rt::block_on(
      runtime_.handle(),
      sponsor_invite(state_, store_, client(), admin, proto::SponsorScope::ReplyOnly, "Kim", kNow));
  ASSERT_TRUE(made);
  proto::SponsorState state;
  ASSERT_TRUE(
      rt::block_on(runtime_.handle(), redeem_sponsor_invite(state, client(), made->invite, kNow)));
  // No time is passed in: the date of the upgrade comes from the service's statement.
  const auto finish = [&](proto::SponsorState& s) {
    return rt::block_on(runtime_.handle(), finish_sponsor_upgrade(s, services(), client()));
  };
  auto unpaid = finish(state);
  ASSERT_FALSE(unpaid);
  EXPECT_EQ(unpaid.error(), ErrorKind::NotFound) << "no plan secret drawn yet";

  // The first call draws the secret and stores it, later ones return the stored one, and `drawn`
  // tells which happened. A second draw would cut the account off from a plan already paid with
  // the first secret.
  auto first = sponsor_upgrade_secret(state);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->drawn);
  auto second = sponsor_upgrade_secret(state);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->drawn);
  EXPECT_EQ(second->secret, first->secret);

  // Taken after the draw, so the comparison also shows that the unpaid attempt leaves the secret
  // in place.
  const proto::SponsorState before = state;
  unpaid = finish(state);
  ASSERT_FALSE(unpaid);
  EXPECT_EQ(unpaid.error(), ErrorKind::PaymentRequired);
  EXPECT_EQ(state, before);

  ASSERT_TRUE(rt::block_on(
      runtime_.handle(),
      net::checkout_session(
          client(), net::BillingAuth::bearer(first->secret),
          proto::CheckoutRequest{proto::PlanTier::Personal, proto::BillingInterval::Monthly, 1},
          std::nullopt)));
  // A statement signed with another key than the one the service publishes is not taken.
  billing_.set_sponsor_signer(
      std::make_shared<const crypto::IdentityKey>(crypto::generate_identity_key().value()),
      kNow + 5);
  // Set after the signer, so the service publishes the real key while its statements carry the
  // other key's signature.
  billing_.set_sponsor_key(proto::HybridPublicKey{{crypto::identity_public_key_bytes(*service)}});
  auto forged = finish(state);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error(), ErrorKind::VerificationFailed);
  // The sponsorship is not marked as upgraded, and the paid plan remains: the next finish()
  // succeeds without another checkout.
  EXPECT_EQ(state.own, before.own);
  billing_.set_sponsor_signer(service, kNow + 5);

  ASSERT_TRUE(finish(state));
  EXPECT_EQ(state.own->upgraded, kNow + 5);
  EXPECT_EQ(proto::own_sponsorship_status(*state.own, kNow), "upgraded");
  const auto upgrade = billing_.calls().back();
  EXPECT_EQ(upgrade.path, "/v1/sponsor/upgrade");
  // Goes out under the plan secret, where renewals go out under the seat token, because the
  // request has to show that the account pays for itself.
  EXPECT_EQ(upgrade.authorization,
            *net::billing_auth_header(net::BillingAuth::bearer(first->secret)));
  auto named = proto::decode_versioned<proto::ClaimRequest>(proto::ByteView(upgrade.body));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->key, crypto::blake3_hash(state.own->second_id));
  // Nothing told the organisation's own list about the upgrade; the new state of the seat comes
  // from the service.
  auto seats =
      rt::block_on(runtime_.handle(), sponsorships_list(state_, store_, client(), admin, 300, 700));
  ASSERT_TRUE(seats);
  EXPECT_EQ(seats->seats[0].state, "upgraded");
  EXPECT_EQ(seats->monthly_cents, 0u) << "an upgraded seat no longer costs the organisation";

  // An upgrade happens once. After it both calls answer AlreadyInitialized, so no second plan
  // secret can be drawn for a sponsorship that has ended.
  auto again = finish(state);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ErrorKind::AlreadyInitialized);
  EXPECT_EQ(sponsor_upgrade_secret(state).error(), ErrorKind::AlreadyInitialized);
}

// Buying seats goes out as the sponsorship key with the region query, and the billing view shows
// the seats bought.
TEST_F(SponsorBillingTest, ASeatCheckoutAsksForTheRegionAndShowsInTheBilling) {
  auto session = rt::block_on(
      runtime_.handle(),
      sponsor_billing_call(state_, store_, client(), [](net::BillingClient c, crypto::Key32 key) {
        // 2 seats for replies only and 3 for both ways. The region goes in as de with blanks
        // around it and must reach the query trimmed and in capitals, as region=DE.
        return net::sponsorship_checkout_call(std::move(c), std::move(key),
                                              proto::SponsorshipCheckoutRequest{2, 3}, " de ");
      }));
  ASSERT_TRUE(session) << int(session.error());
  // Read back from the service to show the seats bought. The two numbers differ, so a mix-up of
  // the seat kinds on the way would be seen.
  auto billing =
      rt::block_on(runtime_.handle(),
                   sponsor_billing_call(state_, store_, client(), &net::sponsorship_billing_call));
  ASSERT_TRUE(billing) << int(billing.error());
  EXPECT_TRUE(billing->charged);
  EXPECT_EQ(billing->reply_only, 2u);
  EXPECT_EQ(billing->two_way, 3u);
  const auto calls = billing_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/v1/org/sponsorships/checkout");
  EXPECT_EQ(calls[0].query, "region=DE");
  EXPECT_EQ(calls[0].authorization, sponsorship_auth());
}

}  // namespace
}  // namespace vantrel::api::business
