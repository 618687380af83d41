/*
 * Checks how an organisation's policy material is derived, signed and bounded in size. The shared
 * key and the organisation id give an access key and a wake token. A publication puts the token, a
 * hash of the access key and a digest of the body into an action, and the admin key signs the
 * statement that holds it. The tests rebuild these values by hand from fixed inputs and compare
 * them. The admin key is generated once per run and shared, and the size tests depend on a helper
 * that builds records of an exact encoded length.
 */
#include "vantrel/crypto/org/policy_access.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrel/crypto/org/sealed_records.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"

namespace vantrel::crypto {
namespace {

// The key is freshly generated, so signatures differ between runs. Tests must verify them or
// compare fields, and must not expect fixed signature bytes.
struct AccessKeys {
  IdentityKey admin = generate_identity_key().value();
};
const AccessKeys& access_keys() {
  static const AccessKeys k;
  return k;
}

Key32 access_shared(std::uint8_t b = 0x3C) {
  Key32 k;
  std::fill(k.writable().begin(), k.writable().end(), b);
  return k;
}

// The default byte gives the usual organisation. Passing another one, such as 0x08, gives a second
// organisation to compare with.
proto::OrgId access_org(std::uint8_t b = 0x07) {
  proto::OrgId id;
  id.fill(b);
  return id;
}

// A sealed record whose encoding (version byte included) is exactly `encoded` bytes long:
// version 0, org id 32, varint version 1 byte, nonce 24, the length varint, the ciphertext.
proto::SealedOrgRecord record_of_size(std::size_t encoded, std::uint64_t version = 3) {
  proto::SealedOrgRecord r;
  r.org_id = access_org();
  r.version = version;
  r.nonce.fill(0x01);
  // The fixed fields take 1 + 32 + 1 + 24 = 58 bytes. For 200 bytes the length varint takes 2, so
  // the overhead is 60 and the ciphertext 140 bytes. Totals of 187 and 16,444 cannot be reached,
  // because the varint grows by a byte at those points.
  const std::size_t length_varint = encoded < 128 + 59 ? 1 : encoded < 16384 + 60 ? 2 : 3;
  const std::size_t overhead = 1 + 32 + 1 + 24 + length_varint;
  r.ciphertext = proto::BoundedBytes<proto::kSealedOrgCiphertextMax>::from(
                     proto::Bytes(encoded - overhead, 0x61))
                     .value();
  // This guards the size arithmetic above: if the record layout changes, the limit tests fail here
  // and do not quietly test the wrong size.
  EXPECT_EQ(proto::encode_sealed_org_record(r).value().size(), encoded);
  return r;
}

TEST(OrgAdminStatements, DerivedValues) {
  const Key32 shared = access_shared();
  const proto::OrgId org = access_org();
  // The derivation input is the organisation id followed by the shared key. Swapping the two would
  // give other values.
  std::vector<std::uint8_t> material(org.begin(), org.end());
  material.insert(material.end(), shared.bytes().begin(), shared.bytes().end());

  const Key32 access = policy_access_key(shared.view(), org);
  EXPECT_EQ(access, blake3_derive_key_parts("vantrel/v1/policy-access", {ByteView(material)}));
  // The input is the same as for the access key, and the different context string is what keeps
  // the two results apart.
  const Key32 wake = blake3_derive_key_parts("vantrel/v1/policy-wake", {ByteView(material)});
  const WakeToken token = policy_wake_token(shared.view(), org);
  // The token is compared with the leading bytes of the derived key, for as many bytes as the
  // token holds.
  EXPECT_TRUE(std::equal(token.begin(), token.end(), wake.bytes().begin()));

  // Two organisations with one shared key get different values.
  EXPECT_NE(policy_wake_token(shared.view(), access_org(0x08)), token);
  EXPECT_FALSE(policy_access_key(shared.view(), access_org(0x08)) == access);

  // The identity forms use the held org id and key.
  proto::OrgIdentity identity;
  identity.org_id = org;
  identity.policy_key = proto::WipedArray<32>(shared.view());
  EXPECT_EQ(policy_wake_token(identity), token);
  EXPECT_EQ(policy_access_key_of(identity), access);

  // Header values use the URL-safe alphabet without padding.
  const std::string header = base64url_nopad(access.view());
  // 32 bytes are 256 bits, and at six bits per character that takes 43 characters once the padding
  // is left off.
  EXPECT_EQ(header.size(), 43u);
  EXPECT_EQ(header.find_first_of("+/="), std::string::npos);
  // Bytes of 0xFF give six-bit groups of value 63, which is '_' in the URL-safe alphabet and '/'
  // in the standard one. This makes sure the differing character is really tested, which the
  // derived key above may not do.
  const proto::Bytes ff(32, 0xFF);
  EXPECT_EQ(base64url_nopad(ff).find_first_of("+/="), std::string::npos);
  EXPECT_NE(base64url_nopad(ff).find('_'), std::string::npos);
}

TEST(OrgAdminStatements, SigningBytes) {
  const auto& admin = access_keys().admin;
  proto::PolicyAdminStatement statement;
  statement.org_id = access_org();
  statement.signed_at = 300;
  statement.action = proto::ComplianceRead{};
  // Label, org id, varint 300 (ac 02), action 1 alone.
  proto::Bytes expected(kPolicyAdminSigningLabel.begin(), kPolicyAdminSigningLabel.end());
  expected.insert(expected.end(), statement.org_id.begin(), statement.org_id.end());
  // 300 = 2 * 128 + 44, so the varint is 44 with the continue bit set (0xAC), then 0x02. The read
  // action has no fields and adds just its number.
  for (std::uint8_t b : {0xAC, 0x02, 0x01}) expected.push_back(b);
  EXPECT_EQ(policy_admin_signing_bytes(statement).value(), expected);
  EXPECT_EQ(kPolicyAdminSigningLabel.size(), 23u);

  auto read = compliance_access(admin, statement.org_id, 300).value();
  EXPECT_EQ(read.statement, statement);
  EXPECT_EQ(read.admin_key, admin.public_key());
  EXPECT_TRUE(verify_policy_admin_statement(read));
  // The time is part of the signed bytes, so moving it by one second must break the signature.
  read.statement.signed_at = 301;
  EXPECT_EQ(verify_policy_admin_statement(read).error(),
            PolicyError::of(PolicyErrorKind::BadSignature));
}

TEST(OrgAdminStatements, PublicationsBindTheirBody) {
  const auto& admin = access_keys().admin;
  const Key32 shared = access_shared();
  const proto::SealedOrgRecord bundle = record_of_size(200, 9);
  auto p = bundle_publication(admin, shared.view(), bundle, 1'700'000'000).value();
  const proto::Bytes body = proto::encode_sealed_org_record(bundle).value();
  // std::equal compares as many bytes as the body has, so extra bytes at the end of the published
  // data would go unnoticed without this size check.
  EXPECT_EQ(p.published.view().size(), body.size());
  EXPECT_TRUE(std::equal(body.begin(), body.end(), p.published.view().begin()));
  const auto& action = std::get<proto::PublishBundle>(p.authority.statement.action);
  EXPECT_EQ(action.version, 9u);
  // The digest covers the exact bytes published, version byte included.
  EXPECT_EQ(action.bundle_digest, blake3_hash(body));
  EXPECT_NE(action.bundle_digest, blake3_hash(ByteView(body).subspan(1)));
  const Key32 access = policy_access_key(shared.view(), bundle.org_id);
  // The action carries the hash of the access key and not the key itself.
  EXPECT_EQ(action.access_hash, blake3_hash(access.view()));
  EXPECT_EQ(action.wake_token, policy_wake_token(shared.view(), bundle.org_id));
  EXPECT_EQ(p.authority.statement.org_id, bundle.org_id);
  EXPECT_TRUE(verify_policy_admin_statement(p.authority));

  // A rotation binds its slots.
  std::vector<proto::DeviceSlot> slots(2);
  slots[0].device_id.fill(1);
  slots[0].slot = proto::BoundedBytes<proto::kDeviceSlotMax>::from(proto::Bytes{1, 2}).value();
  slots[1].device_id.fill(2);
  auto rotation = rotation_access(admin, shared.view(), record_of_size(300, 4), slots, 5).value();
  const auto& r = std::get<proto::PublishRotation>(rotation.authority.statement.action);
  // Count 2, then id 01.. with bytes 01 02, then id 02.. with no bytes.
  proto::Bytes list{2};
  list.insert(list.end(), 16, 1);
  for (std::uint8_t b : {2, 1, 2}) list.push_back(b);
  list.insert(list.end(), 16, 2);
  list.push_back(0);
  EXPECT_EQ(r.slots_digest, blake3_hash(list));
  EXPECT_EQ(rekey_slots_digest(slots), blake3_hash(list));
  EXPECT_EQ(r.version, 4u);
  EXPECT_EQ(rotation.slots.items(), slots);
}

TEST(OrgAdminStatements, SizeLimits) {
  const auto& admin = access_keys().admin;
  const Key32 shared = access_shared();
  const auto too_large = PolicyError::of(PolicyErrorKind::TooLarge);
  struct Case {
    std::string name;
    std::size_t encoded;
    bool accepted;
    // std::function gives the differently typed builders below one common type, so they fit in the
    // same table.
    std::function<std::expected<void, PolicyError>(const proto::SealedOrgRecord&)> build;
  };
  auto publish = [&](auto f) {
    // f is captured by copy because the parameter is gone once publish returns. The admin key and
    // shared key are captured by reference and outlive the cases.
    return [&, f](const proto::SealedOrgRecord& r) -> std::expected<void, PolicyError> {
      auto p = f(admin, shared.view(), r, 1);
      if (!p) return std::unexpected(p.error());
      return {};
    };
  };
  auto rotation = [&](std::size_t n_slots) {
    // The slots are left empty, so the cases with 200 and 201 of them test the count and not the
    // size of the record.
    return [&, n_slots](const proto::SealedOrgRecord& r) -> std::expected<void, PolicyError> {
      auto p = rotation_access(admin, shared.view(), r, std::vector<proto::DeviceSlot>(n_slots), 1);
      if (!p) return std::unexpected(p.error());
      return {};
    };
  };
  // A bundle's record can never reach its published bound: the largest is accepted.
  const std::size_t largest = 1 + 32 + 1 + 24 + 3 + proto::kSealedOrgCiphertextMax;
  // The bounds are inclusive: the value at the bound passes and one more is refused. The same
  // 65,793 bytes are too many for an anchor but fine for a directory, so the limit depends on what
  // is published.
  const std::vector<Case> cases = {
      {"bundle, the largest record", largest, true, publish(bundle_publication)},
      {"anchor at its bound", 65792, true, publish(anchor_access)},
      {"anchor one past", 65793, false, publish(anchor_access)},
      {"directory of the anchor's size past", 65793, true, publish(directory_access)},
      {"directory, the largest record", largest, true, publish(directory_access)},
      {"rotation at its bound", 196864, true, rotation(3)},
      {"rotation one past", 196865, false, rotation(3)},
      {"rotation with 200 slots", 1000, true, rotation(200)},
      {"rotation with 201 slots", 1000, false, rotation(201)},
  };
  for (const auto& c : cases) {
    auto result = c.build(record_of_size(c.encoded));
    EXPECT_EQ(result.has_value(), c.accepted) << c.name;
    // The second condition avoids reading error() from a result that was accepted by mistake; the
    // line above has already reported that failure.
    if (!c.accepted && !result) {
      EXPECT_EQ(result.error(), too_large) << c.name;
    }
  }
}

TEST(OrgAdminStatements, RekeyFetchReplyBounds) {
  proto::RotationReply reply;
  reply.rotation = proto::BoundedBytes<proto::kPendingRotationMax>::from(
                       proto::Bytes(kRotationPublicationMax, 1))
                       .value();
  reply.slot = proto::BoundedBytes<proto::kDeviceSlotMax>::from(proto::Bytes(2048, 2)).value();
  const proto::Bytes at_bound = proto::encode_versioned(reply).value();
  EXPECT_EQ(read_rekey_fetch_reply(at_bound).value(), reply);
  // One byte past the limit still fits the field and still encodes, so the field's own bound does
  // not enforce this limit. The refusal has to come from read_rekey_fetch_reply.
  reply.rotation = proto::BoundedBytes<proto::kPendingRotationMax>::from(
                       proto::Bytes(kRotationPublicationMax + 1, 1))
                       .value();
  EXPECT_EQ(read_rekey_fetch_reply(proto::encode_versioned(reply).value()).error(),
            PolicyError::of(PolicyErrorKind::Malformed));
  // The reply must fill the input exactly. One extra byte after a reply that is otherwise accepted
  // makes it fail.
  proto::Bytes trailing = at_bound;
  trailing.push_back(0);
  EXPECT_FALSE(read_rekey_fetch_reply(trailing));
}

}  // namespace
}  // namespace vantrel::crypto
