/*
 * Checks how a device's stored organisation policy state is written to bytes and read back, along
 * with the identity rules and the policy digest that reading depends on. The decoding tests start
 * from a good state made by sample_policy_state, add a policy through with_applied_policy where
 * one is needed, then encode and decode it; failure cases alter it and look for the exact error.
 * An applied policy is accepted only if its digest matches its document and its version lies
 * between 1 and the newest version seen. Tests that need keys take them from one shared constant
 * set.
 */
#include "vantrel/crypto/org/policy_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"

namespace vantrel::crypto {
namespace {

using proto::OrgPolicyState;
using proto::SchemaLevel;

proto::HybridPublicKey fresh_policy_key() {
  auto key = generate_identity_key();
  EXPECT_TRUE(key.has_value());
  proto::HybridPublicKey out;
  out.bytes = identity_public_key_bytes(*key);
  return out;
}

// Keys are slow to make: one set for the whole suite.
const std::vector<proto::HybridPublicKey>& policy_keys() {
  // The lambda runs once, on the first call; later calls return the same vector, so a key taken by
  // its index is the same key in every test.
  static const std::vector<proto::HybridPublicKey> k = [] {
    std::vector<proto::HybridPublicKey> v;
    // Eighteen are needed: key 0 serves as the owner, and the case with 17 admins takes keys 1 to
    // 17, one past the limit of 16.
    for (int i = 0; i < 18; ++i) v.push_back(fresh_policy_key());
    return v;
  }();
  return k;
}

// Accepts any document, so a refusal in a test that passes this check comes from the decoder
// itself.
const PolicyDocumentCheck kAnyDocument =
    [](const proto::PolicyDocument&) -> std::expected<void, PolicyError> { return {}; };

// No policy is applied here, but newest_seen is 3 and key_epoch is 2, so losing either on the way
// through the bytes shows up as a difference. Decoding also checks the identity, which is why the
// owner and the admins are three different real keys and the name has no outer spaces.
OrgPolicyState sample_policy_state() {
  proto::OrgIdentity id;
  id.name = "Example Ltd";
  id.owner_key = policy_keys()[0];
  id.admin_keys = {policy_keys()[1], policy_keys()[2]};
  id.org_id = blake3_hash(id.owner_key.bytes);
  id.policy_key.bytes.fill(0x5A);
  proto::DeviceId device{};
  device.fill(0x11);
  OrgPolicyState s = proto::policy_state_new(std::move(id), device, 1'700'000'000);
  s.newest_seen = 3;
  s.key_epoch = 2;
  return s;
}

// The version must lie between 1 and s.newest_seen for the result to decode; with the sample state
// that means 1, 2 or 3.
OrgPolicyState with_applied_policy(OrgPolicyState s, proto::PolicyDocument doc,
                                   std::uint64_t version) {
  proto::AppliedPolicy a;
  a.version = version;
  a.issued_at = 1'699'999'000;
  // Taken before doc is moved from below. The decoder refuses a state whose digest does not belong
  // to its document.
  a.digest = policy_part_digest(doc).value();
  a.document = std::move(doc);
  s.applied = std::move(a);
  return s;
}

// value() throws if encoding fails, so a refused state ends the test instead of giving empty
// bytes. The level sets how the policy document inside is written, not the layout of the state
// around it.
proto::Bytes encoded_state(const OrgPolicyState& s,
                           SchemaLevel level = proto::kCurrentSchemaLevel) {
  return proto::encode_policy_state(s, level).value();
}

// The stored bytes of the previous layout: the same fields without the key epoch.
proto::Bytes previous_layout_bytes(const OrgPolicyState& s, SchemaLevel level) {
  // The earlier layout holds the identity as separate fields, hence the copy field by field.
  // key_epoch has no place in it and is dropped.
  proto::PreviousPolicyStateLayout l;
  l.org_id = s.identity.org_id;
  l.name = s.identity.name;
  l.owner_key = s.identity.owner_key;
  l.admin_keys = s.identity.admin_keys;
  l.policy_key = s.identity.policy_key;
  l.device_id = s.device_id;
  l.applied = s.applied;
  l.confirmed_at = s.confirmed_at;
  l.newest_seen = s.newest_seen;
  return proto::encode_versioned_at(l, level).value();
}

PolicyErrorKind policy_error_kind_of(const std::expected<OrgPolicyState, PolicyError>& r) {
  EXPECT_FALSE(r.has_value());
  // error() must not be called on an expected that holds a value, so an unwanted success yields
  // EncodeFailed, which differs from the Malformed its caller waits for.
  return r ? PolicyErrorKind::EncodeFailed : r.error().kind;
}

TEST(PolicyStateDecode, RoundTripsWithAndWithoutAnAppliedPolicy) {
  const OrgPolicyState plain = sample_policy_state();
  EXPECT_EQ(decode_policy_state(encoded_state(plain), kAnyDocument).value(), plain);

  proto::PolicyDocument doc;
  doc.retention.min_days = 30;
  // Version 3 equals newest_seen, the highest applied version the decoder accepts for this state.
  const OrgPolicyState applied = with_applied_policy(plain, doc, 3);
  EXPECT_EQ(decode_policy_state(encoded_state(applied), kAnyDocument).value(), applied);
}

TEST(PolicyStateDecode, StoredLayoutIsInFieldOrder) {
  OrgPolicyState s = sample_policy_state();
  s.identity.admin_keys = {policy_keys()[1]};
  s.confirmed_at = 300;  // two varint bytes: AC 02
  s.newest_seen = 0;
  s.key_epoch = 5;
  // The record starts with its version byte, here 0. Building the bytes by hand catches a change
  // made alike in encoder and decoder, which a round trip would miss.
  proto::Bytes expected{0x00};
  // Arrays of fixed size go in as they are, with no length in front.
  const auto put = [&](std::span<const std::uint8_t> b) {
    expected.insert(expected.end(), b.begin(), b.end());
  };
  put(s.identity.org_id);
  // "Example Ltd" has 11 bytes, so its length takes the single byte 0B.
  expected.push_back(static_cast<std::uint8_t>(s.identity.name.size()));
  expected.insert(expected.end(), s.identity.name.begin(), s.identity.name.end());
  put(s.identity.owner_key.bytes);
  // The admin list has its count in front, here one key.
  expected.push_back(0x01);
  put(s.identity.admin_keys[0].bytes);
  put(s.identity.policy_key.bytes);
  put(s.device_id);
  // No applied policy (00), confirmed_at, newest_seen 0 and key_epoch 5. 300 is 2 * 128 + 44: the
  // low seven bits, 44 or 2C, come first with the top bit set to say that more follows (AC), then
  // 02.
  for (std::uint8_t b : {0x00, 0xAC, 0x02, 0x00, 0x05}) expected.push_back(b);
  EXPECT_EQ(encoded_state(s), expected);
  EXPECT_EQ(decode_policy_state(expected, kAnyDocument).value(), s);
}

TEST(PolicyStateDecode, EarlierLayoutAndLowerDocumentLevelsAreRead) {
  proto::PolicyDocument doc;
  doc.retention.max_days = 90;
  // Compared in full at each level, so the document may set only fields that each level can carry;
  // a field lost at a lower level would make the checks below fail.
  const OrgPolicyState s = with_applied_policy(sample_policy_state(), doc, 2);

  for (SchemaLevel level : proto::kSchemaRetryOrder) {
    SCOPED_TRACE(static_cast<int>(level));
    // The current layout, the document written at a lower level.
    EXPECT_EQ(decode_policy_state(encoded_state(s, level), kAnyDocument).value(), s);
    // The earlier layout: the key epoch reads as 0.
    auto earlier = decode_policy_state(previous_layout_bytes(s, level), kAnyDocument);
    ASSERT_TRUE(earlier.has_value());
    EXPECT_EQ(earlier->key_epoch, 0u);
    OrgPolicyState expected = s;
    // s has epoch 2, which the earlier layout cannot hold. Everything else must survive unchanged.
    expected.key_epoch = 0;
    EXPECT_EQ(*earlier, expected);
  }
}

// Apart from the empty input, each case breaks one rule in a state that is otherwise accepted, so
// the named fault is the cause of the refusal.
TEST(PolicyStateDecode, BytesTheDeviceCouldNotHaveWrittenAreMalformed) {
  proto::PolicyDocument doc;
  doc.retention.min_days = 7;
  const OrgPolicyState good = with_applied_policy(sample_policy_state(), doc, 3);
  const proto::Bytes bytes = encoded_state(good);

  proto::Bytes version_one = bytes;
  version_one[0] = 0x01;
  proto::Bytes trailing = bytes;
  trailing.push_back(0x00);
  // The confirmed time written as a two-byte zero: not canonical.
  OrgPolicyState zero_time = good;
  zero_time.confirmed_at = 0;
  // Stays at 3 because version 3 is applied: a lower value would be refused for that reason and
  // hide the long zero under test.
  zero_time.newest_seen = 3;
  zero_time.key_epoch = 0;
  proto::Bytes long_zero = encoded_state(zero_time);
  // The last three varints are 00 03 00: widen the first.
  ASSERT_EQ(long_zero[long_zero.size() - 3], 0x00);
  // The end goes from 00 03 00 to 80 00 03 00. The 80 holds seven zero bits and says that another
  // byte follows, so 80 00 still means 0 but takes two bytes where one is enough.
  long_zero.insert(long_zero.end() - 3, 0x80);

  OrgPolicyState other_digest = good;
  // The encoder has to write this state and the two after it as they stand; the refusal expected
  // is the decoder's. Flipping a bit changes the digest whatever its first byte was.
  other_digest.applied->digest[0] ^= 1;
  OrgPolicyState version_zero = good;
  version_zero.applied->version = 0;
  OrgPolicyState above_seen = good;
  above_seen.newest_seen = 2;

  const std::vector<std::pair<std::string, proto::Bytes>> cases = {
      {"version byte 1", version_one},
      {"a byte after the record", trailing},
      {"a zero of two bytes", long_zero},
      {"a digest that is not the document's", encoded_state(other_digest)},
      {"an applied version 0", encoded_state(version_zero)},
      {"an applied version above the newest seen", encoded_state(above_seen)},
      {"nothing", {}},
  };
  for (const auto& [what, b] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(policy_error_kind_of(decode_policy_state(b, kAnyDocument)),
              PolicyErrorKind::Malformed);
  }
}

TEST(PolicyStateDecode, IdentityIsCheckedAndTheNameComesBackTrimmed) {
  OrgPolicyState spaced = sample_policy_state();
  spaced.identity.name = "  Example Ltd \t";
  auto read = decode_policy_state(encoded_state(spaced), kAnyDocument);
  ASSERT_TRUE(read.has_value());
  // Reading gives the trimmed name, so a state with white space around its name does not compare
  // equal to what went in.
  EXPECT_EQ(read->identity.name, "Example Ltd");

  OrgPolicyState repeated = sample_policy_state();
  repeated.identity.admin_keys = {policy_keys()[1], policy_keys()[1]};
  auto refused = decode_policy_state(encoded_state(repeated), kAnyDocument);
  ASSERT_FALSE(refused.has_value());
  // An identity fault keeps its own error instead of turning into Malformed.
  EXPECT_EQ(refused.error(), PolicyError::invalid("admin keys"));
}

TEST(PolicyStateDecode, TheDocumentCheckRunsOnlyOnAnAppliedPolicyAndItsErrorIsAnswered) {
  int calls = 0;
  const PolicyDocumentCheck refuse =
      [&](const proto::PolicyDocument&) -> std::expected<void, PolicyError> {
    ++calls;
    return std::unexpected(PolicyError::invalid("retention days"));
  };
  EXPECT_TRUE(decode_policy_state(encoded_state(sample_policy_state()), refuse).has_value());
  EXPECT_EQ(calls, 0);
  // Version 1 and a matching digest take the state past the decoder's own rules, so the callback
  // is reached, once, and its error comes back unchanged.
  auto r =
      decode_policy_state(encoded_state(with_applied_policy(sample_policy_state(), {}, 1)), refuse);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), PolicyError::invalid("retention days"));
  EXPECT_EQ(calls, 1);
}

TEST(OrgIdentityCheck, NameAndKeyRules) {
  const proto::Digest32 org{};
  std::array<std::uint8_t, 32> policy_key{};
  const auto& k = policy_keys();
  // Admins start at key 1 because key 0 is the owner in the table, and an owner among the admins
  // is a fault of its own.
  const std::vector<proto::HybridPublicKey> sixteen(k.begin() + 1, k.begin() + 17);
  const std::vector<proto::HybridPublicKey> seventeen(k.begin() + 1, k.begin() + 18);
  proto::HybridPublicKey not_a_key;
  not_a_key.bytes.fill(0xFF);  // the Ed25519 half is not a curve point

  struct Case {
    std::string what;
    std::string name;
    std::vector<proto::HybridPublicKey> admins;
    proto::HybridPublicKey owner;
    std::optional<PolicyError> error;
  };
  // The length limit counts the trimmed name: a space, 64 letters and a space are 66 bytes and
  // pass, while 65 letters fail. In the repeated admin case the equal keys are not neighbours, so
  // comparing adjacent keys would not be enough.
  const std::vector<Case> cases = {
      {"64 bytes after trimming", " " + std::string(64, 'n') + " ", {}, k[0], std::nullopt},
      {"65 bytes", std::string(65, 'n'), {}, k[0], PolicyError::invalid("org name")},
      {"spaces only", "   ", {}, k[0], PolicyError::invalid("org name")},
      {"16 admins", "Org", sixteen, k[0], std::nullopt},
      {"17 admins", "Org", seventeen, k[0], PolicyError::of(PolicyErrorKind::TooLarge)},
      {"the owner among the admins", "Org", {k[1], k[0]}, k[0], PolicyError::invalid("admin keys")},
      {"a repeated admin", "Org", {k[1], k[2], k[1]}, k[0], PolicyError::invalid("admin keys")},
      {"an owner key that does not parse",
       "Org",
       {},
       not_a_key,
       PolicyError::of(PolicyErrorKind::BadKey)},
      {"an admin key that does not parse",
       "Org",
       {not_a_key},
       k[0],
       PolicyError::of(PolicyErrorKind::BadKey)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = org_identity_check(org, c.name, c.owner.bytes, c.admins, policy_key);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      // The streamed text is evaluated only when the assertion fails, so error() is not read on a
      // success.
      ASSERT_TRUE(r.has_value()) << static_cast<int>(r.error().kind);
      EXPECT_EQ(r->name, proto::trim_white_space(c.name));
      EXPECT_EQ(r->admin_keys, c.admins);
    }
  }
}

TEST(PolicyPartDigest, CoversOnlyTheProtectedPart) {
  const proto::PolicyDocument base;
  const auto d0 = policy_part_digest(base).value();

  proto::PolicyDocument print = base;
  // Flipped rather than set, so the check holds whatever the default is.
  print.content.print = !print.content.print;
  EXPECT_EQ(policy_part_digest(print).value(), d0);

  proto::PolicyDocument min_days = base;
  min_days.retention.min_days = 10;
  proto::PolicyDocument archive = base;
  archive.archive.keep_days = 5;
  proto::PolicyDocument wiped = base;
  proto::DeviceId device{};
  device.fill(3);
  wiped.devices.wipe = proto::BoundedList<proto::DeviceId, proto::kPolicyDeviceIdsMax>::from(
                           std::vector<proto::DeviceId>{device})
                           .value();
  proto::PolicyDocument destinations = base;
  destinations.offsite.users_may_configure = false;
  // One change each to retention, archive, devices and offsite; every one of them must move the
  // digest away from the default.
  for (const auto* d : {&min_days, &archive, &wiped, &destinations}) {
    EXPECT_NE(policy_part_digest(*d).value(), d0);
  }

  // A default offsite part adds nothing: the digest is that of the three parts alone.
  proto::Bytes part{0x00};  // min_days absent
  // The sink appends to part, so the archive section and then the wipe list follow the leading
  // zero. This fixes the order of the digest's input: a change to it would give other digests, and
  // states already stored would no longer match theirs.
  proto::BufferSink sink(part);
  ASSERT_TRUE(proto::encode_value(sink, base.archive).has_value());
  ASSERT_TRUE(proto::encode_value(sink, base.devices.wipe).has_value());
  EXPECT_EQ(d0, blake3_hash(part));
}

}  // namespace
}  // namespace vantrel::crypto
