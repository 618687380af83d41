// The single-sign-on screen and its configuration against the billing double on 127.0.0.1, as
// the sample organisation's administrators, over a real session store: the defaults while
// nothing is configured, the owner's configuration with its checks and the service's refusal,
// the SAML certificates kept or replaced, and the local gate record each run refreshes.

#include "vantrel/api/sso/sso_screen.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "business/org_admin_fixture.hpp"
#include "session/engine_store_fixture.hpp"
#include "sso/certificates.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/sso/sign_in.hpp"
#include "vantrel/api/sso/sso_sync.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/proto/billing/billing.hpp"
#include "vantrel/testing/billing_double.hpp"
#include "vantrel/testing/child_process.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;
using vantrel::testing::kAuditorUser;
using vantrel::testing::kOwnerUser;

class SsoScreenTest : public testing_engine::EngineStoreTest {
 protected:
  void SetUp() override {
    RecordStoreTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(start_engine(false));
    for (std::size_t i = 0; i < sponsorship_.size(); ++i)
      sponsorship_[i] = static_cast<std::uint8_t>(0x40 + i);
  }
  SsoScreenContext context(std::string_view user = kOwnerUser) {
    auto store = std::make_unique<business::org_fixture::SoftwareStore>();
    auto business = business::org_fixture::admin_business_state(*store, sponsorship_, user);
    return SsoScreenContext{
        engine_,
        std::move(business),
        std::move(store),
        net::billing_client_new(billing_.base_url(), net::ServiceClientOptions{nullptr, {}, {}})
            .value(),
        "http://billing.test/scim/v2",
        testing_engine::kEngineNow};
  }
  std::string auth() const {
    return *net::billing_auth_header(net::BillingAuth::bearer(sponsorship_));
  }
  // The calls of `method` on "/v1/org/sso" so far.
  std::size_t config_calls(const std::string& method) const {
    std::size_t n = 0;
    for (const auto& c : billing_.calls()) n += c.path == "/v1/org/sso" && c.method == method;
    return n;
  }
  proto::SsoGateState local() {
    auto loaded = await(records::load_sso_state(engine_));
    EXPECT_TRUE(loaded && *loaded);
    return loaded && *loaded ? **loaded : proto::SsoGateState{};
  }
  KindResult<ipc::SsoScreenView> configure(ipc::IdpInput idp, std::uint16_t port = 8765,
                                           bool admin_sign_in = false,
                                           std::string_view user = kOwnerUser) {
    return await(sso_configure(context(user), std::move(idp), port, admin_sign_in));
  }

  vantrel::testing::BillingDouble billing_;
  crypto::Key32 sponsorship_;
};

TEST_F(SsoScreenTest, NothingConfiguredShowsTheDefaultsToEveryAdministrator) {
  for (std::string_view user : {kOwnerUser, kAuditorUser}) {
    SCOPED_TRACE(user);
    auto screen = await(sso_screen(context(user)));
    ASSERT_TRUE(screen) << proto::error_code(screen.error());
    ASSERT_TRUE(screen->sso);
    EXPECT_EQ(
        *screen->sso,
        (ipc::SsoConfigView{std::nullopt,
                            53682,
                            false,
                            std::nullopt,
                            {"http://127.0.0.1:53682/sso/oidc", "http://127.0.0.1:53682/sso/saml"},
                            false}));
    EXPECT_EQ(screen->gate, (ipc::SsoGateView{false, true, 0}));
    EXPECT_EQ(screen->scim_url, "http://billing.test/scim/v2");
    EXPECT_EQ(local(), proto::SsoGateState{});
  }
  EXPECT_EQ(config_calls("GET"), 2u);
  for (const auto& c : billing_.calls()) EXPECT_EQ(c.authorization, auth());

  // No organisation: not_admin, and nothing is asked of the service.
  auto outside = context();
  outside.business = proto::BusinessState{};
  auto refused = await(sso_screen(std::move(outside)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrorKind::NotAdmin);
  EXPECT_EQ(config_calls("GET"), 2u);
}

TEST_F(SsoScreenTest, TheOwnerConfiguresAndTheScreenRefreshesTheLink) {
  // Another administrator may not: nothing is sent.
  auto auditor =
      configure(ipc::idp::Oidc{"https://idp.example", "client", "sub"}, 8765, false, kAuditorUser);
  ASSERT_FALSE(auditor);
  EXPECT_EQ(auditor.error(), ErrorKind::NotAdmin);
  EXPECT_EQ(config_calls("PUT"), 0u);

  // The issuer's trailing slashes go, then the white space; port 0 passes and is sent.
  auto made = configure(ipc::idp::Oidc{" https://idp.example///", " client ", " sub "}, 0, true);
  ASSERT_TRUE(made) << proto::error_code(made.error());
  const auto held = billing_.sso_config(auth());
  ASSERT_TRUE(held && held->settings && held->link_id);
  EXPECT_EQ(std::get<proto::OidcConfig>(held->settings->idp.provider),
            (proto::OidcConfig{*proto::BoundedString<512>::copy("https://idp.example"),
                               *proto::BoundedString<256>::copy("client"),
                               *proto::BoundedString<64>::copy("sub")}));
  EXPECT_EQ(held->settings->loopback_port, 0);
  EXPECT_EQ(held->settings->configured_by.view(), kOwnerUser);
  EXPECT_EQ(held->settings->org_id,
            std::get<proto::AdminState>(*context().business.org).org.org_id);
  EXPECT_EQ(made->sso->idp,
            (ipc::IdpInput{ipc::idp::Oidc{"https://idp.example", "client", "sub"}}));
  EXPECT_EQ(made->sso->link, proto::org_sso_link_text(*held->link_id));
  EXPECT_EQ(made->sso->redirect_uris, sso_redirect_uris(0));
  // Required now, and no administrator sign-in yet: the gate is closed.
  EXPECT_EQ(made->gate, (ipc::SsoGateView{true, false, 0}));
  // Configuring keeps the local id; the screen takes the service's.
  EXPECT_TRUE(local().admin_sign_in_required);
  EXPECT_FALSE(local().sso_id);
  ASSERT_TRUE(await(sso_screen(context())));
  EXPECT_EQ(local().sso_id, held->link_id);

  // A '/' followed by white space stays; a text over its bound is refused before anything goes.
  ASSERT_TRUE(configure(ipc::idp::Oidc{"https://idp.example/ /", "client", "sub"}));
  EXPECT_EQ(std::get<proto::OidcConfig>(billing_.sso_config(auth())->settings->idp.provider)
                .issuer.view(),
            "https://idp.example/");
  const std::size_t puts = config_calls("PUT");
  for (const ipc::IdpInput& bad :
       {ipc::IdpInput{ipc::idp::Oidc{std::string(513, 'i'), "client", "sub"}},
        ipc::IdpInput{ipc::idp::Oidc{"https://idp.example", std::string(257, 'c'), "sub"}},
        ipc::IdpInput{ipc::idp::Oidc{"https://idp.example", "client", std::string(65, 's')}}}) {
    auto r = configure(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrorKind::InvalidSettings);
  }
  EXPECT_EQ(config_calls("PUT"), puts);

  // The service refusing the configuration with its code 1, and a reply that does not read.
  billing_.script("/v1/org/sso", {vantrel::testing::BillingDouble::refusal(400, 1),
                                  vantrel::testing::TestReply::with_body(200, {0, 0, 9})});
  for (ErrorKind expected : {ErrorKind::InvalidSettings, ErrorKind::VerificationFailed}) {
    auto r = configure(ipc::idp::Oidc{"https://idp.example", "client", "sub"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), expected);
  }
}

TEST_F(SsoScreenTest, SamlCertificatesAreReadOrKeptFromTheService) {
  if (!vantrel::testing::program_installed("openssl")) {
    if (std::getenv("CI")) FAIL() << "openssl is missing";
    GTEST_SKIP() << "openssl is not installed";
  }
  const std::string pem = make_certificate({"-newkey", "rsa:2048"});
  ASSERT_FALSE(pem.empty());
  const auto der = *idp_certificate_decode(pem);
  const auto saml = [](std::string certificate, std::string attribute = "") {
    return ipc::IdpInput{ipc::idp::Saml{" urn:idp ", " https://idp.example/sso ", " urn:sp ",
                                        std::move(certificate), std::move(attribute)}};
  };

  // No configuration at the service, or an OpenID Connect one: an empty certificate is refused
  // after one GET, and nothing is sent.
  for (bool oidc_first : {false, true}) {
    SCOPED_TRACE(oidc_first);
    if (oidc_first) {
      ASSERT_TRUE(configure(ipc::idp::Oidc{"https://idp.example", "c", "sub"}));
    }
    const std::size_t gets = config_calls("GET");
    const std::size_t puts = config_calls("PUT");
    auto r = configure(saml("  \n"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrorKind::InvalidSettings);
    EXPECT_EQ(config_calls("GET"), gets + 1);
    EXPECT_EQ(config_calls("PUT"), puts);
  }

  // PEM with CRLF line ends and indentation reads as its body; shown as "", kept when saved
  // again with an empty certificate (one GET first).
  std::string indented;
  for (std::size_t at = 0; at < pem.size();) {
    const auto nl = pem.find('\n', at);
    indented += "   " + pem.substr(at, nl - at) + "\r\n";
    at = nl + 1;
  }
  auto made = configure(saml(indented, " uid "));
  ASSERT_TRUE(made) << proto::error_code(made.error());
  // Shown trimmed, the certificate never.
  EXPECT_EQ(
      made->sso->idp,
      (ipc::IdpInput{ipc::idp::Saml{"urn:idp", "https://idp.example/sso", "urn:sp", "", "uid"}}));
  const auto stored = [&] {
    return std::get<proto::SamlConfig>(billing_.sso_config(auth())->settings->idp.provider);
  };
  const proto::SamlConfig first = stored();
  ASSERT_EQ(first.certificates.size(), 1u);
  const auto sent = first.certificates[0].view();
  EXPECT_EQ(proto::Bytes(sent.begin(), sent.end()), der);
  EXPECT_EQ(first.user_attribute->view(), "uid");
  const std::size_t gets = config_calls("GET");
  ASSERT_TRUE(configure(saml("")));
  EXPECT_EQ(config_calls("GET"), gets + 1);
  EXPECT_EQ(stored().certificates, first.certificates);
  EXPECT_FALSE(stored().user_attribute) << "an empty attribute is none";

  // Texts that are no certificate of a supported key: refused, nothing sent.
  const std::size_t puts = config_calls("PUT");
  for (const std::string& bad :
       {std::string("garbage"), std::string(16'385, 'A'),
        make_certificate({"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:secp384r1"})}) {
    auto r = configure(saml(bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrorKind::InvalidSettings);
  }
  EXPECT_EQ(config_calls("PUT"), puts);
}

TEST_F(SsoScreenTest, EachScimTokenIsFreshAndOnlyTheOwnerGetsOne) {
  const auto token = [&](std::string_view user) { return await(sso_scim_token(context(user))); };
  auto first = token(kOwnerUser);
  auto second = token(kOwnerUser);
  ASSERT_TRUE(first && second);
  const std::string a(first->begin(), first->end());
  const std::string b(second->begin(), second->end());
  EXPECT_TRUE(a.starts_with("\"scim-") && a.ends_with("\"")) << a;
  EXPECT_NE(a, b);
  // The screen shows that one exists.
  auto screen = await(sso_screen(context()));
  ASSERT_TRUE(screen);
  EXPECT_TRUE(screen->sso->scim_token_set);

  const auto made = [&] {
    std::size_t n = 0;
    for (const auto& c : billing_.calls()) n += c.path == "/v1/org/scim/token";
    return n;
  };
  auto auditor = token(kAuditorUser);
  ASSERT_FALSE(auditor);
  EXPECT_EQ(auditor.error(), ErrorKind::NotAdmin);
  EXPECT_EQ(made(), 2u);
  billing_.script("/v1/org/scim/token", {vantrel::testing::TestReply::with_body(200, {0, 0, 9})});
  auto unread = token(kOwnerUser);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error(), ErrorKind::VerificationFailed);
}

}  // namespace
}  // namespace vantrel::api
