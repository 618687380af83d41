// Single sign-on of a whole program: the owner's account in a vantrel-command-host process, the
// billing double serving the organisation's sign-in settings and redeeming the answers over its
// HTTP interface alone, against npm oidc-provider (https, PKCE required) or the SAML identity
// provider double of testing/sso/ as the organisation's identity provider, and a browser of
// testing/sso/sso_peer.py that follows each address the program opens. The owner configures the
// provider on the administrators' screen and signs in; an answer with a forged state does not end
// the sign-in, a code redeemed after its expiry is refused, and so is a SAML answer that the
// configured certificate did not sign.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "org_programs_suite.hpp"
#include "vantrel/testing/billing_double.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/command_host_client.hpp"
#include "vantrel/testing/scoped_env.hpp"
#include "vantrel/testing/sso_identity_providers.hpp"
#include "vantrel/testing/sso_peers.hpp"

namespace {

using nlohmann::json;
using vantrel::testing::answer;
using vantrel::testing::ChildProcess;
using vantrel::testing::CommandHostClient;
using vantrel::testing::one_text_arg;
using namespace std::chrono_literals;

constexpr const char* kSsoSecret = "correct horse battery";
constexpr std::string_view kClientId = "vantrel-desktop";
constexpr std::string_view kLogin = "ann@acme.test";
constexpr std::string_view kDone = "Signed in. Back to Quenvale.";

std::string after_space(const std::string& line) { return line.substr(line.find(' ') + 1); }

// `url` with the query parameter `name` given `value` in place of its own.
std::string with_param(const std::string& url, const std::string& name, const std::string& value) {
  const std::string key = name + "=";
  auto at = url.find("&" + key);
  if (at == std::string::npos) at = url.find("?" + key);
  if (at == std::string::npos) return url;
  at += 1 + key.size();
  const auto end = url.find('&', at);
  return url.substr(0, at) + value + (end == std::string::npos ? "" : url.substr(end));
}

class OrgSsoE2e : public vantrel::testing::OrgProgramsSuite<OrgSsoE2e> {
 public:
  static constexpr const char* kScratchPrefix = "vantrel-org-sso-e2e";

 protected:
  void SetUp() override {
    root_ = vantrel::testing::sso_checkout_dir();
    if (auto missing = vantrel::testing::missing_sso_peer(root_)) {
      if (vantrel::testing::in_ci()) FAIL() << *missing;
      GTEST_SKIP() << *missing;
    }
    peer_ = (*root_ / "testing/sso/sso_peer.py").string();
    char scratch_template[] = "/tmp/vantrel-org-sso-XXXXXX";
    ASSERT_NE(::mkdtemp(scratch_template), nullptr);
    scratch_ = scratch_template;
    // The provider serves https (the program opens only https sign-in pages) with a certificate
    // for 127.0.0.1 made now, which the service's helpers and the browser trust.
    ASSERT_TRUE(vantrel::testing::make_sso_tls_certificate(scratch_));
    const std::string cert = (scratch_ / "tls.pem").string();
    const std::string key = (scratch_ / "tls-key.pem").string();
    env_.emplace_back("VANTREL_SSO_TLS_CERT", cert.c_str());
    env_.emplace_back("VANTREL_SSO_TLS_KEY", key.c_str());
    // The owner's program opens the sign-in page through the browser of this test.
    env_.emplace_back("VANTREL_HOST_OPENER", "lines");
    providers_ = std::make_unique<vantrel::testing::SsoIdentityProviders>(peer_);
    billing_->set_sso_providers(providers_->hooks());
    ASSERT_TRUE(
        browser_.start({vantrel::testing::sso_python(), peer_, "browser", std::string(kLogin)}) &&
        browser_.end_with_this_process());
  }
  void TearDown() override {
    if (billing_ != nullptr) billing_->set_sso_providers({});
    providers_.reset();
    for (auto& p : idps_) p.stop();
    browser_.stop();
    env_.clear();
    std::error_code ignored;
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_, ignored);
  }

  // An OpenID Connect provider whose one client redirects to the loopback `port`; its codes live
  // `code_ttl` seconds (none: the provider's own 60). Its issuer, or "" (added).
  std::string start_provider(std::uint16_t port, std::optional<int> code_ttl = std::nullopt) {
    std::optional<vantrel::testing::ScopedEnv> ttl;
    if (code_ttl) ttl.emplace("VANTREL_OIDC_CODE_TTL", std::to_string(*code_ttl).c_str());
    ChildProcess& idp = idps_.emplace_back();
    const std::string redirect = "http://127.0.0.1:" + std::to_string(port) + "/sso/oidc";
    EXPECT_TRUE(idp.start({"node", (*root_ / "tests/sso-idp/oidc_provider.mjs").string(),
                           std::string(kClientId), redirect}) &&
                idp.end_with_this_process());
    const auto ready = idp.read_line(60s);
    EXPECT_TRUE(ready && ready->starts_with("ready ")) << ready.value_or("(nothing)");
    if (!ready || !ready->starts_with("ready ")) return {};
    return "https://127.0.0.1:" + after_space(*ready);
  }

  // The SAML identity provider double, signing its answers for `login` with a certificate it
  // writes into the scratch folder: its address, or "" (added).
  std::string start_saml_provider(const std::string& login) {
    ChildProcess& idp = idps_.emplace_back();
    EXPECT_TRUE(
        idp.start({vantrel::testing::sso_python(), peer_, "saml-idp", login, scratch_.string()}) &&
        idp.end_with_this_process());
    const auto ready = idp.read_line(60s);
    EXPECT_TRUE(ready && ready->starts_with("ready ")) << ready.value_or("(nothing)");
    if (!ready || !ready->starts_with("ready ")) return {};
    return "https://127.0.0.1:" + after_space(*ready);
  }

  // The administrators' screen: the provider at `issuer`, the loopback port, the administrators'
  // sign-in required; the screen shown again takes the join link's id from the service.
  static std::string configure(CommandHostClient& owner, const std::string& issuer,
                               std::uint16_t port) {
    return configure_idp(
        owner, {{"oidc", {{"issuer", issuer}, {"client_id", kClientId}, {"user_claim", "email"}}}},
        port);
  }
  static std::string configure_idp(CommandHostClient& owner, const json& idp, std::uint16_t port) {
    const std::string configured =
        owner.call("business_sso_configure",
                   json{{"idp", idp}, {"loopbackPort", port}, {"adminSignIn", true}}.dump());
    if (!configured.starts_with("ok:")) return configured;
    return owner.call("business_sso_screen");
  }

  // The administrator's sign-in; each address the program opens goes through `browse`, which
  // answers the browser's lines it gave.
  std::string sign_in(CommandHostClient& owner,
                      std::function<std::vector<std::string>(const std::string&)> browse) {
    pages_.clear();
    owner.on_opened([this, &browse](const std::string& url) {
      for (auto& page : browse(url)) pages_.push_back(std::move(page));
    });
    const std::string reply =
        owner.call("business_sso_admin_sign_in", json{{"done", kDone}}.dump(), 200s);
    owner.on_opened(nullptr);
    return reply;
  }
  std::string browse(const std::string& line) { return browser_.ask(line, 120s); }

  std::optional<std::filesystem::path> root_;
  std::string peer_;
  std::filesystem::path scratch_;
  std::list<vantrel::testing::ScopedEnv> env_;
  std::unique_ptr<vantrel::testing::SsoIdentityProviders> providers_;
  std::list<ChildProcess> idps_;
  ChildProcess browser_;
  std::vector<std::string> pages_;
};

TEST_F(OrgSsoE2e, TheOwnerSignsInAtTheOrganisationsProviderAndForgedOrLateAnswersAreRefused) {
  CommandHostClient ann = program("ann");
  ASSERT_FALSE(vantrel::testing::onboarded(ann, "ann", kSsoSecret).empty());
  ASSERT_NE(found_acme(ann), vantrel::proto::OrgId{});
  const std::string own = ann.call("business_publish_address", one_text_arg("address", kLogin));
  ASSERT_TRUE(own.starts_with("ok:")) << own;

  const std::uint16_t port = vantrel::testing::sso_free_port();
  ASSERT_NE(port, 0);
  const std::string issuer = start_provider(port);
  ASSERT_FALSE(issuer.empty());
  const std::string configured = configure(ann, issuer, port);
  ASSERT_TRUE(configured.starts_with("ok:")) << configured;
  const std::string origin = "http://127.0.0.1:" + std::to_string(port) + "/sso/oidc?code=";

  // First an answer whose state is not the sign-in's: the listener refuses it and waits on, and
  // the provider's answer to the address the program opened then ends the sign-in. The service
  // vouches for the owner's organisation address, which opens the administrators' gate.
  const std::string signed_in = sign_in(ann, [this](const std::string& url) {
    return std::vector<std::string>{browse(with_param(url, "state", "forged-state")), browse(url)};
  });
  ASSERT_EQ(pages_.size(), 2u) << signed_in;
  EXPECT_TRUE(pages_[0].starts_with("404 " + origin)) << pages_[0];
  EXPECT_TRUE(pages_[1].starts_with("200 " + origin)) << pages_[1];
  ASSERT_TRUE(signed_in.starts_with("ok:")) << signed_in;
  EXPECT_EQ(answer(signed_in)["open"], true) << signed_in;
  EXPECT_EQ(answer(signed_in)["required"], true) << signed_in;
  EXPECT_TRUE(ann.call("business_sso_gate").find(R"("open":true)") != std::string::npos);

  // A second account follows the join link through the same provider: the browser step ends,
  // the service vouches for the sign-in, and, as it has provisioned no such user, the join is
  // refused as not provisioned and the account stays outside the organisation.
  const std::string link = answer(configured)["sso"]["link"].get<std::string>();
  ASSERT_FALSE(link.empty()) << configured;
  CommandHostClient ben = program("ben");
  ASSERT_FALSE(vantrel::testing::onboarded(ben, "ben", kSsoSecret).empty());
  pages_.clear();
  ben.on_opened([this](const std::string& url) { pages_.push_back(browse(url)); });
  const std::string joined =
      ben.call("business_sso_join", json{{"link", link}, {"done", kDone}}.dump(), 200s);
  ben.on_opened(nullptr);
  ASSERT_EQ(pages_.size(), 1u) << joined;
  EXPECT_TRUE(pages_[0].starts_with("200 " + origin)) << pages_[0];
  EXPECT_TRUE(joined.starts_with(R"(error:{"code":"not_provisioned")")) << joined;
  const std::string outside = ben.call("business_screen");
  EXPECT_EQ(answer(outside)["business"]["role"], "none") << outside;
  ben.quit();

  // A provider whose codes live one second, and an answer held back three: the service's
  // redemption is refused at the provider and the sign-in fails.
  const std::string short_lived = start_provider(port, 1);
  ASSERT_FALSE(short_lived.empty());
  ASSERT_TRUE(configure(ann, short_lived, port).starts_with("ok:"));
  const std::string late = sign_in(ann, [this](const std::string& url) {
    return std::vector<std::string>{browse("after=3 " + url)};
  });
  ASSERT_EQ(pages_.size(), 1u);
  EXPECT_TRUE(pages_[0].starts_with("200 " + origin)) << pages_[0];
  EXPECT_TRUE(late.starts_with(R"(error:{"code":"sso_failed")")) << late;

  ann.quit();
}

// The organisation's provider speaks SAML: the program posts the signed answer the provider's
// page holds to its listener, and the service checks its signature against the certificate the
// owner pasted and vouches for its NameID; under another certificate the answer is refused.
TEST_F(OrgSsoE2e, TheOwnerSignsInAtTheOrganisationsSamlProvider) {
  CommandHostClient ann = program("ann-saml");
  ASSERT_FALSE(vantrel::testing::onboarded(ann, "annsaml", kSsoSecret).empty());
  const std::string login = "ann@saml.test";
  ASSERT_NE(found_acme(ann, "saml.test"), vantrel::proto::OrgId{});
  const std::string own = ann.call("business_publish_address", one_text_arg("address", login));
  ASSERT_TRUE(own.starts_with("ok:")) << own;

  const std::string idp = start_saml_provider(login);
  ASSERT_FALSE(idp.empty());
  std::ifstream pem(scratch_ / "idp.pem");
  const std::string certificate((std::istreambuf_iterator<char>(pem)),
                                std::istreambuf_iterator<char>());
  ASSERT_FALSE(certificate.empty());
  const std::uint16_t port = vantrel::testing::sso_free_port();
  ASSERT_NE(port, 0);
  const auto configure_saml = [&](const std::string& pem_text) {
    return configure_idp(ann,
                         {{"saml",
                           {{"idp_entity_id", idp + "/idp"},
                            {"sso_url", idp + "/sso"},
                            {"sp_entity_id", "urn:vantrel:desktop"},
                            {"certificate", pem_text},
                            {"user_attribute", ""}}}},
                         port);
  };
  const auto browse_once = [this](const std::string& url) {
    return std::vector<std::string>{browse(url)};
  };
  const std::string acs = "200 http://127.0.0.1:" + std::to_string(port) + "/sso/saml";

  // Configured with another certificate (the https one): the provider's signature does not
  // verify with it, and the service refuses the answer.
  std::ifstream other_pem(scratch_ / "tls.pem");
  const std::string other((std::istreambuf_iterator<char>(other_pem)),
                          std::istreambuf_iterator<char>());
  const std::string misconfigured = configure_saml(other);
  ASSERT_TRUE(misconfigured.starts_with("ok:")) << misconfigured;
  const std::string refused = sign_in(ann, browse_once);
  ASSERT_EQ(pages_.size(), 1u) << refused;
  EXPECT_EQ(pages_[0], acs);
  EXPECT_TRUE(refused.starts_with(R"(error:{"code":"sso_failed")")) << refused;

  // With the provider's own certificate the same sign-in opens the gate.
  const std::string configured = configure_saml(certificate);
  ASSERT_TRUE(configured.starts_with("ok:")) << configured;
  const std::string signed_in = sign_in(ann, browse_once);
  ASSERT_EQ(pages_.size(), 1u) << signed_in;
  EXPECT_EQ(pages_[0], acs);
  ASSERT_TRUE(signed_in.starts_with("ok:")) << signed_in;
  EXPECT_EQ(answer(signed_in)["open"], true) << signed_in;

  ann.quit();
}

}  // namespace
