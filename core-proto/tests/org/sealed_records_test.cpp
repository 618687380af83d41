/*
 * Pins the bytes of sealed organisation records and signed policy bundles, and the errors for
 * bytes that a writer would not produce. The record tests share small_record: one compares its
 * encoding with bytes put together by hand, the other damages that encoding in one place per case.
 * The bundle test writes one bundle at two schema levels and shows that only the level its content
 * needs reads back. The associated data and the signing bytes are checked because each must start
 * with the right text label.
 */
#include "vantrel/proto/org/sealed_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "org_test_support.hpp"

namespace vantrel::proto {
namespace {

using orgtest::cat;
using orgtest::hex;

// Version 300 is written AC 02 at offsets 33 and 34. ReaderRefusals edits offset 34, so another
// version here could misplace that edit.
SealedOrgRecord small_record() {
  SealedOrgRecord r;
  r.org_id.fill(0x07);
  r.version = 300;
  r.nonce.fill(0x0C);
  r.ciphertext = BoundedBytes<kSealedOrgCiphertextMax>::copy(Bytes{0xAA, 0xBB}).value();
  return r;
}

TEST(OrgSealedRecordsWire, LayoutAndAssociatedData) {
  const SealedOrgRecord r = small_record();
  const Bytes id(32, 0x07);
  const Bytes want =
      cat(cat(cat(hex("00"), id), hex("AC 02")), cat(Bytes(24, 0x0C), hex("02 AA BB")));
  EXPECT_EQ(encode_sealed_org_record(r).value(), want);
  // The bytes hold no kind: this record reads as an anchor here, and the same layout is read as a
  // policy bundle below. The kind shows up in the label of the associated data instead.
  EXPECT_EQ(decode_sealed_org_record(SealedOrgKind::Anchor, want).value(), r);

  struct Case {
    SealedOrgKind kind;
    std::string label;
  };
  const Case cases[] = {
      {SealedOrgKind::PolicyBundle, "vantrel/v1/policy-seal"},
      {SealedOrgKind::Directory, "vantrel/v1/org-directory-seal"},
      {SealedOrgKind::Anchor, "vantrel/v1/org-anchor-seal"},
      {SealedOrgKind::Rekey, "vantrel/v1/org-rekey-seal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Bytes label(c.label.begin(), c.label.end());
    // The label, id and version are joined with no separator, length or format version between
    // them.
    EXPECT_EQ(sealed_org_ad(c.kind, r.org_id, r.version), cat(cat(label, id), hex("AC 02")));
  }
}

TEST(OrgSealedRecordsWire, ReaderRefusals) {
  const Bytes good = encode_sealed_org_record(small_record()).value();
  Bytes version_one = good;
  version_one[0] = 0x01;
  Bytes trailing = good;
  trailing.push_back(0x00);
  Bytes overlong = good;  // the version 300 as AC 82 00
  // Setting the continuation bit turns 02 into 82, and the 00 inserted after it adds nothing to
  // the value, so it still reads as 300.
  overlong[34] = 0x82;
  overlong.insert(overlong.begin() + 35, 0x00);
  Bytes version_overlong = good;  // the format version 0 as 80 00
  version_overlong[0] = 0x80;
  version_overlong.insert(version_overlong.begin() + 1, 0x00);
  struct Case {
    const char* what;
    Bytes bytes;
    ProtoError::Kind want;
  };
  const Case cases[] = {
      {"format version 1", version_one, ProtoError::Kind::UnsupportedVersion},
      {"trailing byte", trailing, ProtoError::Kind::TrailingBytes},
      {"redundant continuation byte", overlong, ProtoError::Kind::NotCanonical},
      {"format version 80 00", version_overlong, ProtoError::Kind::NotCanonical},
      {"truncated", Bytes(good.begin(), good.end() - 1), ProtoError::Kind::Wire},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decode_sealed_org_record(SealedOrgKind::PolicyBundle, c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.want) << describe(r.error());
  }
}

TEST(OrgSealedRecordsWire, BundleWrittenAtItsLevelAndReadBack) {
  SignedPolicyBundle b;
  b.body.org_id.fill(0x01);
  b.body.version = 2;
  b.body.issued_at = 3;
  b.signature->bytes.fill(0x5E);
  // The sizes below count on the default document needing nothing above level 8.
  ASSERT_EQ(policy_bundle_level(b.body), SchemaLevel::L8);
  const auto at8 = encode_signed_policy_bundle(b, SchemaLevel::L8).value();
  // 0, org id, 2, 3, the 35-byte default document of level 8, no approvals, the signature.
  EXPECT_EQ(at8.size(), 1u + 32 + 1 + 1 + 35 + 1 + kHybridSignatureLen);
  EXPECT_EQ(decode_signed_policy_bundle(at8).value(), b);
  // Written above its level, the bundle reads at level 11 but is not what a writer makes.
  const auto at11 = encode_signed_policy_bundle(b, SchemaLevel::L11).value();
  EXPECT_EQ(at11.size(), at8.size() + 10);
  EXPECT_EQ(decode_signed_policy_bundle(at11).error().kind, ProtoError::Kind::NotCanonical);

  const auto signing = policy_bundle_body_signing_bytes(b.body, SchemaLevel::L8).value();
  const std::string label(signing.begin(), signing.begin() + 24);
  EXPECT_EQ(label, "vantrel/v1/policy-bundle");
  // The signed bytes are the 24-byte label and the encoded bundle without its format version and
  // signature: 24 + 32 + 1 + 1 + 35 + 1 = 94 here. The empty approvals list is counted in.
  EXPECT_EQ(signing.size(), 24u + at8.size() - 1 - kHybridSignatureLen);
}

}  // namespace
}  // namespace vantrel::proto
