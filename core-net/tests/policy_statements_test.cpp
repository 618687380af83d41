// Administrator publications built by the organisation code, sent by the policy client to the
// policy double that checks each statement against the body it carries.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "net_fixture.hpp"
#include "vantrel/crypto/org/policy_access.hpp"
#include "vantrel/net/policy/policy_client.hpp"
#include "vantrel/testing/fixed_identity.hpp"
#include "vantrel/testing/policy_double.hpp"

namespace vantrel::net {
namespace {

using testing::PolicyDouble;

// A fixed key, so the access value derived from it is the same in each run. The last refusal case
// depends on its own fill byte differing from this one.
crypto::Key32 statements_shared_key() {
  crypto::Key32 k;
  std::fill(k.writable().begin(), k.writable().end(), 0x6B);
  return k;
}

constexpr proto::OrgId kStatementsOrg = [] {
  proto::OrgId d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 3 + 2);
  return d;
}();

// The ciphertext is 40 filler bytes, not a real sealing, as nothing here opens it. The
// organisation id must match the registered one. A length over the bound would throw from value().
proto::SealedOrgRecord statements_record(std::uint64_t version) {
  proto::SealedOrgRecord r;
  r.org_id = kStatementsOrg;
  r.version = version;
  r.nonce.fill(0x09);
  r.ciphertext =
      proto::BoundedBytes<proto::kSealedOrgCiphertextMax>::from(proto::Bytes(40, 0x33)).value();
  return r;
}

// Turns statement checking on, so a publication passes here only if its signature, body and access
// hash fit together. The double is declared before the client because the client's initialiser
// reads its URL and clock.
struct OrgAdminStatementsE2e : ::testing::Test {
  PolicyDouble service{PolicyDouble::Options{
      .tls = std::nullopt, .start_unix_secs = 1'700'000'000, .check_statements = true}};
  crypto::IdentityKey admin = testing::fixed_identity(7);
  crypto::Key32 shared = statements_shared_key();
  PolicyClient client = [&] {
    PolicyClientOptions options;
    options.deployment = nullptr;
    return *policy_client_with(service.base_url(), service.shared_clock(), std::move(options));
  }();

  // The double gets the access value derived from the shared key and the organisation id, not the
  // shared key itself. Publications made from the same shared key then carry a hash it can match.
  void SetUp() override {
    const crypto::Key32 access = crypto::policy_access_key(shared.view(), kStatementsOrg);
    service.add_org(kStatementsOrg, access.bytes());
  }
};

// The untouched publications are sent first and must be accepted. Each later refusal can then be
// put down to the one thing its case changed.
TEST_F(OrgAdminStatementsE2e, TheDoubleAcceptsSignedPublicationsAndRefusesChangedOnes) {
  auto bundle = crypto::bundle_publication(admin, shared.view(), statements_record(5), 100);
  ASSERT_TRUE(bundle);
  ASSERT_TRUE(test::run(publish_policy_bundle(client, *bundle))) << service.last_refusal();
  EXPECT_EQ(service.publication(proto::policy_path(kStatementsOrg)), *bundle);

  auto anchor = crypto::anchor_access(admin, shared.view(), statements_record(2), 100).value();
  ASSERT_TRUE(test::run(publish_policy_anchor(client, anchor))) << service.last_refusal();
  auto directory =
      crypto::directory_access(admin, shared.view(), statements_record(3), 100).value();
  ASSERT_TRUE(test::run(publish_org_directory(client, directory))) << service.last_refusal();

  proto::DeviceSlot slot;
  slot.device_id.fill(4);
  slot.slot = proto::BoundedBytes<proto::kDeviceSlotMax>::from(proto::Bytes{1, 2, 3}).value();
  auto rotation =
      crypto::rotation_access(admin, shared.view(), statements_record(1), {slot}, 100).value();
  ASSERT_TRUE(test::run(publish_rekey(client, rotation))) << service.last_refusal();
  ASSERT_TRUE(service.rotation(kStatementsOrg));

  auto read = crypto::compliance_access(admin, kStatementsOrg, 100).value();
  ASSERT_TRUE(test::run(list_policy_receipts(client, read))) << service.last_refusal();

  // Each changed field is refused: the statement, the body, the slots, the access key.
  struct Case {
    std::string name;
    std::function<std::expected<void, PolicyError>()> send;
  };
  // Each case copies an accepted publication, changes one part and does not sign again. The
  // lambdas capture the originals by reference and run in the loop below, so the originals must
  // not be altered in between.
  const std::vector<Case> cases = {
      {"statement time changed",
       [&] {
         auto p = *bundle;
         p.authority.statement.signed_at += 1;
         return test::run(publish_policy_bundle(client, p));
       }},
      {"bundle version changed",
       [&] {
         auto p = *bundle;
         // Raises the stated version from 5 to 6 while the signature and the sealed record still
         // belong to 5.
         std::get<proto::PublishBundle>(p.authority.statement.action).version += 1;
         return test::run(publish_policy_bundle(client, p));
       }},
      {"body changed",
       [&] {
         auto p = anchor;
         auto bytes = p.published.bytes();
         // Flips one bit of the last byte and keeps the length, so the size gives nothing away and
         // the content has to be compared.
         bytes.back() ^= 1;
         p.published = proto::BoundedBytes<proto::kPublishedRecordMax>::from(bytes).value();
         return test::run(publish_policy_anchor(client, p));
       }},
      {"slot changed",
       [&] {
         auto p = rotation;
         proto::DeviceSlot other = slot;
         // The slot bytes stay the same and just the device they are addressed to changes from 4
         // to 5, so the statement must cover the ids as well.
         other.device_id.fill(5);
         p.slots = decltype(p.slots)::from({other}).value();
         return test::run(publish_rekey(client, p));
       }},
      {"signed by a key other than the one carried",
       [&] {
         auto p = directory;
         // The signature was made by identity 7 and the carried key is now that of identity 8.
         p.authority.admin_key = testing::fixed_identity(8).public_key();
         return test::run(publish_org_directory(client, p));
       }},
      {"another shared key's access hash",
       [&] {
         crypto::Key32 wrong;
         std::fill(wrong.writable().begin(), wrong.writable().end(), 0x01);
         // Unlike the other cases, this one is built and signed consistently, with a version above
         // the accepted 5. What is wrong is the shared key, whose access is not the registered
         // one.
         auto p = crypto::bundle_publication(admin, wrong.view(), statements_record(6), 100);
         return test::run(publish_policy_bundle(client, *p));
       }},
  };
  for (const auto& c : cases) {
    auto sent = c.send();
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error(), PolicyError::server(4)) << c.name << ": " << service.last_refusal();
  }
}

// An organisation nobody registered, as one founded by a program meets the service: the double
// learns its access from the first publication, and a rotated key's only after a rotation
// published under a known one, once per rotation, while the older values keep working.
struct LearnedAccessE2e : ::testing::Test {
  // No organisation is added anywhere in this fixture, so what the double knows comes from the
  // publications it receives.
  PolicyDouble service{PolicyDouble::Options{
      .tls = std::nullopt, .start_unix_secs = 1'700'000'000, .learn_access = true}};
  crypto::IdentityKey admin = testing::fixed_identity(7);
  PolicyClient client = [&] {
    PolicyClientOptions options;
    options.deployment = nullptr;
    return *policy_client_with(service.base_url(), service.shared_clock(), std::move(options));
  }();

  static crypto::Key32 key(std::uint8_t fill) {
    crypto::Key32 k;
    std::fill(k.writable().begin(), k.writable().end(), fill);
    return k;
  }
  // Success here means that the double took the publication, not that it learned the key: the test
  // publishes under 0x22 early on and still cannot read with it. A failed assertion ends this
  // helper but not the calling test.
  void publish_anchor(std::uint8_t shared) {
    auto anchor = crypto::anchor_access(admin, key(shared).view(), statements_record(2), 100);
    ASSERT_TRUE(anchor);
    ASSERT_TRUE(test::run(publish_policy_anchor(client, *anchor))) << service.last_refusal();
  }
  // The rotation is published under the outgoing key, and whether the double already knows that
  // key decides if the rotation opens the way for a new one. The epoch becomes the record's
  // version.
  void publish_rotation(std::uint8_t outgoing, std::uint64_t epoch) {
    proto::DeviceSlot slot;
    slot.device_id.fill(4);
    slot.slot = proto::BoundedBytes<proto::kDeviceSlotMax>::from(proto::Bytes{1, 2, 3}).value();
    auto rotation =
        crypto::rotation_access(admin, key(outgoing).view(), statements_record(epoch), {slot}, 100);
    ASSERT_TRUE(rotation);
    ASSERT_TRUE(test::run(publish_rekey(client, *rotation))) << service.last_refusal();
  }
  // Which of the shared keys a member may read the anchor with.
  std::vector<std::uint8_t> readers() {
    std::vector<std::uint8_t> out;
    // Identity and device id are the same on each pass, so the access value alone decides the
    // outcome. Keys are tried in ascending order, which fixes the order of the result. Any failed
    // fetch counts as not being a reader.
    for (std::uint8_t shared : {0x11, 0x22, 0x33}) {
      const PolicyCredential member{
          std::make_shared<const crypto::IdentityKey>(testing::fixed_identity(3)),
          proto::DeviceId{1, 2, 3, 4},
          crypto::policy_access_key(key(shared).view(), kStatementsOrg).bytes(),
      };
      if (test::run(fetch_policy_anchor(client, kStatementsOrg, member))) out.push_back(shared);
    }
    return out;
  }
};

TEST_F(LearnedAccessE2e, ARotatedKeysAccessIsLearnedAfterItsRotationOnly) {
  using Readers = std::vector<std::uint8_t>;
  EXPECT_EQ(readers(), Readers{});
  publish_anchor(0x11);
  // Braces make this a list holding the one value 0x11. Parentheses would make a vector of 17
  // zeros.
  EXPECT_EQ(readers(), Readers{0x11});
  // Without a rotation another key's publication teaches nothing, nor after a rotation published
  // under a key the service does not know.
  publish_anchor(0x22);
  publish_rotation(0x22, 1);
  publish_anchor(0x22);
  EXPECT_EQ(readers(), Readers{0x11});
  // Key 0x11 is known, so this rotation lets one new key in, and the anchor published next under
  // 0x22 takes that place. The earlier key keeps reading.
  publish_rotation(0x11, 1);
  publish_anchor(0x22);
  EXPECT_EQ(readers(), (Readers{0x11, 0x22}));
  // One key per rotation: a third key waits for the next one.
  publish_anchor(0x33);
  EXPECT_EQ(readers(), (Readers{0x11, 0x22}));
  // The outgoing key is 0x22, itself learned just before. A learned key can therefore vouch for
  // the next rotation, and 0x33 is let in by it.
  publish_rotation(0x22, 2);
  publish_anchor(0x33);
  EXPECT_EQ(readers(), (Readers{0x11, 0x22, 0x33}));
}

}  // namespace
}  // namespace vantrel::net
