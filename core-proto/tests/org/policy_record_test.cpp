#include "vantrel/proto/org/policy_record.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "org_test_support.hpp"

namespace vantrel::proto {
namespace {

using Kind = PolicyRecordError::Kind;

Bytes sealed_bytes() {
  SealedOrgRecord r;
  r.org_id.fill(0x07);
  r.version = 300;
  r.nonce.fill(0x0C);
  r.ciphertext = BoundedBytes<kSealedOrgCiphertextMax>::copy(Bytes{0xAA, 0xBB}).value();
  return encode_sealed_org_record(r).value();
}

// A document that needs `level` and no higher one.
PolicyDocument document_of_level(SchemaLevel level) {
  PolicyDocument d;
  if (level == SchemaLevel::L9) d.offsite.users_may_configure = false;
  if (level == SchemaLevel::L10) d.signature.locked = true;
  if (level == SchemaLevel::L11) d.sending.max_sends_per_minute = 30;
  return d;
}

// The bundle's content written at `level`; its document needs `document_level`.
Bytes content_bytes(SchemaLevel level, SchemaLevel document_level) {
  SignedPolicyBundle b;
  b.body.org_id.fill(0x01);
  b.body.version = 2;
  b.body.issued_at = 3;
  b.body.document = document_of_level(document_level);
  b.signature->bytes.fill(0x5E);
  const auto w = encode_signed_policy_bundle(b, level).value();
  return Bytes(w.begin(), w.end());
}
Bytes content_bytes(SchemaLevel level) { return content_bytes(level, level); }

Bytes with_byte(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}
Bytes plus_byte(Bytes b, std::uint8_t extra) {
  b.push_back(extra);
  return b;
}
Bytes cut_end(Bytes b, std::size_t n) {
  b.resize(b.size() - n);
  return b;
}
// The byte at `at` (a varint of one byte) written again as two: the same value, not minimal.
Bytes widened_varint(Bytes b, std::size_t at) {
  b[at] |= 0x80;
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(at) + 1, 0x00);
  return b;
}

struct Case {
  const char* what;
  Bytes bytes;
  std::optional<PolicyRecordError> want;  // none: the record reads
};

PolicyRecordError record_wire(WireErrorKind k) { return PolicyRecordError{Kind::Wire, 0, k}; }
PolicyRecordError record_error(Kind k, std::uint32_t version = 0) {
  return PolicyRecordError{k, version, WireErrorKind::Custom};
}

TEST(PolicyRecordDecode, SealedBundleFailuresByKind) {
  const Bytes good = sealed_bytes();
  Bytes version_128 = with_byte(good, 0, 0x80);
  version_128.insert(version_128.begin() + 1, 0x01);
  const Case cases[] = {
      {"the record", good, std::nullopt},
      {"format version 1", with_byte(good, 0, 0x01), record_error(Kind::UnsupportedVersion, 1)},
      {"format version 128", version_128, record_error(Kind::UnsupportedVersion, 128)},
      {"no byte at all", Bytes{}, record_wire(WireErrorKind::UnexpectedEnd)},
      {"truncated", cut_end(good, 1), record_wire(WireErrorKind::UnexpectedEnd)},
      {"trailing byte", plus_byte(good, 0x00), record_error(Kind::TrailingBytes)},
      {"format version as 80 00", widened_varint(good, 0), record_error(Kind::NotCanonical)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decode_policy_record(kPolicyBundleRecord, c.bytes);
    if (!c.want) {
      ASSERT_TRUE(r) << describe(r.error());
      EXPECT_EQ(r->version, 300u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), *c.want) << describe(r.error());
  }
}

TEST(PolicyRecordDecode, ContentAtEveryLevelAndItsFailures) {
  for (SchemaLevel level : kSchemaRetryOrder) {
    SCOPED_TRACE(int(schema_level_number(level)));
    auto r = decode_policy_record(kPolicyBundleContentRecord, content_bytes(level));
    ASSERT_TRUE(r) << describe(r.error());
    EXPECT_EQ(r->body.version, 2u);
  }
  const Bytes good = content_bytes(SchemaLevel::L11);
  const std::size_t version_at = 1 + 32;  // after the format version and the org id
  ASSERT_EQ(good[version_at], 0x02);
  const Case cases[] = {
      {"format version 1", with_byte(good, 0, 0x01), record_error(Kind::UnsupportedVersion, 1)},
      {"trailing byte", plus_byte(good, 0x00), record_error(Kind::TrailingBytes)},
      {"bundle version as 82 00", widened_varint(good, version_at),
       record_error(Kind::NotCanonical)},
      {"cut inside the document", cut_end(good, good.size() - 40),
       record_wire(WireErrorKind::UnexpectedEnd)},
      {"cut at its last byte", cut_end(good, 1), record_wire(WireErrorKind::UnexpectedEnd)},
      // Without a send limit and with no approvals, the level-11 bytes less the last one are a
      // level-10 document, an empty list and a signature shifted by one byte.
      {"default document at level 11 cut at its last byte",
       cut_end(content_bytes(SchemaLevel::L11, SchemaLevel::L8), 1),
       record_wire(WireErrorKind::UnexpectedEnd)},
      // Read at level 11, the signature's first byte (0x5E) is an approval count over the bound.
      {"default document written at level 10", content_bytes(SchemaLevel::L10, SchemaLevel::L8),
       record_wire(WireErrorKind::Custom)},
      {"default document written at level 11", content_bytes(SchemaLevel::L11, SchemaLevel::L8),
       record_error(Kind::NotCanonical)},
      {"send limit written at level 11, cut to level 10", cut_end(good, 2),
       record_wire(WireErrorKind::UnexpectedEnd)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decode_policy_record(kPolicyBundleContentRecord, c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), *c.want) << describe(r.error());
  }
}

}  // namespace
}  // namespace vantrel::proto
