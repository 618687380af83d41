// Single sign-on end to end: a real OpenID Connect provider (npm oidc-provider, PKCE S256
// required) and the SAML identity provider double (python3-xmlsec), a browser that follows the
// URL the program opens and fills the provider's forms, the loopback listener, and the billing
// double, which redeems the code at the provider's token endpoint and checks the ID token's
// signature (the provider's published key), issuer, audience, expiry and nonce, or checks the SAML
// signature with xmlsec1. Both the join and the administrator paths, and a replayed answer refused.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "vantrel/api/sso/sign_in.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/billing_double.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/sso_peers.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::api {
namespace {

namespace fs = std::filesystem;
using proto::ErrorKind;
using namespace std::chrono_literals;

// One value in three places: the provider is started with it, the redeeming peer gets it, and the
// configuration names it, so the provider sees the same client throughout.
constexpr std::string_view kClientId = "vantrel-desktop";
// The browser peer and the SAML provider are both started with this login, and the administrator
// tokens are expected as "admin-" plus it. The tampering step relies on its first three letters.
constexpr std::string_view kLogin = "ann@acme.example";
constexpr std::string_view kInvitation = "vantrel-org-invite:AAAA";

// Binding to port 0 lets the system pick the number. It has to be known before any sign-in,
// because the provider's redirect URL or the stored configuration is built from it. 0 means the
// bind failed, which callers must check.
std::uint16_t free_loopback_port(rt::asio::io_context& io) {
  auto probe = SsoListener::bind(io, 0);
  return probe ? probe->port() : 0;
}

// "ready 4321" gives "4321". Without a space, find returns npos and npos + 1 wraps to 0, so the
// whole line comes back; callers therefore test the prefix first.
std::string after_space(const std::string& line) { return line.substr(line.find(' ') + 1); }

// Holds what both protocols share: the runtime, the billing double with its client, and three
// child processes. Each test starts the provider and the exchange peer its own way, then runs
// every sign-in through the same helper.
class SsoE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::sso_checkout_dir();
    if (auto missing = testing::missing_sso_peer(root_)) {
      // A missing peer is a failure in CI but a skip elsewhere. Both macros return from SetUp, so
      // the lines below run only when nothing was reported missing.
      if (testing::in_ci()) FAIL() << *missing;
      GTEST_SKIP() << *missing;
    }
    peer_ = (*root_ / "testing/sso/sso_peer.py").string();
    client_.emplace(
        *net::billing_client_new(billing_.base_url(), net::ServiceClientOptions{nullptr, {}, {}}));
  }

  void TearDown() override {
    // Also runs after an ASSERT has left a test early, so no test has to stop its children on each
    // exit. A child may be stopped twice, as the SAML test stops its provider itself.
    for (auto* p : {&browser_, &provider_, &exchange_}) p->stop();
  }

  // Prepares the sign-in, lets the browser follow its URL, and answers what the listener caught.
  std::expected<SsoOutcome, ErrorKind> sign_in_through_browser(proto::Id16 id,
                                                               std::string* browser_line) {
    auto prepared = rt::block_on(runtime_.handle(), sso_sign_in(*client_, id, 1'767'312'000));
    if (!prepared) return std::unexpected(prepared.error());
    // The nonce has to be saved here: prepared is moved away below, and the exchange callback
    // compares against it once the code is redeemed.
    if (auto* oidc = std::get_if<PendingOidc>(&prepared->pending)) {
      std::lock_guard lock(mutex_);
      expected_nonce_ = std::string(oidc->nonce.view());
    } else {
      std::lock_guard lock(mutex_);
      expected_request_id_ = std::get<PendingSaml>(prepared->pending).request_id;
    }
    // Copied out first, since the next statement moves prepared into the task.
    const std::string url = prepared->browser_url;
    // The wait runs as its own task because ask blocks this thread until the browser reports back,
    // and the listener must answer the browser meanwhile. Its 120 s outlast the browser's 90 s, so
    // a slow browser gives up first.
    auto waiting = runtime_.spawn(
        "sso-await",
        sso_await_answer(std::move(*prepared), 120s, "Signed in. You can close this tab."));
    *browser_line = browser_.ask(url, 90s);
    auto result = waiting.join_blocking();
    // Two results are nested: the outer one says whether the task itself finished, the inner one
    // is the sign-in's own outcome or error.
    if (!result) return std::unexpected(ErrorKind::Internal);
    return std::move(*result);
  }

  bool start_browser() {
    return browser_.start({testing::sso_python(), peer_, "browser", std::string(kLogin)}) &&
           browser_.end_with_this_process();
  }

  std::optional<fs::path> root_;
  std::string peer_;
  rt::Runtime runtime_{rt::workers(2)};
  testing::BillingDouble billing_;
  std::optional<net::BillingClient> client_;
  testing::ChildProcess provider_;
  testing::ChildProcess exchange_;
  testing::ChildProcess browser_;
  // Guards the expected values, which the test thread writes and the exchange callback reads, and
  // keeps each question to the exchange peer paired with its reply.
  std::mutex mutex_;
  // Overwritten by each sign-in, so an answer has to be exchanged before the next sign-in starts.
  std::string expected_nonce_;
  std::string expected_request_id_;
};

TEST_F(SsoE2e, OpenIdConnectThroughTheProvider) {
  const std::uint16_t port = free_loopback_port(runtime_.handle().io_context());
  ASSERT_NE(port, 0);
  ASSERT_TRUE(provider_.start({"node", (*root_ / "tests/sso-idp/oidc_provider.mjs").string(),
                               std::string(kClientId), oidc_redirect_url(port)}));
  ASSERT_TRUE(provider_.end_with_this_process());
  // Blocks until the provider prints its port; the issuer cannot be built earlier.
  const auto ready = provider_.read_line(60s);
  ASSERT_TRUE(ready && ready->starts_with("ready ")) << ready.value_or("(nothing)");
  const std::string issuer = "http://127.0.0.1:" + after_space(*ready);

  ASSERT_TRUE(exchange_.start(
      {testing::sso_python(), peer_, "redeem", issuer + "/token", std::string(kClientId)}));
  ASSERT_TRUE(exchange_.end_with_this_process());
  billing_.set_sso_exchange(
      [this](const std::string&, const proto::SsoProof& proof) -> std::optional<std::string> {
        const auto* oidc = std::get_if<proto::SsoProof::Oidc>(&proof.answer);
        if (!oidc) return std::nullopt;
        std::lock_guard lock(mutex_);
        const std::string line = exchange_.ask(
            oidc->first + " " + oidc->second + " " + oidc->third + " " + expected_nonce_, 60s);
        if (!line.starts_with("ok ")) return std::nullopt;
        return after_space(line);
      });

  const proto::Id16 id{0xA1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  net::SsoSignInConfig config;
  config.idp.provider = proto::OidcConfig{*proto::BoundedString<512>::from(issuer),
                                          *proto::BoundedString<256>::from(std::string(kClientId)),
                                          *proto::BoundedString<64>::from("email")};
  config.hint = *proto::BoundedString<2048>::from(issuer + "/auth");
  config.loopback_port = port;
  // The double finds the configuration by the id in hex, so it must be registered under the same
  // id that the sign-ins use.
  billing_.set_sso_sign_in(proto::id16_to_hex(id), config);
  billing_.set_sso_enroll_answer(std::string(kInvitation));
  ASSERT_TRUE(start_browser());

  // Joining: the browser ends at the listener's success page; the code is redeemed.
  std::string browser_line;
  auto outcome = sign_in_through_browser(id, &browser_line);
  // Only the prefix is compared, as the code differs on each run. EXPECT lets the test go on to
  // print the outcome's error too.
  EXPECT_TRUE(
      browser_line.starts_with("200 http://127.0.0.1:" + std::to_string(port) + "/sso/oidc?code="))
      << browser_line;
  ASSERT_TRUE(outcome.has_value()) << proto::error_code(outcome.error());
  auto joined = rt::block_on(runtime_.handle(), sso_enroll_exchange(*client_, id, *outcome));
  ASSERT_TRUE(joined.has_value()) << proto::error_code(joined.error());
  EXPECT_EQ(joined->invitation.view(), kInvitation);

  // The same answer again: the provider refuses a code it already exchanged.
  auto replayed = rt::block_on(runtime_.handle(), sso_enroll_exchange(*client_, id, *outcome));
  // No sign-in ran in between, so the expected nonce still matches and the refusal comes from the
  // used code.
  ASSERT_FALSE(replayed.has_value());
  EXPECT_EQ(replayed.error(), ErrorKind::SsoFailed);

  // An administrator's sign-in: a new sign-in, a new code (the provider's session carries on).
  auto admin_outcome = sign_in_through_browser(id, &browser_line);
  ASSERT_TRUE(admin_outcome.has_value()) << browser_line;
  auto admin = rt::block_on(runtime_.handle(), sso_admin_exchange(*client_, id, *admin_outcome));
  ASSERT_TRUE(admin.has_value()) << proto::error_code(admin.error());
  EXPECT_EQ(admin->token.view(), "admin-" + std::string(kLogin));

  // A code sent with another verifier than the one its challenge was made from: the provider
  // checks PKCE and refuses it.
  auto third = sign_in_through_browser(id, &browser_line);
  ASSERT_TRUE(third.has_value()) << browser_line;
  // 43 characters is the shortest verifier PKCE allows, so the refusal is for the mismatch and not
  // for a malformed value.
  std::get<sso_outcome::Oidc>(*third).verifier = SsoText(std::string(43, 'x'));
  auto wrong_verifier = rt::block_on(runtime_.handle(), sso_enroll_exchange(*client_, id, *third));
  ASSERT_FALSE(wrong_verifier.has_value());
  EXPECT_EQ(wrong_verifier.error(), ErrorKind::SsoFailed);
}

TEST_F(SsoE2e, SamlThroughTheIdentityProviderDouble) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char scratch_template[] = "/tmp/vantrel-saml-XXXXXX";
  ASSERT_NE(::mkdtemp(scratch_template), nullptr);
  const fs::path scratch = scratch_template;
  const std::uint16_t port = free_loopback_port(runtime_.handle().io_context());
  ASSERT_NE(port, 0);
  ASSERT_TRUE(provider_.start(
      {testing::sso_python(), peer_, "saml-idp", std::string(kLogin), scratch.string()}));
  ASSERT_TRUE(provider_.end_with_this_process(scratch));
  const auto ready = provider_.read_line(60s);
  ASSERT_TRUE(ready && ready->starts_with("ready ")) << ready.value_or("(nothing)");
  const std::string idp = "http://127.0.0.1:" + after_space(*ready);

  // Started only after the ready line, since the certificate it is given lies in the directory
  // handed to the provider.
  ASSERT_TRUE(exchange_.start(
      {testing::sso_python(), peer_, "saml-verify", (scratch / "idp.pem").string()}));
  ASSERT_TRUE(exchange_.end_with_this_process());
  billing_.set_sso_exchange(
      [this](const std::string&, const proto::SsoProof& proof) -> std::optional<std::string> {
        const auto* saml = std::get_if<proto::SsoProof::Saml>(&proof.answer);
        if (!saml) return std::nullopt;
        std::lock_guard lock(mutex_);
        const std::string line = exchange_.ask(saml->first + " " + saml->second, 60s);
        if (!line.starts_with("ok ")) return std::nullopt;
        return after_space(line);
      });

  const proto::Id16 id{0xB2, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  net::SsoSignInConfig config;
  proto::SamlConfig saml;
  saml.idp_entity_id = *proto::BoundedString<512>::from(idp + "/idp");
  saml.sso_url = *proto::BoundedString<1024>::from(idp + "/sso");
  saml.sp_entity_id = *proto::BoundedString<512>::from("urn:vantrel:desktop");
  config.idp.provider = saml;
  config.loopback_port = port;
  billing_.set_sso_sign_in(proto::id16_to_hex(id), config);
  billing_.set_sso_enroll_answer(std::string(kInvitation));
  ASSERT_TRUE(start_browser());

  std::string browser_line;
  auto outcome = sign_in_through_browser(id, &browser_line);
  // Compared whole, unlike the OpenID Connect address, because no answer appears in this one.
  EXPECT_EQ(browser_line, "200 " + saml_acs_url(port));
  ASSERT_TRUE(outcome.has_value()) << proto::error_code(outcome.error());
  auto joined = rt::block_on(runtime_.handle(), sso_enroll_exchange(*client_, id, *outcome));
  ASSERT_TRUE(joined.has_value()) << proto::error_code(joined.error());
  EXPECT_EQ(joined->invitation.view(), kInvitation);
  // The same signed answer a second time is refused.
  auto replayed = rt::block_on(runtime_.handle(), sso_enroll_exchange(*client_, id, *outcome));
  ASSERT_FALSE(replayed.has_value());
  EXPECT_EQ(replayed.error(), ErrorKind::SsoFailed);

  auto admin_outcome = sign_in_through_browser(id, &browser_line);
  ASSERT_TRUE(admin_outcome.has_value()) << browser_line;
  // An answer whose bytes were changed after signing fails xmlsec1's check.
  auto tampered = *admin_outcome;
  // A reference into the copy: assigning to it later changes tampered, while admin_outcome keeps
  // the signed bytes.
  auto& response = std::get<sso_outcome::Saml>(tampered).response;
  auto xml = *proto::base64_decode(response.view());
  const std::string text(xml.begin(), xml.end());
  const auto at = text.find(kLogin);
  ASSERT_NE(at, std::string::npos);
  std::string changed = text;
  changed.replace(at, 3, "bob");
  response = SsoText(proto::base64_encode(proto::as_bytes(changed)));
  auto refused = rt::block_on(runtime_.handle(), sso_admin_exchange(*client_, id, tampered));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ErrorKind::SsoFailed);
  // The untouched answer is still accepted, which shows that the refused copy did not use it up.
  auto admin = rt::block_on(runtime_.handle(), sso_admin_exchange(*client_, id, *admin_outcome));
  ASSERT_TRUE(admin.has_value()) << proto::error_code(admin.error());
  EXPECT_EQ(admin->token.view(), "admin-" + std::string(kLogin));
  provider_.write_line("stop");
  // The provider is ended before its directory is removed.
  provider_.stop();
  std::error_code ignored;
  // The error_code overload does not throw, so a failed clean-up leaves the test's result alone.
  fs::remove_all(scratch, ignored);
}

}  // namespace
}  // namespace vantrel::api
