// Sealing, opening and verifying a policy bundle or a directory leave no copy of its plaintext in
// released memory, on success and when the seal or the open fails half-way. The probe watches
// blocks of at least kBundleWatchThreshold bytes for the bytes of a text inside the document (the
// decoded record's own small strings are below the threshold).
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/org/org_directory.hpp"
#include "vantrel/crypto/org/sealed_records.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/testing/alloc_probe.hpp"

namespace vantrel::crypto {
namespace {

using ::vantrel::testing::AllocProbe;

constexpr std::size_t kBundleWatchThreshold = 256;
constexpr std::string_view kBundleNeedle = "policy-plaintext-marker-5f1c9a";

TEST(SealedRecordsMemory, BundlePlaintextIsWipedOnEveryPath) {
  const IdentityKey signer = generate_identity_key().value();
  proto::PolicyBundleBody body;
  body.org_id.fill(0x07);
  body.version = 5;
  body.document.signature.html =
      proto::BoundedString<proto::kSignatureTemplateMax>::copy(kBundleNeedle).value();
  const proto::SignedPolicyBundle content = sign_policy_bundle(signer, body).value();
  Key32 key;
  std::fill(key.writable().begin(), key.writable().end(), 0x42);
  const auto plain =
      proto::encode_signed_policy_bundle(content, proto::policy_bundle_level(content.body)).value();
  // Sealed under a header naming another version: it opens, then is refused.
  const auto mismatched =
      seal_org_record(proto::SealedOrgKind::PolicyBundle, key, body.org_id, 6, plain).value();
  const std::span<const std::uint8_t> needle(
      reinterpret_cast<const std::uint8_t*>(kBundleNeedle.data()), kBundleNeedle.size());

  AllocProbe probe(kBundleWatchThreshold);
  probe.watch_for(needle);
  {
    auto sealed = seal_policy_bundle(key, content);
    ASSERT_TRUE(sealed);
    auto opened = open_policy_seal(key, *sealed, body.org_id);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, content);
    EXPECT_TRUE(verify_policy_bundle(*opened, signer.public_key()));
    auto refused = open_policy_seal(key, mismatched, body.org_id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, PolicyErrorKind::HeaderMismatch);
    FailingRandomSource failing;
    ScopedRandomSource scope(failing);
    EXPECT_FALSE(seal_policy_bundle(key, content));
  }
  EXPECT_GE(probe.large_allocated(), 5u);  // two plaintexts written, two opened, signing bytes
  EXPECT_EQ(probe.large_released_holding(), 0u);
}

TEST(SealedRecordsMemory, DirectoryPlaintextIsWiped) {
  const IdentityKey owner = generate_identity_key().value();
  proto::OrgDirectory d;
  d.org_id = blake3_hash(owner.public_key().bytes);
  d.version = 1;
  d.org_name = proto::BoundedString<proto::kDirectoryOrgNameMax>::copy(kBundleNeedle).value();
  Key32 key;
  std::fill(key.writable().begin(), key.writable().end(), 0x42);
  const std::span<const std::uint8_t> needle(
      reinterpret_cast<const std::uint8_t*>(kBundleNeedle.data()), kBundleNeedle.size());

  AllocProbe probe(kBundleWatchThreshold);
  probe.watch_for(needle);
  {
    auto signed_dir = sign_org_directory(owner, d);
    ASSERT_TRUE(signed_dir);
    auto sealed = seal_org_directory(key, *signed_dir);
    ASSERT_TRUE(sealed);
    auto opened = open_org_directory(key, d.org_id, *sealed);
    ASSERT_TRUE(opened);
  }
  EXPECT_GE(probe.large_allocated(), 4u);  // signing bytes twice, the plaintext written and opened
  EXPECT_EQ(probe.large_released_holding(), 0u);
}

}  // namespace
}  // namespace vantrel::crypto
