/*
 * Follows a key rotation from proposal to a member device holding the new keys. Administrators
 * approve a proposal, the organisation identity key signs the record around it, the record is
 * sealed under the current shared key, and a slot sealed for one device carries the next shared
 * key. The proposal commits to that key, so record and slot can be matched after both are opened.
 * The helpers build valid pieces from one shared organisation, and the tests then break a piece at
 * a time and compare the exact error. Refusals must leave the device's state equal to what it was.
 */
#include "vantrel/crypto/org/org_rekey.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/proto/org/policy_service.hpp"

namespace vantrel::crypto {
namespace {

using proto::MemberRekeySlot;
using proto::RekeyApproval;
using proto::RekeyProposal;
using proto::RekeyRecord;
using proto::SealedOrgRecord;
using proto::SignedRekey;

// A fixed clock, used for making device keys, as the default issue time and as the device's
// current time, so that offsets such as 300 s are exact.
constexpr std::uint64_t kNow = 1'700'000'000;

// Keys that differ in the fill byte are distinct and easy to tell apart: 0x11 is the current
// shared key, 0x22 the next one. Other bytes stand for wrong keys in the tests.
Key32 rekey_key(std::uint8_t b) {
  Key32 k;
  std::fill(k.writable().begin(), k.writable().end(), b);
  return k;
}

// Keys are slow to make: one organisation for the whole file. Three administrators today; the
// rotation moves to a new signing key and two new administrator keys.
struct RekeyOrg {
  // The organisation id is the hash of this key, and rotations must be signed with it. The
  // ordinary signing key below is refused for that.
  IdentityKey root = generate_identity_key().value();
  IdentityKey signing = generate_identity_key().value();
  IdentityKey next_signing = generate_identity_key().value();
  std::array<IdentityKey, 3> admins{generate_identity_key().value(),
                                    generate_identity_key().value(),
                                    generate_identity_key().value()};
  std::array<IdentityKey, 2> next_admins{generate_identity_key().value(),
                                         generate_identity_key().value()};
  // Has no role in the organisation. It makes signatures that are valid but come from a key that
  // does not count.
  IdentityKey outsider = generate_identity_key().value();
  DeviceKeySet device = generate_device_key_set(kNow).value();
  DeviceKeySet other_device = generate_device_key_set(kNow).value();
  // Computed from root, which has to be declared earlier because members are initialised in
  // declaration order.
  proto::OrgId id = blake3_hash(root.public_key().bytes);
  Key32 shared = rekey_key(0x11);
  Key32 next_shared = rekey_key(0x22);
  // Only its commitment goes into a proposal; the slots made here carry the shared key.
  Key32 second = rekey_key(0x33);

  // Returns the first n of today's administrators in order. n must not exceed 3, since the array
  // is indexed without a bounds check.
  std::vector<proto::HybridPublicKey> admin_keys(std::size_t n) const {
    std::vector<proto::HybridPublicKey> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(admins[i].public_key());
    return out;
  }
  // The identity a device holds before the rotation. The number of administrators decides how many
  // approvals it asks for: one approval is enough with one administrator but not with three.
  proto::OrgIdentity identity(std::size_t n_admins = 3) const {
    const auto keys = admin_keys(n_admins);
    return org_identity_check(id, "Acme", signing.public_key().bytes, keys, shared.view()).value();
  }
  // Collects the public side of a device's keys, which is all that sealing a slot takes. The
  // pre-key id travels along so that the device can find the matching secret.
  RekeyRecipient recipient(const DeviceKeySet& d) const {
    RekeyRecipient r;
    r.device_id = device_id(d);
    r.x25519_key = proto::X25519PublicKey::from(x25519_public_key(d.identity_dh_secret.view()));
    r.kem_key_id = d.kem_prekey.id;
    r.kem_key = d.kem_prekey.key_pair.public_key();
    return r;
  }
};
// Made on first use and handed out as const, so tests share the slow keys but cannot change them
// for one another.
const RekeyOrg& rekey_org() {
  static const RekeyOrg o;
  return o;
}

// Gives the same proposal for the same epoch on every call, which lets tests rebuild it instead of
// passing it around. The keys are the same for all epochs.
RekeyProposal proposal(std::uint64_t epoch = 1) {
  const RekeyOrg& o = rekey_org();
  RekeyProposal p;
  p.org_id = o.id;
  p.epoch = epoch;
  p.signing_key = o.next_signing.public_key();
  p.admin_keys = proto::BoundedList<proto::HybridPublicKey, proto::kRekeyAdminKeysMax>::from(
                     {o.next_admins[0].public_key(), o.next_admins[1].public_key()})
                     .value();
  // Both commitments take in the organisation id and the epoch, so they differ between proposal(1)
  // and proposal(2) although the keys do not.
  p.shared_key_commit = shared_key_commit(o.id, epoch, o.next_shared.view());
  p.second_key_commit = second_key_commit(o.id, epoch, o.second.view());
  return p;
}

// Builds an unsigned record. Approvals are taken as given, so a test can pass forged, repeated or
// too few of them.
RekeyRecord record(const RekeyProposal& p, std::vector<RekeyApproval> approvals,
                   std::uint64_t issued_at = kNow) {
  RekeyRecord r;
  r.proposal = p;
  r.issued_at = issued_at;
  // Differs from the "Acme" in the held identity, so that taking over the name is visible after a
  // rotation.
  r.org_name = proto::BoundedString<proto::kRekeyOrgNameMax>::from("Acme Two").value();
  r.anchor_version = 9;
  r.approvals =
      proto::BoundedList<RekeyApproval, proto::kRekeyApprovalsMax>::from(std::move(approvals))
          .value();
  return r;
}

// The index picks one of today's administrators, as the next ones have no say in their own
// appointment.
RekeyApproval approve(std::size_t admin, const RekeyProposal& p) {
  return sign_rekey_approval(rekey_org().admins[admin], p).value();
}

// A complete rotation for the device: the sealed record and the device's slot.
struct Rotation {
  SealedOrgRecord sealed;
  MemberRekeySlot slot;
};
// Signing checks the record's content but not the number or validity of approvals, so this also
// serves the tests where a device must refuse them. A record that fails the content check makes
// value() throw here.
Rotation rotation(const RekeyProposal& p, std::vector<RekeyApproval> approvals,
                  std::uint64_t issued_at = kNow) {
  const RekeyOrg& o = rekey_org();
  // The identity key signs first and the sealing then covers the signed record, under the shared
  // key that devices hold before the move.
  auto signed_rekey = sign_rekey(o.root, record(p, std::move(approvals), issued_at)).value();
  return Rotation{seal_rekey(o.shared.view(), signed_rekey).value(),
                  seal_rekey_slot(p, o.recipient(o.device), o.next_shared.view()).value()};
}

proto::Bytes rekey_wire(const SealedOrgRecord& s) {
  return proto::encode_sealed_org_record(s).value();
}
proto::Bytes rekey_wire(const MemberRekeySlot& s) { return proto::encode_rekey_slot(s).value(); }

TEST(OrgRekeyRecords, MemberDeviceMovesToTheNewKeys) {
  const RekeyOrg& o = rekey_org();
  const RekeyProposal p = proposal(1);
  // Two approvals out of three administrators are enough. They come from the first and third, so
  // they need not be adjacent.
  const Rotation r = rotation(p, {approve(0, p), approve(2, p)});

  proto::OrgPolicyState state = proto::policy_state_new(o.identity(), device_id(o.device), kNow);
  // The policy fields get values of their own, 3 and 4, so that a rotation that reset them would
  // be noticed.
  state.applied = proto::AppliedPolicy{};
  state.applied->version = 3;
  state.newest_seen = 4;
  // The device's clock runs five seconds past kNow, so confirmed_at staying at kNow below shows
  // that applying does not touch it.
  auto epoch =
      apply_rekey_to_state(state, rekey_wire(r.sealed), rekey_wire(r.slot), o.device, kNow + 5);
  ASSERT_TRUE(epoch) << int(epoch.error().code());
  // Only the identity and the epoch move: the applied policy and its bookkeeping stay.
  EXPECT_EQ(state.applied->version, 3u);
  EXPECT_EQ(state.newest_seen, 4u);
  EXPECT_EQ(state.confirmed_at, kNow);
  EXPECT_EQ(*epoch, 1u);
  EXPECT_EQ(state.key_epoch, 1u);
  EXPECT_EQ(state.identity.name, "Acme Two");
  EXPECT_EQ(state.identity.owner_key, o.next_signing.public_key());
  EXPECT_EQ(state.identity.admin_keys,
            (std::vector{o.next_admins[0].public_key(), o.next_admins[1].public_key()}));
  EXPECT_TRUE(std::equal(state.identity.policy_key.bytes.begin(),
                         state.identity.policy_key.bytes.end(), o.next_shared.bytes().begin()));
  EXPECT_EQ(state.identity.org_id, o.id);

  // Applied once: the same record again is stale, and the state stays at the new keys.
  const proto::OrgPolicyState after = state;
  // By now the state holds the new shared key, which cannot open this record. Stale rather than
  // OpenFailed shows that the epoch is compared before decryption: 1 is not above the held 1.
  auto again =
      apply_rekey_to_state(state, rekey_wire(r.sealed), rekey_wire(r.slot), o.device, kNow);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), PolicyError::of(PolicyErrorKind::Stale));
  EXPECT_EQ(state, after);
}

// The slot errors separate two situations: OpenFailed when the device cannot decrypt it,
// HeaderMismatch when it decrypts to a key the proposal did not commit to.
TEST(OrgRekeyRecords, SlotsPerDevice) {
  const RekeyOrg& o = rekey_org();
  const RekeyProposal p = proposal(4);
  // Each device opens its own slot only.
  auto mine = seal_rekey_slot(p, o.recipient(o.device), o.next_shared.view()).value();
  // Both slots carry the same shared key under the same proposal, so what differs is the device
  // they are sealed for.
  auto theirs = seal_rekey_slot(p, o.recipient(o.other_device), o.next_shared.view()).value();
  auto opened = open_rekey_slot(o.device, p, mine);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, o.next_shared);
  EXPECT_EQ(open_rekey_slot(o.other_device, p, theirs).value(), o.next_shared);
  EXPECT_EQ(open_rekey_slot(o.device, p, theirs).error(),
            PolicyError::of(PolicyErrorKind::OpenFailed));

  // The slot is bound to its proposal: another epoch's proposal does not open it.
  EXPECT_EQ(open_rekey_slot(o.device, proposal(5), mine).error(),
            PolicyError::of(PolicyErrorKind::OpenFailed));
  // A pre-key id the device does not keep.
  RekeyRecipient gone = o.recipient(o.device);
  // The KEM public key is still the device's own; only the id is unknown, and that alone keeps the
  // slot from opening.
  gone.kem_key_id = 99;
  auto stale = seal_rekey_slot(p, gone, o.next_shared.view()).value();
  EXPECT_EQ(open_rekey_slot(o.device, p, stale).error(),
            PolicyError::of(PolicyErrorKind::OpenFailed));
  // A key other than the committed one.
  auto wrong = seal_rekey_slot(p, o.recipient(o.device), rekey_key(0x44).view()).value();
  EXPECT_EQ(open_rekey_slot(o.device, p, wrong).error(),
            PolicyError::of(PolicyErrorKind::HeaderMismatch));

  // Slot ids: per device, and per shared key (the next rotation's ids need the new key).
  const auto a = rekey_slot_id(o.shared.view(), o.id, device_id(o.device));
  // A different device must get a different id, or two members' slots would collide under one
  // name.
  EXPECT_NE(a, rekey_slot_id(o.shared.view(), o.id, device_id(o.other_device)));
  EXPECT_NE(a, rekey_slot_id(o.next_shared.view(), o.id, device_id(o.device)));
  // Rebuilds the id independently of rekey_slot_id. The input is the current shared key, the
  // organisation id and the device id, joined in that order.
  std::vector<std::uint8_t> input(o.shared.bytes().begin(), o.shared.bytes().end());
  input.insert(input.end(), o.id.begin(), o.id.end());
  const auto dev = device_id(o.device);
  input.insert(input.end(), dev.begin(), dev.end());
  const Key32 whole = blake3_derive_key_parts("vantrel/v1/org-rekey-slot", {ByteView(input)});
  // The comparison runs over the length of the id, so the id has to equal the leading bytes of the
  // derived key.
  EXPECT_TRUE(std::equal(a.begin(), a.end(), whole.bytes().begin()));
}

// Fixes the byte layout behind the commitments. Devices compute these digests themselves, so a
// change of layout would make valid rotations fail.
TEST(OrgRekeyRecords, CommitDigests) {
  const RekeyOrg& o = rekey_org();
  // The layout: org id, epoch as 8 bytes big-endian, the index byte, the key.
  std::vector<std::uint8_t> input(o.id.begin(), o.id.end());
  // Eight different bytes make a wrong byte order visible, which a small epoch such as 1 would
  // show less clearly.
  for (std::uint8_t b : {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}) input.push_back(b);
  input.push_back(1);
  input.insert(input.end(), o.second.bytes().begin(), o.second.bytes().end());
  const Key32 expected = blake3_derive_key_parts("vantrel/v1/org-rekey-commit", {ByteView(input)});
  EXPECT_EQ(rekey_commit_digest(o.id, 0x0102030405060708, 1, o.second.view()), expected.bytes());

  const auto base = shared_key_commit(o.id, 7, o.next_shared.view());
  // The shared key uses index 0 and the second key index 1. That is why the same key and epoch
  // give another digest on the next line.
  EXPECT_EQ(base, rekey_commit_digest(o.id, 7, 0, o.next_shared.view()));
  EXPECT_NE(base, second_key_commit(o.id, 7, o.next_shared.view()));
  EXPECT_NE(base, shared_key_commit(o.id, 8, o.next_shared.view()));
  EXPECT_NE(base, shared_key_commit(proto::OrgId{}, 7, o.next_shared.view()));

  // The proposal digest is over the proposal's bytes: any field changes it.
  RekeyProposal p = proposal(7);
  const auto d = proposal_digest(p).value();
  // One flipped bit in the last field set by proposal() is enough to give another digest.
  p.second_key_commit[0] ^= 1;
  EXPECT_NE(d, proposal_digest(p).value());
}

TEST(OrgRekeyRecords, ApprovalCount) {
  const RekeyOrg& o = rekey_org();
  const RekeyProposal p = proposal(1);
  // The approver is still a held administrator, so the single flipped bit in the signature is what
  // makes this approval fail.
  RekeyApproval forged = approve(1, p);
  forged.signature->bytes[10] ^= 1;
  // Correctly signed, but for epoch 2, so it says nothing about p.
  RekeyApproval other_proposal = approve(2, proposal(2));
  const auto three = o.admin_keys(3);

  // admins is how many of the three keys are passed as held, counted from the first. With 2, an
  // approval by the third administrator is a stranger's.
  struct Case {
    std::string name;
    std::vector<RekeyApproval> approvals;
    std::size_t admins;
    std::size_t counted;
  };
  // Counting goes by distinct key with a valid signature. A forged approval does not use up its
  // key: in the last case the first entry fails, the second by the same administrator passes, and
  // the count is 1.
  const std::vector<Case> cases = {
      {"two distinct", {approve(0, p), approve(1, p)}, 3, 2},
      {"same admin twice counts once", {approve(0, p), approve(0, p)}, 3, 1},
      {"a failing approval is skipped", {forged, approve(0, p), approve(2, p)}, 3, 2},
      {"another proposal's approval", {other_proposal}, 3, 0},
      {"an approver who is not an administrator", {approve(2, p)}, 2, 0},
      {"a bad one before a good one by the same key", {forged, approve(1, p)}, 3, 1},
  };
  for (const auto& c : cases) {
    // A view of the first c.admins keys in three, which lives as long as the loop.
    const std::span<const proto::HybridPublicKey> keys(three.data(), c.admins);
    EXPECT_EQ(count_rekey_approvals(p, c.approvals, keys), c.counted) << c.name;
  }
  EXPECT_TRUE(verify_rekey_approval(approve(0, p), p));
  EXPECT_EQ(verify_rekey_approval(forged, p).error(),
            PolicyError::of(PolicyErrorKind::BadSignature));
}

TEST(OrgRekeyRecords, RecordChecks) {
  const RekeyOrg& o = rekey_org();
  const auto invalid = [](std::string_view n) { return PolicyError::invalid(n); };
  // std::function is needed because some changes capture the organisation. The expected error is
  // stored per case, since key faults and field faults are reported differently.
  struct Case {
    std::string name;
    std::function<void(RekeyRecord&)> change;
    PolicyError expected;
  };
  const std::vector<Case> cases = {
      {"epoch 0", [](RekeyRecord& r) { r.proposal.epoch = 0; }, invalid("rekey")},
      {"no administrators", [](RekeyRecord& r) { r.proposal.admin_keys = {}; }, invalid("rekey")},
      {"signing key among the administrators",
       [&](RekeyRecord& r) {
         // next_signing is already the proposal's signing key, so listing it here gives one key
         // both roles.
         r.proposal.admin_keys = proto::BoundedList<proto::HybridPublicKey, 16>::from(
                                     {o.next_admins[0].public_key(), o.next_signing.public_key()})
                                     .value();
       },
       invalid("admin keys")},
      {"repeated administrator",
       [&](RekeyRecord& r) {
         r.proposal.admin_keys = proto::BoundedList<proto::HybridPublicKey, 16>::from(
                                     {o.next_admins[0].public_key(), o.next_admins[0].public_key()})
                                     .value();
       },
       invalid("admin keys")},
      {"a signing key that is not a key",
       [](RekeyRecord& r) { r.proposal.signing_key->bytes.fill(0xFF); },
       PolicyError::of(PolicyErrorKind::BadKey)},
      {"anchor version 0", [](RekeyRecord& r) { r.anchor_version = 0; }, invalid("rekey")},
      {"org name of spaces",
       [](RekeyRecord& r) { r.org_name = proto::BoundedString<64>::from("   ").value(); },
       invalid("rekey")},
      {"two approvals by one administrator",
       [](RekeyRecord& r) {
         // Both signatures are valid, so the repeat itself is refused. count_rekey_approvals would
         // merely count the pair once.
         r.approvals = proto::BoundedList<RekeyApproval, 16>::from(
                           {approve(0, r.proposal), approve(0, r.proposal)})
                           .value();
       },
       invalid("rekey approvals")},
  };
  // A record without approvals passes, because the number needed depends on the identity a device
  // holds and is judged when it applies the rotation.
  EXPECT_TRUE(check_rekey_record(record(proposal(1), {})));
  for (const auto& c : cases) {
    RekeyRecord r = record(proposal(1), {});
    c.change(r);
    EXPECT_EQ(check_rekey_record(r).error(), c.expected) << c.name;
    // Nothing that fails the check is signed.
    EXPECT_EQ(sign_rekey(o.root, r).error(), c.expected) << c.name;
  }
  // Only the organisation identity key signs rotations.
  EXPECT_EQ(sign_rekey(o.signing, record(proposal(1), {})).error(),
            PolicyError::of(PolicyErrorKind::Foreign));
}

// Works on encoded bytes: an exact round trip first, then bytes appended, altered or spliced in by
// hand, which the decoders must refuse.
TEST(OrgRekeyRecords, ReadingBounds) {
  const RekeyOrg& o = rekey_org();
  const RekeyProposal p = proposal(1);
  auto signed_rekey = sign_rekey(o.root, record(p, {approve(0, p)})).value();
  const proto::Bytes good = proto::encode_signed_rekey(signed_rekey).value();
  ASSERT_EQ(proto::decode_signed_rekey(good).value(), signed_rekey);

  // Anything after the last field is an error, so a record cannot carry unread bytes.
  proto::Bytes trailing = good;
  trailing.push_back(0);
  EXPECT_FALSE(proto::decode_signed_rekey(trailing));
  proto::Bytes version = good;
  version[0] = 1;
  EXPECT_FALSE(proto::decode_signed_rekey(version));

  // 17 administrator keys: the proposal's list count raised by one, one more key inserted.
  // Layout: version, signer key, org id, varint epoch (1 byte), signing key, count.
  const std::size_t count_at = 1 + proto::kHybridPublicKeyLen + 32 + 1 + proto::kHybridPublicKeyLen;
  // Checks the offset before splicing: proposal() names two administrators, so a 2 must stand
  // here. It relies on epoch 1 taking a single byte.
  ASSERT_EQ(good[count_at], 2);
  proto::Bytes seventeen(good.begin(), good.begin() + count_at);
  seventeen.push_back(17);
  // The three administrators' keys are used in turn, so the 17 entries have the right length and
  // the bytes after them still line up.
  for (int i = 0; i < 17; ++i) {
    const auto& k = o.admins[i % 3].public_key().bytes;
    seventeen.insert(seventeen.end(), k.begin(), k.end());
  }
  // Resumes after the old count byte and the two old keys, so the rest of the record follows the
  // longer list unchanged.
  seventeen.insert(seventeen.end(), good.begin() + count_at + 1 + 2 * proto::kHybridPublicKeyLen,
                   good.end());
  EXPECT_FALSE(proto::decode_signed_rekey(seventeen));

  // The sealed rotation record's bound, and the slot's.
  auto sealed = seal_rekey(o.shared.view(), signed_rekey).value();
  EXPECT_TRUE(decode_sealed_rekey(rekey_wire(sealed)));
  proto::Bytes sealed_trailing = rekey_wire(sealed);
  sealed_trailing.push_back(0);
  EXPECT_EQ(decode_sealed_rekey(sealed_trailing).error(),
            PolicyError::of(PolicyErrorKind::Malformed));
  auto slot = seal_rekey_slot(p, o.recipient(o.device), o.next_shared.view()).value();
  // A 32-byte key gives 48 bytes of ciphertext, 16 more than the key itself.
  EXPECT_EQ(slot.ciphertext.size(), 48u);
  EXPECT_EQ(proto::decode_rekey_slot(rekey_wire(slot)).value(), slot);
  proto::Bytes slot_trailing = rekey_wire(slot);
  slot_trailing.push_back(0);
  EXPECT_FALSE(proto::decode_rekey_slot(slot_trailing));
}

// Every refusal leaves the held identity and epoch as they were.
TEST(OrgRekeyRecords, RefusalsLeaveTheStateUntouched) {
  const RekeyOrg& o = rekey_org();
  // Held epochs in the cases are set against these two: epoch 3 meets a device already at 3, and
  // epoch 1 meets one at 2.
  const RekeyProposal p1 = proposal(1);
  const RekeyProposal p3 = proposal(3);

  // A record signed by a key other than the identity key, with a valid signature.
  auto foreign_signed = [&] {
    RekeyRecord r = record(p1, {approve(0, p1), approve(1, p1)});
    SignedRekey s;
    // Assembled by hand because sign_rekey refuses a key that is not the identity key. The
    // signature does verify under the outsider's key, so the signer is what gets refused.
    s.signer_key = o.outsider.public_key();
    s.signature = sign_hybrid(o.outsider, proto::rekey_signing_bytes(r).value()).value();
    // The move has to come after the signing bytes are taken from r, as r is no longer usable for
    // that afterwards.
    s.body = std::move(r);
    return Rotation{seal_rekey(o.shared.view(), s).value(),
                    seal_rekey_slot(p1, o.recipient(o.device), o.next_shared.view()).value()};
  };
  // A record changed after signing.
  auto tampered = [&] {
    auto s = sign_rekey(o.root, record(p1, {approve(0, p1), approve(1, p1)})).value();
    // The new name is valid content and the record is sealed with the right key, so the signature
    // is left to catch the change.
    s.body.org_name = proto::BoundedString<64>::from("Acme Three").value();
    return Rotation{seal_rekey(o.shared.view(), s).value(),
                    seal_rekey_slot(p1, o.recipient(o.device), o.next_shared.view()).value()};
  };
  auto other_org = [&] {
    Rotation r = rotation(p1, {approve(0, p1), approve(1, p1)});
    // Changes the readable header after sealing. Foreign shows that the id is compared with the
    // held one before an open is tried.
    r.sealed.org_id[0] ^= 1;
    return r;
  };
  auto under_old_key = [&] {
    auto s = sign_rekey(o.root, record(p1, {approve(0, p1), approve(1, p1)})).value();
    // The signed record is intact, but the device holds shared and not this key, so it cannot get
    // at it.
    return Rotation{seal_rekey(rekey_key(0x99).view(), s).value(),
                    seal_rekey_slot(p1, o.recipient(o.device), o.next_shared.view()).value()};
  };
  auto header_epoch = [&] {
    auto s = sign_rekey(o.root, record(p1, {approve(0, p1), approve(1, p1)})).value();
    auto plain = proto::encode_signed_rekey(s).value();
    // seal_rekey has no epoch parameter, so the raw bytes are sealed under header epoch 2 while
    // the proposal says 1. With 0 held, neither is stale and the difference itself is reported.
    return Rotation{
        seal_org_record(proto::SealedOrgKind::Rekey, o.shared.view(), o.id, 2, plain).value(),
        seal_rekey_slot(p1, o.recipient(o.device), o.next_shared.view()).value()};
  };
  auto wrong_slot_key = [&] {
    Rotation r = rotation(p1, {approve(0, p1), approve(1, p1)});
    // Sealed for the right device and proposal, so it opens. The key inside then fails the
    // comparison with the commitment.
    r.slot = seal_rekey_slot(p1, o.recipient(o.device), rekey_key(0x55).view()).value();
    return r;
  };
  auto other_devices_slot = [&] {
    Rotation r = rotation(p1, {approve(0, p1), approve(1, p1)});
    r.slot = seal_rekey_slot(p1, o.recipient(o.other_device), o.next_shared.view()).value();
    return r;
  };

  // make runs only when its case is reached. held_epoch and now describe the device, the rest
  // describes what it receives.
  struct Case {
    std::string name;
    std::function<Rotation()> make;
    std::uint64_t held_epoch;
    std::uint64_t now;
    PolicyError expected;
  };
  const auto kind = [](PolicyErrorKind k) { return PolicyError::of(k); };
  const std::vector<Case> cases = {
      {"another organisation", other_org, 0, kNow, kind(PolicyErrorKind::Foreign)},
      {"the held epoch",
       [&] {
         return rotation(p3, {approve(0, p3), approve(1, p3)});
       },
       3, kNow, kind(PolicyErrorKind::Stale)},
      {"below the held epoch",
       [&] {
         return rotation(p1, {approve(0, p1), approve(1, p1)});
       },
       2, kNow, kind(PolicyErrorKind::Stale)},
      {"sealed under another key", under_old_key, 0, kNow, kind(PolicyErrorKind::OpenFailed)},
      {"header epoch differs from the proposal", header_epoch, 0, kNow,
       kind(PolicyErrorKind::HeaderMismatch)},
      {"signed by another key", foreign_signed, 0, kNow, kind(PolicyErrorKind::Foreign)},
      {"changed after signing", tampered, 0, kNow, kind(PolicyErrorKind::BadSignature)},
      {"issued 301 s ahead",
       [&] {
         // One second past the allowance; ThresholdsAndClock shows that 300 s ahead is accepted.
         return rotation(p1, {approve(0, p1), approve(1, p1)}, kNow + 301);
       },
       0, kNow, kind(PolicyErrorKind::IssuedInFuture)},
      {"one approval of three administrators", [&] { return rotation(p1, {approve(0, p1)}); }, 0,
       kNow, kind(PolicyErrorKind::NotEnoughApprovals)},
      {"a slot with another key than committed", wrong_slot_key, 0, kNow,
       kind(PolicyErrorKind::HeaderMismatch)},
      {"another device's slot", other_devices_slot, 0, kNow, kind(PolicyErrorKind::OpenFailed)},
  };
  for (const auto& c : cases) {
    proto::OrgPolicyState state = proto::policy_state_new(o.identity(), device_id(o.device), kNow);
    // Set before the copy below, so the comparison at the end of the loop includes the epoch.
    state.key_epoch = c.held_epoch;
    const proto::OrgPolicyState before = state;
    const Rotation r = c.make();
    auto applied =
        apply_rekey_to_state(state, rekey_wire(r.sealed), rekey_wire(r.slot), o.device, c.now);
    ASSERT_FALSE(applied) << c.name;
    EXPECT_EQ(applied.error(), c.expected) << c.name << " got " << int(applied.error().code());
    // Equality over the whole state catches a partial update, for example a new key stored before
    // a later check failed.
    EXPECT_EQ(state, before) << c.name;
  }

  // The caller's own checks: the enrolled device and readable bytes.
  const Rotation good = rotation(p1, {approve(0, p1), approve(1, p1)});
  proto::OrgPolicyState state = proto::policy_state_new(o.identity(), device_id(o.device), kNow);
  const proto::OrgPolicyState before = state;
  // Both byte strings are good here. The state was made for device, so another key set is refused
  // whatever the bytes say.
  EXPECT_EQ(apply_rekey_to_state(state, rekey_wire(good.sealed), rekey_wire(good.slot),
                                 o.other_device, kNow)
                .error(),
            kind(PolicyErrorKind::Foreign));
  // Another device's key set is refused before the bytes are read.
  const proto::Bytes junk = {1, 2, 3};
  // These bytes would be Malformed if they were read. Foreign shows that the device is checked
  // first.
  EXPECT_EQ(apply_rekey_to_state(state, junk, junk, o.other_device, kNow).error(),
            kind(PolicyErrorKind::Foreign));
  proto::Bytes bad_slot = rekey_wire(good.slot);
  // One part is damaged at a time, a short slot here and a long record below, so both decoders are
  // reached.
  bad_slot.pop_back();
  EXPECT_EQ(apply_rekey_to_state(state, rekey_wire(good.sealed), bad_slot, o.device, kNow).error(),
            kind(PolicyErrorKind::Malformed));
  proto::Bytes bad_record = rekey_wire(good.sealed);
  bad_record.push_back(0);
  EXPECT_EQ(apply_rekey_to_state(state, bad_record, rekey_wire(good.slot), o.device, kNow).error(),
            kind(PolicyErrorKind::Malformed));
  EXPECT_EQ(state, before);
}

// Calls apply_rekey with decoded values and a held epoch of 0, so only approvals and issue time
// decide the outcome.
TEST(OrgRekeyRecords, ThresholdsAndClock) {
  const RekeyOrg& o = rekey_org();
  const RekeyProposal p = proposal(1);
  struct Case {
    std::string name;
    std::size_t admins;
    std::vector<RekeyApproval> approvals;
    std::uint64_t issued_at;
    bool applies;
  };
  // Signed by a held administrator and then damaged, so it must neither count nor spoil the valid
  // approvals beside it.
  RekeyApproval forged = approve(1, p);
  forged.signature->bytes[0] ^= 1;
  const std::vector<Case> cases = {
      {"one administrator, one approval", 1, {approve(0, p)}, kNow, true},
      // Only held administrator keys count, so an identity without any cannot reach even 1.
      {"no administrators, an approval by a key it does not hold", 0, {approve(0, p)}, kNow, false},
      {"three administrators, two approvals and a bad one",
       3,
       {approve(0, p), forged, approve(2, p)},
       kNow,
       true},
      {"three administrators, one good and a bad one", 3, {approve(0, p), forged}, kNow, false},
      {"issued exactly 300 s ahead", 1, {approve(0, p)}, kNow + 300, true},
  };
  for (const auto& c : cases) {
    const Rotation r = rotation(p, c.approvals, c.issued_at);
    // The device's time stays at kNow, so issued_at alone sets how far ahead a record is. Exactly
    // 300 s is within the limit.
    auto applied = apply_rekey(o.identity(c.admins), 0, o.device, r.sealed, r.slot, kNow);
    EXPECT_EQ(applied.has_value(), c.applies) << c.name;
    // The refused cases in the table are all about approvals, so another error would mean the
    // record failed for an unrelated reason.
    if (!c.applies && !applied) {
      EXPECT_EQ(applied.error(), PolicyError::of(PolicyErrorKind::NotEnoughApprovals)) << c.name;
    }
  }
  // The saturating clock: a record issued at the last second is accepted at the last second.
  const Rotation late = rotation(p, {approve(0, p)}, UINT64_MAX);
  // The record is 10 s ahead and within the allowance. Plain addition would wrap, UINT64_MAX - 10
  // + 300 giving 289, and the record would look far in the future.
  EXPECT_TRUE(apply_rekey(o.identity(1), 0, o.device, late.sealed, late.slot, UINT64_MAX - 10));
}

TEST(OrgRekeyRecords, SlotPathOfTheSlotId) {
  proto::Id16 id{};
  // Byte i holds the value i, so a swapped or dropped byte would show in the path. Values below 16
  // need their leading zero: 10 is written as 0a.
  for (std::uint8_t i = 0; i < 16; ++i) id[i] = i;
  const std::string path = proto::rekey_slot_path(proto::Digest32{}, id);
  EXPECT_EQ(path, "/v1/policy/" + std::string(52, 'a') + "/rekey/000102030405060708090a0b0c0d0e0f");
}

}  // namespace
}  // namespace vantrel::crypto
