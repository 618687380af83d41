// The single-sign-on screen and its configuration against the billing double on 127.0.0.1, as
// the sample organisation's administrators, over a real session store: the defaults while
// nothing is configured, the owner's configuration with its checks and the service's refusal,
// the SAML certificates kept or replaced, and the local gate record each run refreshes.

#include "vantrel/api/sso/sso_screen.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "business/org_admin_fixture.hpp"
#include "session/engine_store_fixture.hpp"
#include "sso/certificates.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/sso/sign_in.hpp"
#include "vantrel/api/sso/sso_errors.hpp"
#include "vantrel/api/sso/sso_join.hpp"
#include "vantrel/api/sso/sso_sync.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/proto/billing/billing.hpp"
#include "vantrel/runtime/log.hpp"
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
    // The service takes the organisation's calls with its own key only.
    billing_.set_org_key(sponsorship_.view());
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
                            false,
                            std::nullopt}));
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

  // A '/' followed by white space stays; a text over its bound, an empty one, or an address the
  // browser could never be sent to is refused before anything goes.
  ASSERT_TRUE(configure(ipc::idp::Oidc{"https://idp.example/ /", "client", "sub"}));
  EXPECT_EQ(std::get<proto::OidcConfig>(billing_.sso_config(auth())->settings->idp.provider)
                .issuer.view(),
            "https://idp.example/");
  const std::size_t puts = config_calls("PUT");
  for (const ipc::IdpInput& bad :
       {ipc::IdpInput{ipc::idp::Oidc{std::string(513, 'i'), "client", "sub"}},
        ipc::IdpInput{ipc::idp::Oidc{"https://idp.example", std::string(257, 'c'), "sub"}},
        ipc::IdpInput{ipc::idp::Oidc{"https://idp.example", "client", std::string(65, 's')}},
        ipc::IdpInput{ipc::idp::Oidc{"", "client", "sub"}},
        ipc::IdpInput{ipc::idp::Oidc{"  /", "client", "sub"}},
        ipc::IdpInput{ipc::idp::Oidc{"idp.example", "client", "sub"}},
        ipc::IdpInput{ipc::idp::Oidc{"ftp://idp.example", "client", "sub"}},
        ipc::IdpInput{ipc::idp::Oidc{"http://idp.example", "client", "sub"}},
        ipc::IdpInput{ipc::idp::Oidc{"https://idp.example", " ", "sub"}}}) {
    auto r = configure(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrorKind::InvalidSettings);
  }
  EXPECT_EQ(config_calls("PUT"), puts);
  // A provider run on this machine is reached over plain http.
  ASSERT_TRUE(configure(ipc::idp::Oidc{"http://127.0.0.1:9400", "client", "sub"}));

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
  // A good certificate with an empty entity id or a sign-on address no browser can be sent to.
  for (const auto& [entity, url, sp] :
       {std::tuple{"urn:idp", "", "urn:sp"}, std::tuple{"urn:idp", "/sso", "urn:sp"},
        std::tuple{"urn:idp", "http://idp.example/sso", "urn:sp"},
        std::tuple{" ", "https://idp.example/sso", "urn:sp"},
        std::tuple{"urn:idp", "https://idp.example/sso", ""}}) {
    auto r = configure(ipc::IdpInput{ipc::idp::Saml{entity, url, sp, pem, ""}});
    ASSERT_FALSE(r) << entity << " " << url << " " << sp;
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

// The service knows the organisation by its key: with another key every single-sign-on call is
// refused and changes nothing there; with its own they are taken.
TEST_F(SsoScreenTest, TheServiceTakesTheOrganisationsOwnKeyOnly) {
  crypto::Key32 other;
  for (std::size_t i = 0; i < other.size(); ++i) other[i] = static_cast<std::uint8_t>(0x90 + i);
  const auto calls = [&] {
    std::vector<std::string> failures;
    const auto kind = [&](const auto& r) {
      failures.push_back(r ? "ok" : std::string(proto::error_code(r.error())));
    };
    kind(await(sso_screen(context())));
    kind(configure(ipc::idp::Oidc{"https://idp.example", "client", "sub"}));
    kind(await(sso_sync(context())));
    kind(await(sso_scim_token(context())));
    return failures;
  };
  billing_.set_org_key(other.view());
  const std::string refused = "server_rejected";
  EXPECT_EQ(calls(), (std::vector<std::string>(4, refused)));
  EXPECT_FALSE(billing_.sso_config(auth()));
  billing_.set_org_key(sponsorship_.view());
  EXPECT_EQ(calls(), (std::vector<std::string>(4, "ok")));
  const auto held = billing_.sso_config(auth());
  ASSERT_TRUE(held && held->settings && held->scim_token_set);
}

// A SCIM token is answered to the caller only: nothing logged on the way, at any level and for
// any target, carries it, whether the call succeeds, is refused or its reply cannot be read.
TEST_F(SsoScreenTest, NoScimTokenReachesTheLog) {
  auto capture = std::make_shared<rt::log::CaptureLayer>();
  rt::log::replace(rt::log::Filter::level(rt::log::Level::Trace), {capture});
  std::vector<std::string> tokens;
  for (int i = 0; i < 2; ++i) {
    auto made = await(sso_scim_token(context(kOwnerUser)));
    ASSERT_TRUE(made);
    // The answer is the token as a JSON string; the log would hold its text.
    tokens.emplace_back(made->begin() + 1, made->end() - 1);
  }
  ASSERT_TRUE(await(sso_screen(context())));
  EXPECT_FALSE(await(sso_scim_token(context(kAuditorUser))));
  billing_.script("/v1/org/scim/token", {vantrel::testing::TestReply::with_body(200, {0, 0, 9})});
  EXPECT_FALSE(await(sso_scim_token(context(kOwnerUser))));
  // The capture takes every level of any target: an event of the test's own reaches it.
  VANTREL_EVENT(rt::log::Level::Trace, "vantrel::tests::sso", "scim_token_calls_done");
  const auto records = capture->records();
  rt::log::uninstall();
  ASSERT_EQ(capture->named("scim_token_calls_done").size(), 1u);
  for (const auto& token : tokens) {
    ASSERT_TRUE(token.starts_with("scim-") && token.size() > 37) << token;
    for (const auto& r : records) {
      std::string line = r.target + " " + r.event;
      for (const auto& [key, value] : r.fields) line += " " + key + "=" + value;
      // Nor its random part alone, as a field might hold it.
      EXPECT_EQ(line.find(token.substr(token.size() - 32)), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace vantrel::api

namespace vantrel::api {
namespace {

proto::SsoUser sso_user(std::uint8_t n, std::string_view name, bool active = true,
                        bool invited = true) {
  proto::SsoUser u;
  u.id.fill(n);
  u.user_name = *proto::BoundedString<256>::copy(name);
  u.active = active;
  if (invited) {
    u.claimed = proto::Id16{};
    u.claimed->fill(static_cast<std::uint8_t>(0x80 + n));
    u.invited = proto::SsoInvitation{};
    u.invited->value.fill(n);
    u.invited->at = 1'800'000'000;
  }
  return u;
}

proto::OrgRecord empty_org() {
  proto::OrgRecord r = vantrel::testing::sample_org_record();
  r.members = {};
  return r;
}

std::vector<std::string> addresses(const proto::OrgRecord& r, bool removed) {
  std::vector<std::string> out;
  for (const auto& m : r.members)
    if ((m.removed_at != 0) == removed) out.emplace_back(m.address.view());
  return out;
}

TEST(SsoUserSync, TheUsersAgainstTheMembers) {
  constexpr std::uint64_t kNow = 1'700'000'500;
  proto::OrgRecord record = empty_org();
  const proto::SsoUsers users = *proto::SsoUsers::from({
      sso_user(1, "Ann@Example.COM"),              // provisioned as its formatted form
      sso_user(2, "bob@elsewhere.test"),           // a domain the organisation does not own
      sso_user(3, "cy@example.org", true, false),  // no invitation: listed only
      sso_user(4, "dee@example.com"),
  });
  auto first = sso_reconcile(record, users, kNow);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->added, 2u);
  EXPECT_EQ(first->removed, 0u);
  ASSERT_EQ(first->users.size(), 4u);
  EXPECT_FALSE(first->users[0].outside_domains);
  EXPECT_TRUE(first->users[1].outside_domains);
  EXPECT_FALSE(first->users[2].invited);
  EXPECT_EQ(addresses(record, false),
            (std::vector<std::string>{"ann@example.com", "dee@example.com"}));
  EXPECT_EQ(record.members[0].invited_at, kNow);

  // The same users again change nothing; an invitation the service renewed is taken over while
  // the member has not joined.
  auto again = sso_reconcile(record, users, kNow + 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->added + again->removed, 0u);
  std::vector<proto::SsoUser> changed(users.begin(), users.end());
  changed[3].invited->value.fill(0x44);
  const proto::SsoUsers renewed = *proto::SsoUsers::from(std::move(changed));
  auto refreshed = sso_reconcile(record, renewed, kNow + 2);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->added, 1u);
  EXPECT_EQ(record.members[1].invite_key, renewed[3].invited->value);

  // Deactivated at the provider: the member provisioned for "Ann@Example.COM" goes although its
  // stored address has other capitals; a member differing only in case that this user was never
  // provisioned as stays; a joined administrator stays.
  proto::OrgMember lookalike;
  lookalike.address = *proto::MailAddressText::copy("DEE@example.com");
  lookalike.invite_id.fill(0x33);
  proto::OrgMember admin;
  admin.address = *proto::MailAddressText::copy("ann@example.com");
  admin.user_id = vantrel::testing::user_text(vantrel::testing::kOwnerUser);
  admin.invite_id.fill(0x34);
  ASSERT_TRUE(record.members.push(lookalike));
  ASSERT_TRUE(record.members.push(admin));
  const proto::SsoUsers gone = *proto::SsoUsers::from(
      {sso_user(1, "Ann@Example.COM", false), sso_user(5, "dee@EXAMPLE.com", false, false)});
  auto removed = sso_reconcile(record, gone, kNow + 3);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->removed, 1u);
  EXPECT_EQ(addresses(record, true), std::vector<std::string>{"ann@example.com"});
  EXPECT_EQ(record.members[0].removed_at, kNow + 3);
  EXPECT_EQ(addresses(record, false),
            (std::vector<std::string>{"dee@example.com", "DEE@example.com", "ann@example.com"}));
}

TEST(SsoUserSync, AFullMemberListMakesRoomOnlyFromRemovedMembers) {
  for (bool some_removed : {true, false}) {
    SCOPED_TRACE(some_removed);
    proto::OrgRecord record = empty_org();
    for (std::size_t i = 0; i < proto::kOrgMembersMax; ++i) {
      proto::OrgMember m;
      m.address = *proto::MailAddressText::copy("m" + std::to_string(i) + "@example.com");
      m.invite_id[0] = static_cast<std::uint8_t>(i);
      m.invite_id[1] = static_cast<std::uint8_t>(i >> 8);
      m.removed_at = some_removed && i % 2 == 0 ? 5 : 0;
      ASSERT_TRUE(record.members.push(std::move(m)));
    }
    const auto r =
        sso_reconcile(record, *proto::SsoUsers::from({sso_user(9, "new@example.com")}), 10);
    if (some_removed) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->added, 1u);
      EXPECT_EQ(record.members.size(), proto::kOrgMembersMax / 2 + 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), ErrorKind::SeatsFull);
    }
  }
}

TEST_F(SsoScreenTest, TheSyncSavesOnceAndOnlyForMemberAdministrators) {
  billing_.set_sso_users(*proto::SsoUsers::from({sso_user(1, "ann.sso@example.com")}));
  auto auditor = await(sso_sync(context(kAuditorUser)));
  ASSERT_FALSE(auditor);
  EXPECT_EQ(auditor.error(), ErrorKind::NotAdmin);

  auto synced = await(sso_sync(context()));
  ASSERT_TRUE(synced) << proto::error_code(synced.error());
  EXPECT_EQ(synced->added, 1u);
  auto stored = await(records::load_business_state(engine_));
  ASSERT_TRUE(stored && *stored);
  const auto sample = vantrel::testing::sample_org_record();
  const auto& org = std::get<proto::AdminState>(*(*stored)->org).org;
  EXPECT_EQ(org.version, sample.version + 1);
  ASSERT_EQ(org.members.size(), sample.members.size() + 1);
  EXPECT_EQ(org.members[sample.members.size()].address.view(), "ann.sso@example.com");

  // Run again over the saved state: nothing to add, nothing saved.
  auto next = context();
  proto::BusinessState saved = **stored;
  // This context's device key holds the key set: the saved state sealed to it.
  const auto& fresh = std::get<proto::AdminState>(*next.business.org);
  auto& admin = std::get<proto::AdminState>(*saved.org);
  admin.chip_key_name = fresh.chip_key_name;
  admin.org_secret_seal = fresh.org_secret_seal;
  next.business = std::move(saved);
  auto again = await(sso_sync(std::move(next)));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->added + again->removed, 0u);
  auto after = await(records::load_business_state(engine_));
  ASSERT_TRUE(after && *after);
  EXPECT_EQ(std::get<proto::AdminState>(*(*after)->org).org.version, sample.version + 1);
}

}  // namespace
}  // namespace vantrel::api

namespace vantrel::api {
namespace {

TEST(SsoAdminSignIn, OnlyTheOwnUserNameIsTrimmedAndLowerCased) {
  const auto answer = [](std::string_view user) {
    return proto::AdminSignInToken{*proto::BoundedString<256>::copy(user), 1'700'003'600};
  };
  struct Case {
    const char* what;
    std::optional<std::string_view> own;
    std::string_view reply;
    std::optional<ErrorKind> refused;
  };
  const Case cases[] = {
      {"no user name for the account", std::nullopt, "ann@example.com", ErrorKind::SsoRequired},
      {"the name held with capitals and spaces", " Ann@Example.com ", "ann@example.com", {}},
      {"a reply with a capital", "ann@example.com", "Ann@example.com", ErrorKind::SsoFailed},
      {"another user", "ann@example.com", "bob@example.com", ErrorKind::SsoFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    proto::SsoGateState state;
    state.sso_id = proto::Id16{7};
    state.admin_sign_in_required = true;
    std::optional<std::string> own;
    if (c.own) {
      // As the screen reads it from the record.
      proto::BusinessState business;
      proto::AdminState admin;
      admin.user_id = vantrel::testing::user_text(kOwnerUser);
      admin.org = vantrel::testing::sample_org_record();
      business.org = admin;
      auto& first = std::get<proto::AdminState>(*business.org).org;
      std::vector<proto::OrgAdmin> admins(first.admins.begin(), first.admins.end());
      admins[0].address = *proto::MailAddressText::copy(*c.own);
      first.admins = *decltype(first.admins)::from(std::move(admins));
      own = sso_own_user(business);
    }
    auto r = record_admin_sign_in(state, answer(c.reply),
                                  own ? std::optional<std::string_view>(*own) : std::nullopt);
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.refused);
      EXPECT_FALSE(state.admin_sign_in);
    } else {
      ASSERT_TRUE(r);
      ASSERT_TRUE(state.admin_sign_in);
      EXPECT_EQ(state.admin_sign_in->expires_at, 1'700'003'600u);
      EXPECT_EQ(state.sso_id, proto::Id16{7});
      // Open until the expiry second, closed at it.
      EXPECT_TRUE(sso_status_view_at(state, *own, 1'700'003'599).open);
      EXPECT_FALSE(sso_status_view_at(state, *own, 1'700'003'600).open);
    }
  }
}

TEST_F(SsoScreenTest, AnAdministratorSignInWithoutAStoredIdAsksNothing) {
  bool opened = false;
  auto r = await(sso_admin_sign_in(
      context(), [&](std::string_view) { return opened = true; }, "Done", std::chrono::seconds(5)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrorKind::SsoRequired);
  EXPECT_FALSE(opened);
  EXPECT_TRUE(billing_.calls().empty());
}

}  // namespace
}  // namespace vantrel::api
