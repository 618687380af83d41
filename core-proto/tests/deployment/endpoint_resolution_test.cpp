/*
 * Checks how a service address is chosen from a deployment, an environment variable or a built-in
 * default, and which hosts and organisation keys a deployment then lets through. Most deployments
 * are parsed from text, and some are then copied or edited field by field to reach a state without
 * writing new text. A null deployment pointer stands for having none. Environment changes affect
 * the whole process, so they go through a scope object that puts the old values back before later
 * checks run.
 */
#include "vantrel/proto/deployment/endpoint_resolution.hpp"

#include <gtest/gtest.h>
#include <cstdlib>

#include "deployment/deployment_test_support.hpp"
#include "vantrel/proto/deployment/endpoint_admission.hpp"
#include "vantrel/proto/deployment/public_deployment.hpp"

namespace vantrel::config {
namespace {

using testing::kFormChecks;
using testing::sovereign_text;

// Sets (or clears, for none) environment variables for one scope, restoring them afterwards.
class ScopedEnv {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // no longer hold it afterwards. Names are kept as bare pointers, so they must outlive the
  // object. List each name once: restoring runs in list order, and a repeated name would end on
  // the value saved last.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value)
        ::setenv(name, value, 1);
      else
        ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old)
        ::setenv(name, old->c_str(), 1);
      else
        ::unsetenv(name);
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// A parse failure is reported without stopping the test, and the caller then goes on with a
// default Deployment. Later mismatches in the same test may therefore only follow from the first
// one.
Deployment parsed(const std::string& text) {
  auto d = parse_deployment(text, kFormChecks);
  EXPECT_TRUE(d) << display(d.error());
  return d.value_or(Deployment{});
}

// Gives a directory but no billing or relay address and no pinned organisation keys. Tests below
// depend on those gaps, so adding such a setting here changes what they check.
const std::string kFederated =
    "version = 1\nname = \"f\"\nmode = \"federated\"\n[endpoints]\ndirectory = \"https://d.example.test\"\n"
    "[federation]\ndomains = [\"example.test\"]\n";

TEST(EndpointResolution, Precedence) {
  const Deployment federated = parsed(kFederated);
  Deployment billed = federated;
  billed.endpoints.billing = "https://billing.example.test";
  const Deployment sovereign = parsed(sovereign_text());
  const auto resolve = [](const Deployment* d, ServiceKind kind, ServiceDefault def) {
    return resolve_service_url(d, kind, def.variable, def.local_default);
  };
  {
    // Both variables are cleared first, so values from the developer's shell cannot hide the local
    // defaults. Threat intelligence has an empty default, unlike the directory.
    ScopedEnv env({{kDirectoryDefault.variable, nullptr}, {kThreatIntelDefault.variable, nullptr}});
    EXPECT_EQ(resolve(nullptr, ServiceKind::Directory, kDirectoryDefault), "http://127.0.0.1:8080");
    EXPECT_EQ(resolve(nullptr, ServiceKind::ThreatIntel, kThreatIntelDefault), "");
  }
  {
    // With no deployment, a set variable is returned exactly as written, spaces and trailing slash
    // included, and a variable set to empty text still counts as set.
    ScopedEnv env({{kPolicyDefault.variable, " not a url/ "},
                   {kBillingDefault.variable, "https://env.test"},
                   {kThreatIntelDefault.variable, "https://ti.env.test"},
                   {kPresenceDefault.variable, ""}});
    EXPECT_EQ(resolve(nullptr, ServiceKind::Policy, kPolicyDefault), " not a url/ ");
    EXPECT_EQ(resolve(nullptr, ServiceKind::Presence, kPresenceDefault), "");
    // The federated deployment names no billing address, so the variable fills in. Once the copy
    // has one, the deployment wins over the same variable.
    EXPECT_EQ(resolve(&federated, ServiceKind::Billing, kBillingDefault), "https://env.test");
    EXPECT_EQ(resolve(&billed, ServiceKind::Billing, kBillingDefault),
              "https://billing.example.test");
    // A sovereign deployment without this address yields empty text even though the variable is
    // set, so the environment cannot add a service to it.
    EXPECT_EQ(resolve(&sovereign, ServiceKind::ThreatIntel, kThreatIntelDefault), "");
    EXPECT_EQ(resolve(&sovereign, ServiceKind::Directory, kDirectoryDefault),
              "https://dir.example.test");
  }
  {
    // The byte 0xff can never occur in valid UTF-8. Such a value is passed over and the local
    // default is used, whereas readable text that is no URL was returned above.
    ScopedEnv env({{kPolicyDefault.variable, "\xff"}});
    EXPECT_EQ(resolve(nullptr, ServiceKind::Policy, kPolicyDefault), "http://127.0.0.1:8085");
  }
  EXPECT_EQ(deployment_endpoint(sovereign, ServiceKind::Relay), "https://relay.example.test");
  EXPECT_EQ(deployment_endpoint(federated, ServiceKind::Relay), std::nullopt);
  EXPECT_TRUE(is_sovereign(sovereign));
  EXPECT_FALSE(is_sovereign(federated));
}

TEST(EndpointResolution, PortalCheckoutAndToken) {
  const struct {
    const char* value;
    std::optional<std::string> portal;
  } cases[] = {
      {nullptr, std::nullopt},
      {"  ", std::nullopt},
      {" http://portal.test// ", "http://portal.test"},
      {"https://portal.test/account", "https://portal.test/account"},
      {"https://portal.test/?q", std::nullopt},
      {"https://user@portal.test", std::nullopt},
      {"ftp://portal.test", std::nullopt},
      {"wss://portal.test", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ScopedEnv env({{"VANTREL_PORTAL_URL", c.value}});
    EXPECT_EQ(portal_url(nullptr), c.portal);
    // With no deployment, checkout is embedded exactly when no usable portal address was found.
    EXPECT_EQ(checkout_embedded(nullptr), !c.portal.has_value());
  }
  // Stays set for the rest of the test, so a lookup that wrongly fell back to the environment
  // would return this address.
  ScopedEnv env({{"VANTREL_PORTAL_URL", "https://env-portal.test"}});
  Deployment d = parsed(sovereign_text());
  EXPECT_EQ(portal_url(&d), std::nullopt);  // the environment is not consulted
  EXPECT_TRUE(checkout_embedded(&d));
  d.portal = Portal{"https://account.example.test", CheckoutMode::Portal};
  EXPECT_EQ(portal_url(&d), "https://account.example.test");
  EXPECT_FALSE(checkout_embedded(&d));
  // The portal address is still present here, so the mode alone turns checkout back to embedded.
  d.portal->checkout = CheckoutMode::Embedded;
  EXPECT_TRUE(checkout_embedded(&d));

  {
    // A token of spaces only counts as unset and gives the development token.
    ScopedEnv token({{"VANTREL_SERVICE_TOKEN", "   "}});
    EXPECT_EQ(service_token_override(), kDevServiceToken);
  }
  {
    ScopedEnv token({{"VANTREL_SERVICE_TOKEN", " tok "}});
    EXPECT_EQ(service_token_override(), "tok");
  }
  EXPECT_EQ(invite_link_base(nullptr), std::nullopt);
  EXPECT_TRUE(deployment_kt_anchors(nullptr).empty());
  const Deployment anchored = parsed(sovereign_text(
      "", "[contacts]\ninvite_link_base = \"https://i.test/\"\n[environment]\nkt_anchors = [\"" +
              testing::kt_keys_text(4) + "\"]\n"));
  EXPECT_EQ(invite_link_base(&anchored), "https://i.test");
  EXPECT_EQ(deployment_kt_anchors(&anchored), std::vector<KtKeys>{testing::kt_keys_of(4)});
}

TEST(EndpointAdmission, SovereignAdmitsExactlyItsHosts) {
  const Deployment d = parsed(
      sovereign_text("",
                     "[federation]\nenabled = true\nallowed_hosts = [\"peer.example.test\"]\n"
                     "[updates]\nurl = \"https://updates.example.test\"\npubkey = \"" +
                         testing::minisign_file("Ed") + "\"\n"));
  // Only the host decides: letter case, a final dot, the port, the path and the https or wss
  // scheme make no difference. The match is on the whole host, so neither a subdomain of a listed
  // host nor its parent domain gets in.
  const struct {
    std::string_view url;
    bool admitted;
  } cases[] = {
      {"https://dir.example.test", true},
      {"https://DIR.example.test.:8443/any/path?q", true},
      {"wss://dir.example.test/x", true},
      {"https://relay.example.test/v1", true},
      {"https://peer.example.test", true},
      {"https://updates.example.test/feed", true},
      {"https://sub.dir.example.test", false},
      {"https://example.test", false},
      {"https://other.test", false},
      {"https://vantrel.invalid", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(deployment_permits_url(d, c.url), c.admitted);
    EXPECT_EQ(endpoint_refused(&d, c.url), !c.admitted);
    EXPECT_FALSE(endpoint_refused(nullptr, c.url));
  }
  // The allowed host list is left in place, which shows that the enabled flag alone withdraws the
  // federation peers.
  Deployment closed = d;
  closed.federation.enabled = false;
  EXPECT_FALSE(deployment_permits_url(closed, "https://peer.example.test"));
  const Deployment federated = parsed(kFederated);
  // Outside sovereign mode the text is not even required to be a URL.
  EXPECT_TRUE(deployment_permits_url(federated, "not a url"));
  EXPECT_TRUE(deployment_permits_url(public_default_deployment(), "https://anything.test"));
  EXPECT_EQ(display(EndpointNotPermitted{}), "endpoint not permitted by the deployment");
}

TEST(EndpointAdmission, OrgKeyAllowed) {
  proto::Digest32 pinned{}, other{};
  pinned.fill(1);
  other.fill(2);
  Deployment d = parsed(kFederated);
  EXPECT_TRUE(org_key_allowed(d, "example.test", other));  // no pinned keys
  d.trust.org_keys = {pinned};
  EXPECT_TRUE(org_key_allowed(d, "example.test", pinned));
  EXPECT_FALSE(org_key_allowed(d, "example.test", other));
  // Pinned keys bind only the domains the deployment lists, so a foreign key passes for any other
  // domain. The differently cased name below counts as such an unlisted domain.
  EXPECT_TRUE(org_key_allowed(d, "elsewhere.test", other));
  EXPECT_TRUE(org_key_allowed(d, "Example.test", other));  // byte for byte
  d.federation.domains.clear();
  EXPECT_TRUE(org_key_allowed(d, "example.test", other));
}

TEST(PublicDeployment, HoldsTheStructuralInvariants) {
  const Deployment d = public_default_deployment();
  EXPECT_EQ(d.name, "public");
  EXPECT_EQ(d.mode, Mode::Public);
  EXPECT_EQ(d.endpoints.directory, "https://directory.vantrel.invalid");
  EXPECT_EQ(d.endpoints.presence, "wss://presence.vantrel.invalid/v1/presence");
  EXPECT_EQ(d.endpoints.relays, std::vector<std::string>{"https://relay.vantrel.invalid"});
  EXPECT_EQ(d.endpoints.rule_packs, "https://rules.vantrel.invalid/v1/vantrel.pack");
  EXPECT_EQ(d.endpoints.threat_intel, "https://ti.vantrel.invalid");
  ASSERT_TRUE(d.portal);
  EXPECT_EQ(d.portal->url, "https://account.vantrel.invalid");
  ASSERT_TRUE(d.updates);
  // The updates section is present but holds only default values, which differs from having no
  // section.
  EXPECT_EQ(*d.updates, Updates{});
  EXPECT_TRUE(d.federation.enabled);
  // Every URL passes the endpoint URL rule unchanged; the mode alone is what a file could not say.
  for (const auto& url :
       {d.endpoints.directory, d.endpoints.billing, d.endpoints.policy, d.endpoints.threat_intel,
        d.endpoints.rule_packs, d.portal->url, std::optional(d.endpoints.relays[0])}) {
    ASSERT_TRUE(url);
    // Getting the same text back shows that each address is already in the form the check returns,
    // with nothing left to trim.
    EXPECT_EQ(proto::validate_endpoint_url(*url, proto::EndpointKind::Web, false, "x"), *url);
  }
  EXPECT_EQ(proto::validate_endpoint_url(*d.endpoints.presence, proto::EndpointKind::Websocket,
                                         false, "x"),
            *d.endpoints.presence);
  EXPECT_EQ(check_mode_rules(d).error(), DeploymentError::of(DeploymentError::Kind::NotValid));
}

}  // namespace
}  // namespace vantrel::config
