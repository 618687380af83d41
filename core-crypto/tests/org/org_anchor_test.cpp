/*
 * Signs an organisation's anchor with its root key, seals it under the shared key, and follows it
 * back through decoding and opening to the identity a device keeps. AnchorOrg holds one set of
 * generated keys for these tests, and anchor() builds a valid body for the cases to change. The
 * org id is the hash of the root public key, which ties the anchor to its proper signer. The tests
 * cover the round trip, the content checks, the refusals on opening, and an anchor built from an
 * organisation record.
 */
#include "vantrel/crypto/org/org_anchor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "vantrel/crypto/primitives/blake3.hpp"

namespace vantrel::crypto {
namespace {

using proto::OrgAnchor;
using proto::SignedOrgAnchor;

Key32 anchor_key(std::uint8_t b) {
  Key32 k;
  std::fill(k.writable().begin(), k.writable().end(), b);
  return k;
}

struct AnchorOrg {
  IdentityKey root = generate_identity_key().value();
  IdentityKey signing = generate_identity_key().value();
  IdentityKey admin_a = generate_identity_key().value();
  IdentityKey admin_b = generate_identity_key().value();
  // Members are initialised in declaration order, so root has to stay above this line.
  proto::OrgId id = blake3_hash(root.public_key().bytes);
  Key32 shared = anchor_key(0x5A);
};
// Created on first use and kept, so anchors built in separate calls carry the same keys and org
// id.
const AnchorOrg& anchor_org() {
  static const AnchorOrg o;
  return o;
}

// With its defaults the body passes the content checks. Version 4 matters to OpeningRefusals,
// which seals this body under envelope version 4 to match it and under 5 to differ.
OrgAnchor anchor(std::string name = "Acme", std::uint64_t version = 4) {
  const AnchorOrg& o = anchor_org();
  OrgAnchor a;
  a.org_id = o.id;
  a.anchor_version = version;
  a.issued_at = 1'700'000'000;
  a.org_name = proto::BoundedString<proto::kAnchorOrgNameMax>::from(std::move(name)).value();
  a.signing_key = o.signing.public_key();
  a.admin_keys = proto::BoundedList<proto::HybridPublicKey, proto::kAnchorAdminKeysMax>::from(
                     {o.admin_a.public_key(), o.admin_b.public_key()})
                     .value();
  return a;
}

proto::Bytes anchor_wire(const proto::SealedOrgRecord& s) {
  return proto::encode_sealed_org_record(s).value();
}

TEST(OrgAnchor, EnrollingDeviceBuildsItsIdentity) {
  const AnchorOrg& o = anchor_org();
  auto signed_anchor = sign_org_anchor(o.root, anchor("  Acme Ltd \n")).value();
  auto sealed = seal_org_anchor(o.shared.view(), signed_anchor).value();
  // The envelope carries the body's version and org id outside the encryption, where they can be
  // compared with the body and with the org the caller expects.
  EXPECT_EQ(sealed.version, 4u);
  EXPECT_EQ(sealed.org_id, o.id);

  // What the service hands out is read, opened with the link's key and org id, and checked.
  auto read = org_anchor_decode(anchor_wire(sealed)).value();
  auto opened = open_org_anchor(o.shared.view(), o.id, read);
  ASSERT_TRUE(opened) << int(opened.error().code());
  EXPECT_EQ(*opened, signed_anchor);
  auto identity = org_identity_from_anchor(opened->body, o.shared.view()).value();
  // The identity's name comes out trimmed, though the anchor was built with spaces and a newline
  // around it.
  EXPECT_EQ(identity.name, "Acme Ltd");
  // The identity's owner key is the anchor's signing key, not the root key that signed the anchor.
  EXPECT_EQ(identity.owner_key, o.signing.public_key());
  EXPECT_EQ(identity.admin_keys, (std::vector{o.admin_a.public_key(), o.admin_b.public_key()}));
  EXPECT_EQ(identity.org_id, o.id);
  // The shared key that opened the anchor becomes the policy key unchanged.
  EXPECT_TRUE(std::equal(identity.policy_key.bytes.begin(), identity.policy_key.bytes.end(),
                         o.shared.bytes().begin()));
  // A name of only spaces gives no identity.
  EXPECT_EQ(org_identity_from_anchor(anchor(" \t "), o.shared.view()).error(),
            PolicyError::invalid("org name"));
}

// Each case breaks one rule of an otherwise valid body. check_org_anchor and sign_org_anchor must
// give the same error, so an invalid anchor does not get signed.
TEST(OrgAnchor, ContentChecks) {
  const AnchorOrg& o = anchor_org();
  const auto invalid = [](std::string_view n) { return PolicyError::invalid(n); };
  struct Case {
    std::string name;
    std::function<void(OrgAnchor&)> change;
    PolicyError expected;
  };
  // The error tells the rules apart: a zero version and an empty administrator list share
  // "anchor", while a key clash gives "admin keys". A signing key of 0xFF bytes has the right
  // length but is still refused, as BadKey.
  const std::vector<Case> cases = {
      {"version 0", [](OrgAnchor& a) { a.anchor_version = 0; }, invalid("anchor")},
      {"no administrators", [](OrgAnchor& a) { a.admin_keys = {}; }, invalid("anchor")},
      {"name of spaces",
       [](OrgAnchor& a) { a.org_name = proto::BoundedString<64>::from("    ").value(); },
       invalid("org name")},
      {"administrator equal to the signing key",
       [&](OrgAnchor& a) {
         // One key is enough for the count, so the error comes from that key being the signing key
         // too.
         a.admin_keys =
             proto::BoundedList<proto::HybridPublicKey, 16>::from({o.signing.public_key()}).value();
       },
       invalid("admin keys")},
      {"repeated administrator",
       [&](OrgAnchor& a) {
         a.admin_keys = proto::BoundedList<proto::HybridPublicKey, 16>::from(
                            {o.admin_a.public_key(), o.admin_a.public_key()})
                            .value();
       },
       invalid("admin keys")},
      {"signing key not a key", [](OrgAnchor& a) { a.signing_key->bytes.fill(0xFF); },
       PolicyError::of(PolicyErrorKind::BadKey)},
  };
  for (const auto& c : cases) {
    // A new body for each case, so one change does not carry over into the next.
    OrgAnchor a = anchor();
    c.change(a);
    EXPECT_EQ(check_org_anchor(a).error(), c.expected) << c.name;
    EXPECT_EQ(sign_org_anchor(o.root, a).error(), c.expected) << c.name;
  }
  // The body is valid here, but the signer is not the root key whose hash is the org id, so
  // signing is refused as Foreign.
  EXPECT_EQ(sign_org_anchor(o.signing, anchor()).error(),
            PolicyError::of(PolicyErrorKind::Foreign));
}

// The error kind shows what went wrong. OpenFailed means the envelope did not decrypt, Malformed
// that it did but held no anchor, and HeaderMismatch that the versions inside and outside differ.
// Foreign means the org or the signer is not the expected one, and BadSignature that the signer is
// right but the body was changed.
TEST(OrgAnchor, OpeningRefusals) {
  const AnchorOrg& o = anchor_org();
  const auto kind = [](PolicyErrorKind k) { return PolicyError::of(k); };
  const SignedOrgAnchor good = sign_org_anchor(o.root, anchor()).value();

  // Calls seal_org_record directly, so a case can pick an envelope version that differs from the
  // body's and can seal an anchor whose signer or signature is wrong.
  auto seal_plain = [&](const SignedOrgAnchor& s, std::uint64_t version) {
    auto plain = proto::encode_signed_org_anchor(s).value();
    return seal_org_record(proto::SealedOrgKind::Anchor, o.shared.view(), o.id, version, plain)
        .value();
  };
  // Signed by another key with a valid signature: refused although it verifies.
  SignedOrgAnchor by_other = good;
  // Key and signature are replaced together so that they match each other; what is left wrong is
  // that this key is not the organisation's root.
  by_other.signer_key = o.signing.public_key();
  by_other.signature =
      sign_hybrid(o.signing, proto::org_anchor_signing_bytes(good.body).value()).value();
  SignedOrgAnchor changed = good;
  // The signature still belongs to the old issue time, so a difference of one second has to fail
  // verification.
  changed.body.issued_at += 1;
  SignedOrgAnchor short_signature = good;

  struct Case {
    std::string name;
    std::function<proto::SealedOrgRecord()> make;
    proto::OrgId expected_org;
    PolicyError expected;
  };
  proto::OrgId another = o.id;
  // The sealed record stays good; only the id the caller expects differs, by one bit.
  another[31] ^= 1;
  const std::vector<Case> cases = {
      {"another organisation expected", [&] { return seal_plain(good, 4); }, another,
       kind(PolicyErrorKind::Foreign)},
      {"a previous shared key",
       [&] { return seal_org_anchor(anchor_key(0x01).view(), good).value(); }, o.id,
       kind(PolicyErrorKind::OpenFailed)},
      {"sealed as another kind",
       [&] {
         // The content is a genuine anchor under the right key, org and version. Only the record
         // kind differs, and that alone has to stop it from opening.
         auto plain = proto::encode_signed_org_anchor(good).value();
         return seal_org_record(proto::SealedOrgKind::Directory, o.shared.view(), o.id, 4, plain)
             .value();
       },
       o.id, kind(PolicyErrorKind::OpenFailed)},
      {"envelope version differs", [&] { return seal_plain(good, 5); }, o.id,
       kind(PolicyErrorKind::HeaderMismatch)},
      {"not an anchor inside",
       [&] {
         // Two bytes that are sealed correctly and so decrypt, but do not decode as a signed
         // anchor.
         const proto::Bytes junk{0x00, 0x01};
         return seal_org_record(proto::SealedOrgKind::Anchor, o.shared.view(), o.id, 4, junk)
             .value();
       },
       o.id, kind(PolicyErrorKind::Malformed)},
      {"signed by another key", [&] { return seal_plain(by_other, 4); }, o.id,
       kind(PolicyErrorKind::Foreign)},
      {"changed after signing", [&] { return seal_plain(changed, 4); }, o.id,
       kind(PolicyErrorKind::BadSignature)},
  };
  for (const auto& c : cases) {
    auto opened = open_org_anchor(o.shared.view(), c.expected_org, c.make());
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), c.expected) << c.name << " got " << int(opened.error().code());
  }

  // 17 administrator keys are refused on reading the plaintext.
  const proto::Bytes plain = proto::encode_signed_org_anchor(good).value();
  // Counted from the end, the plaintext holds the signature, the two administrator keys and, just
  // before them, the one-byte count. The assertion that this byte is 2 guards the offset against a
  // change of layout.
  const std::size_t count_at =
      plain.size() - proto::kHybridSignatureLen - 2 * proto::kHybridPublicKeyLen - 1;
  ASSERT_EQ(plain[count_at], 2);
  proto::Bytes seventeen(plain.begin(), plain.begin() + count_at);
  // One more than the 16 keys the list can hold. The bytes before the count are kept, and the old
  // signature is put back at the end, so the layout stays well formed.
  seventeen.push_back(17);
  for (int i = 0; i < 17; ++i) {
    const auto& k = (i % 2 ? o.admin_a : o.admin_b).public_key().bytes;
    seventeen.insert(seventeen.end(), k.begin(), k.end());
  }
  seventeen.insert(seventeen.end(), plain.end() - proto::kHybridSignatureLen, plain.end());
  // The decoder refuses the count itself. The keys alternate between two, so the list would also
  // break the rule on repeated administrators, but that check is not reached.
  EXPECT_FALSE(proto::decode_signed_org_anchor(seventeen));
  auto sealed17 =
      seal_org_record(proto::SealedOrgKind::Anchor, o.shared.view(), o.id, 4, seventeen).value();
  EXPECT_EQ(open_org_anchor(o.shared.view(), o.id, sealed17).error(),
            kind(PolicyErrorKind::Malformed));
}

TEST(OrgAnchor, BuiltFromTheOrganisationRecord) {
  const AnchorOrg& o = anchor_org();
  proto::OrgRecord record;
  record.org_id = o.id;
  record.root_key = o.root.public_key();
  record.org_key = o.signing.public_key();
  record.name = proto::BoundedString<proto::kOrgNameMaxLen>::from("Acme").value();
  record.version = 12;
  // Pushed as b then a, the reverse of anchor(), so the last comparison of this test expects the
  // record's own order to be kept.
  for (const IdentityKey* k : {&o.admin_b, &o.admin_a}) {
    proto::OrgAdmin admin;
    admin.admin_key = k->public_key();
    ASSERT_TRUE(record.admins.push(std::move(admin)));
  }
  auto built = build_org_anchor(record, o.root, o.shared.view(), 1'800'000'000);
  ASSERT_TRUE(built) << int(built.error().code());
  // The version is taken from the record, not counted separately, while the issue time checked
  // below is the one the caller passed in.
  EXPECT_EQ(built->anchor_version, 12u);
  auto opened = open_org_anchor(o.shared.view(), o.id, built->sealed).value();
  EXPECT_EQ(opened.body.issued_at, 1'800'000'000u);
  EXPECT_EQ(opened.body.org_name.view(), "Acme");
  EXPECT_EQ(*opened.body.signing_key, o.signing.public_key());
  EXPECT_EQ(opened.body.admin_keys.items(),
            (std::vector{o.admin_b.public_key(), o.admin_a.public_key()}));
}

}  // namespace
}  // namespace vantrel::crypto
