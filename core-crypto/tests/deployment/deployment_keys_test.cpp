/*
 * Checks how deployment texts turn into usable trust anchors. The built-in text must parse and
 * name only test hosts, broken keys must be refused with the entry that held them, and good keys
 * must come out of the parsed deployment unchanged. Most texts are put together from one minimal
 * deployment plus an extra table, with keys built from fixed seeds.
 */
#include "vantrel/crypto/deployment/deployment_keys.hpp"

#include <gtest/gtest.h>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/proto/deployment/builtin_deployment.hpp"
#include "vantrel/proto/deployment/endpoint_admission.hpp"
#include "vantrel/proto/deployment/public_deployment.hpp"
#include "vantrel/proto/deployment/service_url.hpp"
#include "vantrel/proto/text/base64.hpp"

namespace vantrel::crypto {
namespace {

using config::DeploymentError;
using K = DeploymentError::Kind;

// Fixed seeds give the same keys on every call, so a test can build the expected value again
// instead of keeping the first one.
config::KtKeys real_kt_keys() {
  std::array<std::uint8_t, 32> ed{}, ml{};
  ed.fill(1);
  ml.fill(2);
  std::array<std::uint8_t, 32> vrf_seed{};
  vrf_seed.fill(3);
  return config::KtKeys{identity_key_from_parts(ed, ml).public_key(),
                        VrfSecretKey::from_seed(vrf_seed).public_key().bytes};
}

std::string text_of(const config::KtKeys& keys) {
  return proto::base64url_encode(*proto::encode_versioned(keys));
}

// The text is complete on its own and ends with a newline, so a test can append a further table
// directly.
const std::string kSovereign =
    "version = 1\nname = \"t\"\nmode = \"sovereign\"\n[endpoints]\ndirectory = \"https://d.example.test\"\n"
    "presence = \"wss://p.example.test\"\nrelays = [\"https://r.example.test\"]\n";

TEST(DeploymentKeys, BuiltInTextIsOursSovereignAndValid) {
  auto d = parse_deployment(config::builtin_deployment_text());
  ASSERT_TRUE(d) << config::display(d.error());
  EXPECT_EQ(d->mode, config::Mode::Sovereign);
  EXPECT_TRUE(d->allow_software_org_keys);
  EXPECT_EQ(d->kt_anchors.size(), 2u);
  EXPECT_FALSE(d->federation.enabled);
  ASSERT_TRUE(d->portal);
  ASSERT_TRUE(d->operations);
  ASSERT_TRUE(d->invite_link_base);
  // Every host it names lies under a reserved test domain.
  std::vector<std::string> urls = d->endpoints.relays;
  // These endpoints are optional values; each must be present here before its URL is read and
  // added to the list checked below.
  for (const auto& url : {d->endpoints.directory, d->endpoints.presence, d->endpoints.billing,
                          d->endpoints.policy, d->portal->url}) {
    ASSERT_TRUE(url);
    urls.push_back(*url);
    EXPECT_TRUE(config::deployment_permits_url(*d, *url));
  }
  urls.push_back(*d->invite_link_base);
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto host = proto::url_host(url);
    ASSERT_TRUE(host);
    EXPECT_TRUE(host->ends_with(".test"));
  }
  for (const auto& anchor : d->kt_anchors) {
    EXPECT_TRUE(hybrid_public_key_from_bytes(anchor.kt_key.bytes));
    EXPECT_TRUE(vrf_public_key_from_bytes(anchor.vrf_key));
  }
}

TEST(DeploymentKeys, KeysAreCheckedCryptographically) {
  config::KtKeys bad = real_kt_keys();
  bad.kt_key.bytes.fill(0);  // an Ed25519 half of small order
  // The signing key stays good here, so a refusal can only come from the VRF key.
  config::KtKeys bad_vrf = real_kt_keys();
  bad_vrf.vrf_key.fill(0);  // a point of small order
  proto::Bytes bad_rule_pack(proto::kHybridPublicKeyLen, 0);
  const struct {
    std::string tables;
    K kind;
    std::string_view entry;
  } cases[] = {
      {"[trust]\nkt_keys = \"" + text_of(bad) + "\"\n", K::InvalidTrustAnchor, "kt_keys"},
      {"[trust]\nrule_pack_keys = [\"" + proto::base64url_encode(bad_rule_pack) + "\"]\n",
       K::InvalidTrustAnchor, "rule_pack_keys"},
      {"[environment]\nkt_anchors = [\"" + text_of(bad) + "\"]\n", K::InvalidTrustAnchor,
       "environment.kt_anchors"},
      {"[environment]\nkt_anchors = [\"" + text_of(bad_vrf) + "\"]\n", K::InvalidTrustAnchor,
       "environment.kt_anchors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tables);
    // The same base text parses in the good case below, so the appended table is what causes the
    // refusal.
    auto d = parse_deployment(kSovereign + c.tables);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), DeploymentError::with_entry(c.kind, c.entry));
  }
  const std::string good = kSovereign + "[trust]\nkt_keys = \"" + text_of(real_kt_keys()) +
                           "\"\nrule_pack_keys = [\"" +
                           proto::base64url_encode(real_kt_keys().kt_key.bytes) + "\"]\n";
  auto d = parse_deployment(good);
  ASSERT_TRUE(d) << config::display(d.error());
  auto material = kt_key_material(*d);
  ASSERT_TRUE(material);
  // The parsed material is compared part by part, then through the anchor lookup, and last
  // converted back to its wire form, so both directions of the conversion are covered.
  EXPECT_EQ(material->vrf_key.bytes, real_kt_keys().vrf_key);
  EXPECT_EQ(material->kt_key, real_kt_keys().kt_key);
  EXPECT_EQ(deployment_kt_anchor(&*d), material);
  EXPECT_EQ(kt_key_to_wire(*material), real_kt_keys());
}

TEST(DeploymentKeys, PublicDefaultPinsNone) {
  EXPECT_FALSE(kt_key_material(config::public_default_deployment()));
  EXPECT_FALSE(deployment_kt_anchor(nullptr));  // no deployment installed: the public default
}

}  // namespace
}  // namespace vantrel::crypto
