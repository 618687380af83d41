/*
 * Seals, encodes, decodes, opens and verifies organisation records, and checks the exact error
 * kind for inputs that must be refused. The helpers build a signed policy bundle from a document,
 * and raw byte strings for inputs the record types would not produce. In the full path a bundle is
 * signed, sealed under a symmetric policy key with the org id and version in a clear header, put
 * in wire form, decoded, opened against an expected org id, and then verified. Opening and
 * verifying are separate steps. Tests share one lazily built set of identity keys; the other
 * values are built per test.
 */
#include "vantrel/crypto/org/sealed_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"

namespace vantrel::crypto {
namespace {

using proto::PolicyBundleBody;
using proto::PolicyDocument;
using proto::SchemaLevel;
using proto::SealedOrgKind;
using proto::SignedPolicyBundle;

constexpr PolicyErrorKind kForeign = PolicyErrorKind::Foreign;
constexpr PolicyErrorKind kOpenFailed = PolicyErrorKind::OpenFailed;
constexpr PolicyErrorKind kMalformed = PolicyErrorKind::Malformed;
constexpr PolicyErrorKind kMismatch = PolicyErrorKind::HeaderMismatch;
constexpr PolicyErrorKind kBadSignature = PolicyErrorKind::BadSignature;
constexpr PolicyErrorKind kBadKey = PolicyErrorKind::BadKey;
constexpr PolicyErrorKind kTooLarge = PolicyErrorKind::TooLarge;
constexpr PolicyErrorKind kEncodeFailed = PolicyErrorKind::EncodeFailed;

// Keys are slow to make: one set for the whole file.
struct Keys {
  // The signing identity signs the bundles. The second one supplies a valid key that is the wrong
  // signer, and the admin identity lends its public key to approvals without signing anything.
  IdentityKey signing = generate_identity_key().value();
  IdentityKey other = generate_identity_key().value();
  IdentityKey admin = generate_identity_key().value();
};
// The static local is built on the first call and then reused, so the first test to reach it pays
// for key generation. A failed generation surfaces there through value().
const Keys& keys() {
  static const Keys k;
  return k;
}

// The fill byte picks the key: the default for normal cases, 0x43 for a different valid key, and
// 0x00 for the all-zero key that sealing must refuse.
Key32 policy_key(std::uint8_t fill = 0x42) {
  Key32 k;
  std::fill(k.writable().begin(), k.writable().end(), fill);
  return k;
}

proto::OrgId org_id(std::uint8_t fill = 0x07) {
  proto::OrgId id;
  id.fill(fill);
  return id;
}

// The signature is filler, not a real one. Tests that verify a bundle still expect success, so
// they say nothing about whether an approval's own signature holds; the two fill bytes merely make
// the approvals differ.
proto::PolicyApproval approval(std::uint64_t version, std::uint8_t fill) {
  proto::PolicyApproval a;
  a.admin_key = keys().admin.public_key();
  a.version = version;
  a.signature->bytes.fill(fill);
  return a;
}

// The same version goes into the body and both approvals, so a caller that changes it keeps the
// three in step.
PolicyBundleBody body_with(PolicyDocument doc, std::uint64_t version = 5) {
  PolicyBundleBody b;
  b.org_id = org_id();
  b.version = version;
  b.issued_at = 1'700'000'000;
  b.document = std::move(doc);
  b.approvals = proto::BoundedList<proto::PolicyApproval, proto::kPolicyApprovalsMax>::from(
                    {approval(version, 0xA1), approval(version, 0xA2)})
                    .value();
  return b;
}

// This helper and the next two each change one setting of a default document, so the schema level
// a round trip needs can be traced to that single setting.
PolicyDocument doc_user_destinations_off() {
  PolicyDocument d;
  d.offsite.users_may_configure = false;
  return d;
}
PolicyDocument doc_signature_locked() {
  PolicyDocument d;
  d.signature.locked = true;
  return d;
}
PolicyDocument doc_send_limit() {
  PolicyDocument d;
  d.sending.max_sends_per_minute = 30;
  return d;
}

SignedPolicyBundle signed_bundle(PolicyDocument doc = {}, std::uint64_t version = 5) {
  return sign_policy_bundle(keys().signing, body_with(std::move(doc), version)).value();
}

// ---------------------------------------------------------------------------------------------

TEST(OrgSealedRecords, RoundTripAtTheLowestLevelThatCarriesTheDocument) {
  struct Case {
    const char* what;
    PolicyDocument doc;
    SchemaLevel level;
  };
  const Case cases[] = {
      {"default policy", PolicyDocument{}, SchemaLevel::L8},
      {"user destinations off", doc_user_destinations_off(), SchemaLevel::L9},
      {"signature template set", doc_signature_locked(), SchemaLevel::L10},
      {"send limit", doc_send_limit(), SchemaLevel::L11},
  };
  const Key32 key = policy_key();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The case's document is copied into the bundle, so c.doc stays usable, and the version is the
    // default 5 that the header check below expects.
    const SignedPolicyBundle content = signed_bundle(c.doc);
    ASSERT_TRUE(verify_policy_bundle(content, keys().signing.public_key()));

    auto sealed = seal_policy_bundle(key, content);
    ASSERT_TRUE(sealed) << int(sealed.error().code());
    EXPECT_EQ(sealed->org_id, org_id());
    EXPECT_EQ(sealed->version, 5u);
    // The plaintext was written at the expected level, and no higher one.
    const auto at_level = proto::encode_signed_policy_bundle(content, c.level).value();
    // The ciphertext is the plaintext plus a fixed-length tag, so its size reveals which level was
    // written. That works because a lower level encodes to fewer bytes than L11, which the next
    // check confirms for L8, L9 and L10.
    EXPECT_EQ(sealed->ciphertext.size(), at_level.size() + proto::kSealTagLen);
    if (c.level != SchemaLevel::L11) {
      const auto at_11 = proto::encode_signed_policy_bundle(content, SchemaLevel::L11).value();
      EXPECT_LT(at_level.size(), at_11.size());
    }

    // Through the wire form and back, then opened and checked.
    auto wire = policy_bundle_build(*sealed).value();
    auto decoded = policy_bundle_decode(wire);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, *sealed);
    // Opening needs the org id from the caller, not just the one in the record. Comparing with
    // content afterwards shows that nothing was lost by encoding at the lower level.
    auto opened = open_policy_seal(key, *decoded, org_id());
    ASSERT_TRUE(opened) << int(opened.error().code());
    EXPECT_EQ(*opened, content);
    EXPECT_TRUE(verify_policy_bundle(*opened, keys().signing.public_key()));
  }
}

TEST(OrgSealedRecords, EachSealDrawsAFreshNonce) {
  const auto content = signed_bundle();
  auto a = seal_policy_bundle(policy_key(), content).value();
  auto b = seal_policy_bundle(policy_key(), content).value();
  // Key and content are identical in both calls, so a difference can come only from the nonce.
  // Reusing a nonce under one key would undermine the seal.
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.ciphertext, b.ciphertext);
}

// The wire form of a sealed bundle: 0, org id, varint version, nonce, ciphertext.
proto::Bytes sealed_wire(std::uint64_t version, std::size_t ciphertext_len) {
  proto::Bytes out{0x00};
  const auto id = org_id();
  out.insert(out.end(), id.begin(), id.end());
  proto::encode_varint_u64(out, version);
  out.insert(out.end(), 24, 0x33);
  proto::encode_varint_u64(out, ciphertext_len);
  out.insert(out.end(), ciphertext_len, 0x44);
  return out;
}

TEST(OrgSealedRecords, DecoderRefusesNonCanonicalAndOverBoundRecords) {
  const proto::Bytes good = sealed_wire(5, 100);
  ASSERT_TRUE(policy_bundle_decode(good));
  // The largest permitted ciphertext must still decode; the table below adds one byte to it, so
  // the two together pin the limit exactly.
  ASSERT_TRUE(policy_bundle_decode(sealed_wire(5, proto::kPolicyBundleCiphertextMax)));

  proto::Bytes version_one = good;
  version_one[0] = 0x01;
  proto::Bytes trailing = good;
  trailing.push_back(0x00);
  // The version 5 written with a redundant continuation byte.
  proto::Bytes overlong = good;
  // Index 33 is the version byte, after one format byte and 32 org id bytes. 0x85 carries the
  // value 5 with the continuation bit set, and the inserted 0x00 adds nothing, so the value is
  // still 5 but takes two bytes. These offsets hold only while the version in the good record fits
  // in one byte.
  overlong[33] = 0x85;
  overlong.insert(overlong.begin() + 34, 0x00);
  // The length field still says 100 while 99 ciphertext bytes remain.
  proto::Bytes truncated(good.begin(), good.end() - 1);

  struct Case {
    const char* what;
    proto::Bytes bytes;
  };
  const Case cases[] = {
      {"format version 1", version_one},
      {"trailing byte", trailing},
      {"varint 0x85 0x00", overlong},
      {"truncated", truncated},
      {"ciphertext one byte over", sealed_wire(5, proto::kPolicyBundleCiphertextMax + 1)},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = policy_bundle_decode(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, kMalformed);
  }
  // The version alone as 0x80 0x00 is refused by the sealed record reader too.
  EXPECT_FALSE(policy_bundle_decode(proto::Bytes{0x80, 0x00}));
}

// A content with `approvals` approvals at level 8, written byte by byte (the record type cannot
// hold more than 8).
proto::Bytes content_with_approvals(std::size_t approvals) {
  proto::Bytes out{0x00};
  const auto id = org_id();
  out.insert(out.end(), id.begin(), id.end());
  proto::encode_varint_u64(out, 5);
  proto::encode_varint_u64(out, 1'700'000'000);
  const auto doc = proto::encode_at_level(PolicyDocument{}, SchemaLevel::L8).value();
  out.insert(out.end(), doc.begin(), doc.end());
  proto::encode_varint_u64(out, approvals);
  // Each entry is a public key, a one-byte varint version matching the body's 5, and a filler
  // signature. This order must follow the bundle's encoding, or the eight-approval case would fail
  // as well.
  for (std::size_t i = 0; i < approvals; ++i) {
    const auto& key = keys().admin.public_key().bytes;
    out.insert(out.end(), key.begin(), key.end());
    proto::encode_varint_u64(out, 5);
    out.insert(out.end(), proto::kHybridSignatureLen, 0x5C);
  }
  // The last field is the bundle's own signature, also filler.
  out.insert(out.end(), proto::kHybridSignatureLen, 0x6D);
  return out;
}

TEST(OrgSealedRecords, ContentOverEightApprovalsIsMalformed) {
  const Key32 key = policy_key();
  for (std::size_t n : {std::size_t{8}, std::size_t{9}}) {
    SCOPED_TRACE(n);
    const proto::Bytes plain = content_with_approvals(n);
    // The generic sealer takes raw bytes and does not parse them, so nine approvals can be sealed
    // and the refusal has to come from the opener.
    auto sealed = seal_org_record(SealedOrgKind::PolicyBundle, key, org_id(), 5, plain).value();
    auto opened = open_policy_seal(key, sealed, org_id());
    if (n == 8) {
      // Eight approvals open although the bundle signature is filler: open_policy_seal decrypts
      // and decodes but does not verify. A caller that needs authenticity must also run
      // verify_policy_bundle.
      ASSERT_TRUE(opened) << int(opened.error().code());
      EXPECT_EQ(opened->body.approvals.size(), 8u);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().kind, kMalformed);
    }
  }
}

TEST(OrgSealedRecords, SealerBoundPerKind) {
  const Key32 key = policy_key();
  struct Case {
    SealedOrgKind kind;
    std::size_t bound;
  };
  // The bounds are written as plain numbers, so a change to a library limit shows up here. They
  // count ciphertext including the tag, so the longest plaintext is the bound less
  // proto::kSealTagLen.
  const Case cases[] = {
      {SealedOrgKind::PolicyBundle, 524288},
      {SealedOrgKind::Directory, 524288},
      {SealedOrgKind::Anchor, 65536},
      {SealedOrgKind::Rekey, 196608},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    const proto::Bytes at_bound(c.bound - proto::kSealTagLen, 0x61);
    auto sealed = seal_org_record(c.kind, key, org_id(), 3, at_bound);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->ciphertext.size(), c.bound);
    // It reads back under its own kind, and opens to the same bytes.
    auto wire = proto::encode_sealed_org_record(*sealed).value();
    auto read = proto::decode_sealed_org_record(c.kind, wire);
    ASSERT_TRUE(read);
    auto opened = open_org_record(c.kind, key, *read, org_id());
    ASSERT_TRUE(opened);
    EXPECT_TRUE(std::equal(opened->begin(), opened->end(), at_bound.begin(), at_bound.end()));

    const proto::Bytes over(c.bound - proto::kSealTagLen + 1, 0x61);
    auto refused = seal_org_record(c.kind, key, org_id(), 3, over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, kTooLarge);
  }
  // An anchor's reader refuses what a bundle's reader takes.
  const proto::Bytes big = sealed_wire(1, proto::kOrgAnchorCiphertextMax + 1);
  EXPECT_TRUE(proto::decode_sealed_org_record(SealedOrgKind::PolicyBundle, big));
  auto anchor = proto::decode_sealed_org_record(SealedOrgKind::Anchor, big);
  ASSERT_FALSE(anchor);
  EXPECT_EQ(anchor.error().kind, proto::ProtoError::Kind::Length);
}

TEST(OrgSealedRecords, NoSealWithoutRandomnessOrUnderAZeroKey) {
  // Built before a failing source is installed, since the first use of keys() may have to generate
  // the identities, which needs working randomness.
  const auto content = signed_bundle();
  {
    FailingRandomSource failing;
    // Declared after the source it refers to, so it is destroyed first. The enclosing block ends
    // before the zero-key case, which expects the same error kind and must earn it from the key
    // alone.
    ScopedRandomSource scope(failing);
    auto r = seal_policy_bundle(policy_key(), content);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, kEncodeFailed);
    // One call means that the sealer asked for randomness once and gave up without retrying.
    EXPECT_EQ(failing.calls(), 1u);
  }
  auto zero = seal_policy_bundle(policy_key(0x00), content);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, kEncodeFailed);
  // An over-large plaintext is refused before any randomness is drawn.
  FailingRandomSource counting;
  ScopedRandomSource scope(counting);
  // The plaintext alone equals the anchor's ciphertext bound, so adding the tag takes it over. The
  // failing source doubles as a counter: zero calls proves the size check comes first.
  const proto::Bytes over(proto::kOrgAnchorCiphertextMax, 0x61);
  auto r = seal_org_record(SealedOrgKind::Anchor, policy_key(), org_id(), 1, over);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, kTooLarge);
  EXPECT_EQ(counting.calls(), 0u);
}

// ---------------------------------------------------------------------------------------------

TEST(OrgBundleOpen, RefusesWhatWasNotSealedForThisOrganisationKindAndVersion) {
  const Key32 key = policy_key();
  const SignedPolicyBundle content = signed_bundle();
  const proto::PolicyBundle sealed = seal_policy_bundle(key, content).value();
  // The same bytes a normal seal would hold, kept so that the cases below can seal them under a
  // different kind, version or org id.
  const auto plain =
      proto::encode_signed_policy_bundle(content, proto::policy_bundle_level(content.body)).value();

  proto::PolicyBundle other_version = sealed;
  other_version.version = 6;
  proto::PolicyBundle other_nonce = sealed;
  other_nonce.nonce[0] ^= 1;
  proto::PolicyBundle other_org = sealed;
  other_org.org_id = org_id(0x08);

  struct Case {
    const char* what;
    proto::PolicyBundle bundle;
    Key32 key;
    PolicyErrorKind want;
  };
  // Changing the version or nonce after sealing, or sealing as another kind, makes opening fail.
  // Sealing under version 4 a body that says 5 gives a seal that opens, so only the later
  // comparison of header and content catches it. The two bytes 0x00 0x01 also open, but do not
  // decode as a bundle.
  const Case cases[] = {
      {"header version changed", other_version, key, kOpenFailed},
      {"nonce changed", other_nonce, key, kOpenFailed},
      {"another policy key", sealed, policy_key(0x43), kOpenFailed},
      {"another org id in the header", other_org, key, kForeign},
      {"sealed as a directory",
       seal_org_record(SealedOrgKind::Directory, key, org_id(), 5, plain).value(), key,
       kOpenFailed},
      {"content names another version",
       seal_org_record(SealedOrgKind::PolicyBundle, key, org_id(), 4, plain).value(), key,
       kMismatch},
      {"content names another org id",
       seal_org_record(SealedOrgKind::PolicyBundle, key, org_id(0x08), 5, plain).value(), key,
       kMismatch},
      {"plaintext not a bundle",
       seal_org_record(SealedOrgKind::PolicyBundle, key, org_id(), 5, proto::Bytes{0x00, 0x01})
           .value(),
       key, kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // For mismatch cases the expected id follows the header. Otherwise the record sealed for 0x08
    // would be refused as Foreign before its content, which names 0x07, was compared.
    const proto::OrgId expected = c.want == kMismatch ? c.bundle.org_id : org_id();
    auto r = open_policy_seal(c.key, c.bundle, expected);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.want);
  }
  // The untouched record opens.
  EXPECT_TRUE(open_policy_seal(key, sealed, org_id()));
}

TEST(OrgBundleOpen, SignatureChecks) {
  const SignedPolicyBundle content = signed_bundle();
  const auto message = policy_bundle_signing_bytes(content.body).value();
  const auto& sig = content.signature->bytes;
  const auto& signer = keys().signing.public_key().bytes;
  const auto& other = keys().other.public_key().bytes;

  // An Ed25519 half that is no curve point (y = 2^255 - 1 is not canonical).
  auto bad_point = signer;
  std::fill(bad_point.begin(), bad_point.begin() + 32, 0xFF);
  SignedPolicyBundle changed = content;
  // One second is added after signing, so the key and signature stay genuine and only the message
  // differs.
  changed.body.issued_at += 1;
  const auto changed_message = policy_bundle_signing_bytes(changed.body).value();

  struct Case {
    const char* what;
    proto::ByteView key;
    proto::ByteView message;
    proto::ByteView signature;
    PolicyErrorKind want;
  };
  // The views refer to content, keys() and the local arrays, which all outlive the table. A cut
  // signature counts as a bad signature, while a cut or undecodable key counts as a bad key, so
  // callers can tell the two apart.
  const Case cases[] = {
      {"another signer", other, message, sig, kBadSignature},
      {"a changed body", signer, changed_message, sig, kBadSignature},
      {"a 3,372-byte signature", signer, message, proto::ByteView(sig).first(3372), kBadSignature},
      {"an Ed25519 half that is no point", bad_point, message, sig, kBadKey},
      {"a 1,983-byte key", proto::ByteView(signer).first(1983), message, sig, kBadKey},
  };
  ASSERT_TRUE(verify_policy_signature(signer, message, sig));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = verify_policy_signature(c.key, c.message, c.signature);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.want);
  }
  EXPECT_EQ(verify_policy_bundle(content, keys().other.public_key()).error().kind, kBadSignature);
}

TEST(OrgBundleOpen, IdentitySignedRecordsNeedTheOrganisationsKey) {
  const auto& owner = keys().signing.public_key().bytes;
  // The org id is the BLAKE3 hash of the owner's public key, so the id alone determines which key
  // may sign.
  const proto::OrgId id = blake3_hash(owner);
  const proto::Bytes message{'h', 'i'};
  const auto sig = sign_hybrid(keys().signing, message).value();
  EXPECT_TRUE(verify_org_identity_signature(id, owner, message, sig.bytes));
  // Signed by a key that does not hash to the org id: refused before the signature is looked at.
  const auto other_sig = sign_hybrid(keys().other, message).value();
  auto r =
      verify_org_identity_signature(id, keys().other.public_key().bytes, message, other_sig.bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, kForeign);
  // Here the key does match the id, so the check goes on to the signature, which was made over
  // "hi" and not "ho".
  auto bad = verify_org_identity_signature(id, owner, proto::Bytes{'h', 'o'}, sig.bytes);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, kBadSignature);
}

}  // namespace
}  // namespace vantrel::crypto
