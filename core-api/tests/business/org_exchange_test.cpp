// Two administrator devices of one organisation, each with its own key store: the founder grants
// the organisation to a member who asked to become administrator, both keep their records in
// step with sync texts; a member's join request approved with a signed binding; an
// administrator's own address and its binding. Every refusal leaves the state as it was.

#include "vantrel/api/business/org_exchange.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "software_store.hpp"
#include "vantrel/api/business/org_changes.hpp"
#include "vantrel/api/business/org_creation.hpp"
#include "vantrel/api/business/rotation.hpp"
#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/org/invitation.hpp"
#include "vantrel/crypto/org/org_rekey.hpp"
#include "vantrel/platform/org_admin_keys.hpp"
#include "vantrel/platform/org_envelope.hpp"
#include "vantrel/proto/org/invitation.hpp"
#include "vantrel/proto/org/org_admin.hpp"
#include "vantrel/proto/text/mail_address.hpp"
#include "vantrel/testing/org_records.hpp"

namespace vantrel::api::business {
namespace {
namespace exchange_tests {

using proto::ErrorKind;

// Times are passed as offsets from this fixed value instead of being read from a clock, so the
// expiry cases come out the same on each run.
constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::string_view kSecondUser = "bob.0123-4567-89ab";

// The record's list with one entry changed.
template <class List, class Change>
void change_entry(List& list, std::size_t index, Change change) {
  // Changes a copy and rebuilds the list through List::from, so the result has to be accepted by
  // the list type again. The index is not checked here and must be below the list's size.
  auto items = list.items();
  change(items[index]);
  list = List::from(std::move(items)).value();
}
// The outcome of a text-making call without its text.
template <class T>
KindResult<void> without_value(const KindResult<T>& r) {
  // Keeps the error kind and drops the text, so that calls returning a text fit the same table of
  // cases as calls returning nothing.
  if (!r) return std::unexpected(r.error());
  return {};
}

proto::UserAddress user(std::string_view text) { return proto::parse_user_address(text).value(); }

// A founder's device and a second device whose member asked to become administrator; the
// founder's record lists the second as administrator (the change has taken effect).
class OrgGrantsSync : public ::testing::Test {
 public:
  // Runs before each test and again before each case of the refusal table, so it starts by
  // clearing both states. The key stores are not cleared; the second one is asked for a new device
  // key on each run.
  void SetUp() override {
    founder_ = {};
    second_ = {};
    ASSERT_TRUE(create_org(founder_, founder_store_, "Example Ltd", "example.com",
                           user(vantrel::testing::kOwnerUser), kNow));
    auto device = platform::new_org_device_key(second_store_).value();
    auto admin_key = crypto::generate_identity_key().value();
    proto::MemberState member;
    member.membership.address = proto::MailAddressText::copy("bob@example.com").value();
    // Has to equal the founder's organisation id, or the grant is refused as one of another
    // organisation. The record it is read from exists only once create_org has succeeded.
    member.membership.org_id = record(founder_).org_id;
    member.membership.seat_token.fill(0x44);
    member.membership.bound = true;
    proto::PendingAdminRequest request;
    request.chip_key_name = proto::ChipKeyName::copy(device.name).value();
    request.admin_key = admin_key.public_key();
    // The administrator key's seeds leave this function only in sealed form, closed to the second
    // device's chip key and tied to the organisation id. Accepting a grant therefore needs the key
    // held in `second_store_`.
    request.admin_key_seal =
        platform::seal_to_p256_bound(platform::p256_public_key_of(*device.key),
                                     record(founder_).org_id, admin_key.seeds().view())
            .value();
    member.admin_request = request;
    second_.org = member;

    auto admins = record(founder_).admins;
    // The entry carries the same administrator key and chip key as the pending request, so the
    // founder's record and the member's request describe one device. It lands at index 1, behind
    // the founder at index 0, and the tests rely on these positions.
    ASSERT_TRUE(admins.push(proto::OrgAdmin{vantrel::testing::user_text(kSecondUser),
                                            admin_key.public_key(),
                                            platform::p256_public_key_of(*device.key),
                                            proto::AdminRole::SeatAdmin, kNow, std::nullopt}));
    record(founder_).admins = std::move(admins);
  }

  // Returns a reference, so tests change the state in place through it. The state must hold the
  // administrator form: std::get throws on a member, so it works on `second_` only after a grant
  // has been accepted.
  static proto::OrgRecord& record(proto::BusinessState& s) {
    return std::get<proto::AdminState>(*s.org).org;
  }
  // Makes a new grant from the founder's current state on each call, so changes a test has made to
  // that state beforehand are taken into account.
  std::string grant() { return make_org_grant(founder_, founder_store_, kSecondUser).value(); }

  // Each device has its own store, so a secret sealed to one device's key cannot be opened by
  // mistake with the key of the other.
  SoftwareStore founder_store_;
  SoftwareStore second_store_;
  proto::BusinessState founder_;
  proto::BusinessState second_;
};

// The same two devices, for the member's join request and the administrator's own address.
class OrgJoinRequests : public OrgGrantsSync {};

TEST_F(OrgGrantsSync, AGrantMakesTheMemberAnAdministratorWithTheSameKeys) {
  ASSERT_TRUE(accept_org_grant(second_, second_store_, grant(), user(kSecondUser)));
  const auto& admin = std::get<proto::AdminState>(*second_.org);
  EXPECT_EQ(admin.user_id.view(), kSecondUser);
  // The grant hands over the whole record and not just the keys, so both devices start from the
  // same version.
  EXPECT_EQ(admin.org, record(founder_));
  ASSERT_TRUE(admin.address);
  // SetUp put this address in the membership alone; it has to survive the change from the member
  // form to the administrator form.
  EXPECT_EQ(admin.address->view(), "bob@example.com");
  // The second device opens the same organisation keys and its own key with its own chip.
  auto theirs = platform::admin_device_keys(second_, second_store_);
  auto ours = platform::admin_signing_key(founder_, founder_store_);
  ASSERT_TRUE(theirs);
  ASSERT_TRUE(ours);
  EXPECT_EQ(theirs->org.org_key.public_key(), ours->org_key.public_key());
  EXPECT_TRUE(crypto::constant_time_eq(theirs->org.second_key.view(), ours->second_key.view()));
  // Ties the device's own key to its entry in the record: the seeds opened from the request's seal
  // must belong to the public key the founder listed at index 1.
  EXPECT_EQ(theirs->own.public_key(), admin.org.admins[1].admin_key);
  // A second acceptance: the member form is gone.
  EXPECT_EQ(accept_org_grant(second_, second_store_, grant(), user(kSecondUser)).error(),
            ErrorKind::NotFound);
}

TEST_F(OrgGrantsSync, GrantRefusalsAnswerTheirKindAndTheMemberStaysAMember) {
  struct Case {
    const char* what;
    // Receives the fixture and may change it freely, since the loop rebuilds both states before
    // each case.
    std::function<KindResult<void>(OrgGrantsSync&)> run;
    ErrorKind expected;
  };
  const Case cases[] = {
      {"a grant for oneself",
       [](OrgGrantsSync& t) {
         return without_value(
             make_org_grant(t.founder_, t.founder_store_, vantrel::testing::kOwnerUser));
       },
       ErrorKind::InvalidSettings},
      {"a grant for a user who is no administrator",
       [](OrgGrantsSync& t) {
         return without_value(
             make_org_grant(t.founder_, t.founder_store_, vantrel::testing::kMemberUser));
       },
       ErrorKind::NotFound},
      {"an auditor grants",
       [](OrgGrantsSync& t) {
         // Entry 0 is the founder. The target of the grant is still valid, so the role of the
         // granting device is what causes the refusal.
         change_entry(record(t.founder_).admins, 0,
                      [](proto::OrgAdmin& a) { a.role = proto::AdminRole::Auditor; });
         return without_value(make_org_grant(t.founder_, t.founder_store_, kSecondUser));
       },
       ErrorKind::NotAdmin},
      {"a grant meant for another user",
       [](OrgGrantsSync& t) {
         // The grant names kSecondUser, while the device accepts it as somebody else.
         return accept_org_grant(t.second_, t.second_store_, t.grant(),
                                 user(vantrel::testing::kMemberUser));
       },
       ErrorKind::VerificationFailed},
      {"a sync text pasted as a grant",
       [](OrgGrantsSync& t) {
         // The sync text is genuine and comes from the right organisation, but it is a different
         // kind of text. It therefore answers InvalidLink and not VerificationFailed.
         return accept_org_grant(t.second_, t.second_store_,
                                 org_sync_text(t.founder_, t.founder_store_).value(),
                                 user(kSecondUser));
       },
       ErrorKind::InvalidLink},
      {"a member who never asked",
       [](OrgGrantsSync& t) {
         // The pending request holds the sealed administrator key and the name of the chip key.
         // Without it the device has no key to become administrator with, even though the
         // founder's record lists it.
         std::get<proto::MemberState>(*t.second_.org).admin_request.reset();
         return accept_org_grant(t.second_, t.second_store_, t.grant(), user(kSecondUser));
       },
       ErrorKind::NotFound},
      {"the requesting device's key is gone",
       [](OrgGrantsSync& t) {
         // The founder can still make the grant from its own store; what is lost is the key that
         // opens the seal in the member's request.
         t.second_store_.forget();
         return accept_org_grant(t.second_, t.second_store_, t.grant(), user(kSecondUser));
       },
       ErrorKind::HardwareUnavailable},
      {"a grant of another organisation",
       [](OrgGrantsSync& t) {
         std::get<proto::MemberState>(*t.second_.org).membership.org_id.fill(0x77);
         return accept_org_grant(t.second_, t.second_store_, t.grant(), user(kSecondUser));
       },
       ErrorKind::VerificationFailed},
  };
  for (const auto& c : cases) {
    // Undoes what the previous case did, such as the changed role, the removed request or the
    // altered organisation id. Without it a later case could be refused for an earlier case's
    // reason.
    SetUp();
    auto result = c.run(*this);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.expected) << c.what;
    EXPECT_TRUE(std::holds_alternative<proto::MemberState>(*second_.org)) << c.what;
  }
}

TEST_F(OrgGrantsSync, OnlyANewerSyncTextOfTheSameOrganisationAndKeysReplacesTheRecord) {
  ASSERT_TRUE(accept_org_grant(second_, second_store_, grant(), user(kSecondUser)));
  // Moves the founder's record ahead of the copy the second device got with the grant. Without a
  // change the text would carry the version already held and be refused as stale.
  ASSERT_TRUE(add_org_domain(founder_, "example.org", kNow + 10));
  const std::string text = org_sync_text(founder_, founder_store_).value();
  EXPECT_TRUE(text.starts_with(proto::kOrgSyncTextPrefix));

  auto imported = import_org_sync(second_, second_store_, text);
  ASSERT_TRUE(imported) << proto::error_kind_name(imported.error());
  EXPECT_EQ(*imported, record(founder_).version);
  EXPECT_EQ(record(second_), record(founder_));

  const auto held = second_;
  // The same text now has the version the device holds, which shows that an equal version counts
  // as stale and not just a lower one.
  EXPECT_EQ(import_org_sync(second_, second_store_, text).error(), ErrorKind::SyncStale);
  EXPECT_EQ(import_org_sync(second_, second_store_, "vantrel-org-grant:AAAA").error(),
            ErrorKind::InvalidLink);

  // Another organisation's text, and one whose seal was damaged after it was made.
  proto::BusinessState other;
  SoftwareStore other_store;
  ASSERT_TRUE(create_org(other, other_store, "Other Ltd", "other.example",
                         user(vantrel::testing::kOwnerUser), kNow));
  // The other organisation has been through the same steps, a creation and one added domain, and
  // belongs to the same owner user. Its keys and identity are what set its text apart.
  ASSERT_TRUE(add_org_domain(other, "other.org", kNow + 10));
  EXPECT_EQ(
      import_org_sync(second_, second_store_, org_sync_text(other, other_store).value()).error(),
      ErrorKind::VerificationFailed);
  // A further change makes this text newer than the held record, so the refusal below comes from
  // the damaged seal and not from its age.
  ASSERT_TRUE(add_org_domain(founder_, "example.net", kNow + 20));
  auto sealed = proto::parse_org_sync_text(org_sync_text(founder_, founder_store_).value());
  ASSERT_TRUE(sealed);
  auto bytes = sealed->ciphertext.bytes();
  // Flips a single bit in the middle of the ciphertext. The text is then encoded again, so it
  // still parses and the damage shows only when the seal is opened.
  bytes[bytes.size() / 2] ^= 0x01;
  sealed->ciphertext = decltype(sealed->ciphertext)::copy(bytes).value();
  EXPECT_EQ(
      import_org_sync(second_, second_store_, proto::encode_org_sync_text(*sealed).value()).error(),
      ErrorKind::VerificationFailed);
  EXPECT_EQ(second_, held);
}

TEST_F(OrgJoinRequests, AJoinRequestIsApprovedWithABindingOnlyForItsSeat) {
  // An invited seat on the founder's record and the member's state of that invitation.
  proto::OrgMember seat;
  seat.invite_id.fill(0x11);
  seat.address = proto::MailAddressText::copy("carol@example.com").value();
  // The seat and the invited member share this key: the member holds it as `invite_secret` and the
  // join request is authenticated with it. Both sides must be equal for an approval.
  seat.invite_key.fill(0x5C);
  seat.invited_at = kNow;
  seat.expires_at = kNow + 1000;
  auto members = record(founder_).members;
  ASSERT_TRUE(members.push(seat));
  record(founder_).members = std::move(members);
  proto::BusinessState carol;
  proto::MemberState member;
  member.membership.address = seat.address;
  member.membership.org_id = record(founder_).org_id;
  member.membership.invite_secret = seat.invite_key;
  carol.org = member;
  const auto carol_user = user(vantrel::testing::kMemberUser);

  const std::string request = join_request_text(carol, carol_user).value();
  EXPECT_TRUE(request.starts_with(proto::kOrgJoinTextPrefix));
  // Read before the approval, because approving both returns the binding text and changes the
  // record: the seat gets its user and the version rises by one.
  const std::uint64_t version = record(founder_).version;
  auto binding_text = approve_join_request(founder_, founder_store_, request, kNow + 5);
  ASSERT_TRUE(binding_text) << proto::error_kind_name(binding_text.error());
  auto binding = crypto::parse_binding_text(*binding_text);
  ASSERT_TRUE(binding);
  EXPECT_TRUE(crypto::verify_org_binding(*binding));
  EXPECT_EQ(binding->mail_address.view(), "carol@example.com");
  EXPECT_EQ(binding->user_address.view(), vantrel::testing::kMemberUser);
  // The binding names the organisation's root key, so this is the key a receiver checks against
  // its membership.
  EXPECT_EQ(binding->org_key, record(founder_).root_key);
  EXPECT_EQ(record(founder_).members[0].user_id->view(), vantrel::testing::kMemberUser);
  EXPECT_EQ(record(founder_).version, version + 1);

  // The same request again is fine; another user's for the joined seat is not; a forged MAC, an
  // expired seat and a policy administrator are refused, each leaving the record as it was.
  EXPECT_TRUE(approve_join_request(founder_, founder_store_, request, kNow + 6));
  // Taken after the repeated approval, so the comparison below covers just the two refusals that
  // follow and not what the accepted call may have changed.
  const auto after = founder_;
  // The secret is still the right one here. The refusal comes from the seat already belonging to
  // kMemberUser while the request names kSecondUser.
  EXPECT_EQ(approve_join_request(founder_, founder_store_,
                                 join_request_text(carol, user(kSecondUser)).value(), kNow + 7)
                .error(),
            ErrorKind::InviteUsed);
  // Now the user is right and the secret is wrong, 0x5D against the 0x5C on the seat, so the
  // request's MAC does not match.
  std::get<proto::MemberState>(*carol.org).membership.invite_secret.fill(0x5D);
  EXPECT_EQ(approve_join_request(founder_, founder_store_,
                                 join_request_text(carol, carol_user).value(), kNow + 7)
                .error(),
            ErrorKind::InvalidInvite);
  EXPECT_EQ(founder_, after);

  // Empties the seat again so that it counts as an open invitation. It expires at kNow + 1000 and
  // the approval comes at exactly that time, so the expiry time itself is already too late.
  change_entry(record(founder_).members, 0, [](proto::OrgMember& m) { m.user_id.reset(); });
  EXPECT_EQ(approve_join_request(founder_, founder_store_, request, kNow + 1000).error(),
            ErrorKind::InviteExpired);
  // At kNow + 7 the seat is open and in time and the original request is valid, which leaves the
  // founder's role as the reason for the refusal.
  change_entry(record(founder_).admins, 0,
               [](proto::OrgAdmin& a) { a.role = proto::AdminRole::PolicyAdmin; });
  EXPECT_EQ(approve_join_request(founder_, founder_store_, request, kNow + 7).error(),
            ErrorKind::NotAdmin);
  // A join request is made from a membership, and the founder's state holds the administrator
  // form.
  EXPECT_EQ(join_request_text(founder_, carol_user).error(), ErrorKind::NotFound);
}

TEST_F(OrgJoinRequests, AnAdministratorPublishesItsOwnAddressAndGetsItsBinding) {
  change_entry(record(founder_).admins, 0,  // any role may
               [](proto::OrgAdmin& a) { a.role = proto::AdminRole::Auditor; });
  const std::uint64_t version = record(founder_).version;
  ASSERT_TRUE(publish_org_address(founder_, "Ann@Example.com", kNow + 1));
  const auto& admin = std::get<proto::AdminState>(*founder_.org);
  ASSERT_TRUE(admin.address);
  // The stored form is read back and used from here on, so the test does not depend on how the
  // mixed-case input is spelled once it is stored.
  const std::string stored(admin.address->view());
  // The address is kept in two places, the device's own state and its entry in the shared record.
  // Both have to be set together, and the change of the record raises its version by one.
  EXPECT_EQ(admin.org.admins[0].address->view(), stored);
  EXPECT_EQ(admin.org.version, version + 1);

  auto binding = sign_own_address_binding(founder_, founder_store_, stored,
                                          user(vantrel::testing::kOwnerUser), kNow + 2);
  ASSERT_TRUE(binding) << proto::error_kind_name(binding.error());
  EXPECT_TRUE(crypto::verify_org_binding(*binding));
  EXPECT_EQ(binding->valid_from, kNow + 2);
  EXPECT_EQ(binding->valid_until, kNow + 2 + kOrgBindingLifetime);

  const auto before = founder_;
  // The organisation was created with the domain example.com, so a well-formed address under
  // another domain is refused with the same kind as a text that is no address.
  EXPECT_EQ(publish_org_address(founder_, "ann@elsewhere.example", kNow).error(),
            ErrorKind::InvalidAddress);
  EXPECT_EQ(publish_org_address(founder_, "not an address", kNow).error(),
            ErrorKind::InvalidAddress);
  // The second device has accepted no grant in this test, so it is still a member.
  EXPECT_EQ(publish_org_address(second_, "bob@example.com", kNow).error(), ErrorKind::NotAdmin);
  EXPECT_EQ(founder_, before);

  // An outstanding invitation's address and another administrator's are taken.
  proto::OrgMember seat;
  seat.address = proto::MailAddressText::copy("dave@example.com").value();
  // The seat has no user and ends after kNow, the time used for signing below, which makes it an
  // invitation still outstanding.
  seat.expires_at = kNow + 1000;
  auto members = record(founder_).members;
  ASSERT_TRUE(members.push(seat));
  record(founder_).members = std::move(members);
  // SetUp lists the second administrator without an address, so one is added here to give the
  // clash something to meet.
  change_entry(record(founder_).admins, 1, [](proto::OrgAdmin& a) {
    a.address = proto::MailAddressText::copy("bob@example.com").value();
  });
  for (const char* taken : {"dave@example.com", "bob@example.com"}) {
    EXPECT_EQ(sign_own_address_binding(founder_, founder_store_, taken,
                                       user(vantrel::testing::kOwnerUser), kNow)
                  .error(),
              ErrorKind::HandleUnavailable)
        << taken;
  }
}

// The same two devices once both are administrators: the founder's device holds a rotation in
// force and hands it on as a rekey text.
class OrgRotationAdminTexts : public OrgGrantsSync {
 protected:
  void SetUp() override {
    OrgGrantsSync::SetUp();
    // The rotation tests read the second device's record and its own key, and both need the
    // administrator form that this acceptance creates.
    ASSERT_TRUE(accept_org_grant(second_, second_store_, grant(), user(kSecondUser)));
  }
  // The rotation to epoch 1 in force on the founder's device, approved by `approvers`.
  void rotate(std::vector<const crypto::IdentityKey*> approvers) {
    auto& r = record(founder_);
    // The current secret has to be opened before the rotation is applied, since the end of this
    // function replaces the founder's seal with one over the new secret.
    auto current = platform::admin_org_secret(founder_, founder_store_).value();
    next_ = std::make_unique<proto::OrgSecret>(org_key_part(current).value());
    const auto keys = platform::org_keys_from_secret(*next_);
    proto::KeyRotation rotation;
    rotation.org_id = r.org_id;
    rotation.epoch = 1;
    rotation.new_key = keys.signing_key.public_key();
    // Lists all administrators, whether or not they approve. With both devices listed, a test
    // chooses through `approvers` how many of them have signed.
    for (const auto& a : r.admins) (void)rotation.admin_keys.push(a.admin_key);
    // Each commitment covers the organisation id, the epoch and one of the new keys, so the
    // rotation can name its keys without revealing them.
    rotation.commit_a = crypto::shared_key_commit(r.org_id, 1, keys.shared_key.view());
    rotation.commit_b = crypto::second_key_commit(r.org_id, 1, keys.second_key.view());
    // The new secret is sealed separately to each administrator's chip key for epoch 1. The entry
    // for kSecondUser is what lets the second device open it after the import.
    for (const auto& a : r.admins) {
      (void)rotation.admin_seals.push(proto::AdminSeal{
          a.user_id, platform::seal_to_p256_epoch(a.chip_key, r.org_id, 1, *next_).value()});
    }
    decltype(proto::RotationProgress::signatures) signatures;
    for (const auto* key : approvers) {
      // The approvals sign a proposal made from the rotation, so its keys, commitments and seals
      // must be filled in before this loop.
      auto approval = crypto::sign_rekey_approval(*key, rotation_proposal(rotation)).value();
      (void)signatures.push(proto::RotationSignature{*approval.admin_key, *approval.signature});
    }
    proto::apply_key_rotation(r, std::move(rotation), std::move(signatures));
    auto& founder = std::get<proto::AdminState>(*founder_.org);
    auto device_key = founder_store_.open_key(founder.chip_key_name.view()).value();
    // Applying the rotation changes the record alone. The founder's device also needs its own seal
    // over the new secret, or it would go on opening the old one while its record is at epoch 1.
    founder.org_secret_seal =
        platform::seal_to_p256_record(platform::p256_public_key_of(*device_key), r.org_id, *next_)
            .value();
  }
  // Moves the key out of the temporary result and returns it by value, so the caller owns it and
  // can pass its address to rotate().
  crypto::IdentityKey own_key(proto::BusinessState& s, SoftwareStore& store) {
    return std::move(platform::admin_device_keys(s, store).value().own);
  }

  // The secret of epoch 1, empty until rotate() has run. It is kept so that a test can compare it
  // with what the other device opens.
  std::unique_ptr<proto::OrgSecret> next_;
};

TEST_F(OrgRotationAdminTexts, ARekeyTextMovesTheOtherAdministratorToTheNewEpochOnce) {
  const auto founder_key = own_key(founder_, founder_store_);
  const auto second_key = own_key(second_, second_store_);
  // Before a rotation is in force there is nothing to hand on.
  EXPECT_EQ(rekey_text(founder_, founder_store_).error(), ErrorKind::NotFound);
  // Both administrators approve here, and the import succeeds; with the founder's approval alone
  // the next test sees it refused.
  rotate({&founder_key, &second_key});
  const std::string text = rekey_text(founder_, founder_store_).value();
  EXPECT_TRUE(text.starts_with(proto::kOrgRekeyTextPrefix));

  auto imported = import_rekey(second_, second_store_, text);
  ASSERT_TRUE(imported) << proto::error_kind_name(imported.error());
  EXPECT_EQ(*imported, 1u);
  EXPECT_EQ(record(second_), record(founder_));
  // The second device now opens the new secret with its own key.
  EXPECT_EQ(platform::admin_org_secret(second_, second_store_).value(), *next_);

  const auto held = second_;
  // The device is at epoch 1 already, so the same text brings nothing newer and is stale.
  EXPECT_EQ(import_rekey(second_, second_store_, text).error(), ErrorKind::SyncStale);
  EXPECT_EQ(
      import_rekey(second_, second_store_, org_sync_text(founder_, founder_store_).value()).error(),
      ErrorKind::InvalidLink);
  EXPECT_EQ(second_, held);
}

TEST_F(OrgRotationAdminTexts, ARekeyTextTwoAheadOrApprovedOnceIsRefused) {
  const auto founder_key = own_key(founder_, founder_store_);
  // One of the two listed administrators has approved. The founder's own device applies the
  // rotation regardless, since rotate() does not count approvals, and the importing device is the
  // one that refuses.
  rotate({&founder_key});
  const auto held = second_;
  EXPECT_EQ(
      import_rekey(second_, second_store_, rekey_text(founder_, founder_store_).value()).error(),
      ErrorKind::VerificationFailed);
  auto two_ahead = proto::parse_org_rekey_text(rekey_text(founder_, founder_store_).value());
  ASSERT_TRUE(two_ahead);
  // The refused import left the second device without a rotation, so the next step for it would be
  // 1 and a 2 skips one.
  two_ahead->version = 2;
  EXPECT_EQ(import_rekey(second_, second_store_, proto::encode_org_rekey_text(*two_ahead).value())
                .error(),
            ErrorKind::VerificationFailed);
  // Neither refusal may leave a trace, so the whole state is compared, including the record and
  // the device's own seals.
  EXPECT_EQ(second_, held);
}

}  // namespace exchange_tests
}  // namespace
}  // namespace vantrel::api::business
