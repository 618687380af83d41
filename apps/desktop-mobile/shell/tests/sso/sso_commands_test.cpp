// The single-sign-on screen commands through the dispatcher: their arguments read strictly, no
// session answered not_initialized, and an account on a device without a key store for
// organisation keys refused at that step, with nothing sent to the billing service (the screens'
// work itself is core-api's, tested there against the same double).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../billing/billing_fixture.hpp"
#include "../business/org_chip.hpp"
#include "vantrel/api/business/org_exchange.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/api/sso/sign_in.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/proto/org/invitation.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/business/business_commands.hpp"
#include "vantrel/shell/host/desktop_services.hpp"
#include "vantrel/shell/mail/mail_source.hpp"
#include "vantrel/shell/shell/endpoints.hpp"
#include "vantrel/shell/sso/sso_commands.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/scoped_env.hpp"
#include "vantrel/testing/sso_peers.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::shell::testing {
namespace {

class SsoCommandsTest : public BillingCommandsTest {
 protected:
  void SetUp() override {
    BillingCommandsTest::SetUp();
    add_sso_commands(world_.registry());
    world_.states().add(std::make_shared<BusinessLock>());
    if (world_.states().find<Mail>() == nullptr) world_.states().add(std::make_shared<Mail>());
  }
};

constexpr std::string_view kOidc =
    R"({"oidc":{"issuer":"https://idp.example","client_id":"c","user_claim":"sub"}})";

TEST_F(SsoCommandsTest, WithoutASessionOrAKeyStoreNothingIsAsked) {
  const std::string configure =
      R"({"idp":)" + std::string(kOidc) + R"(,"loopbackPort":53682,"adminSignIn":false})";
  EXPECT_TRUE(call("business_sso_screen").starts_with(R"(err:{"code":"not_initialized")"));
  EXPECT_TRUE(
      call("business_sso_configure", configure).starts_with(R"(err:{"code":"not_initialized")"));
  // The account key store opens before the membership is looked at: this device has no chip and
  // the development deployment no software keys.
  install_and_unlock();
  const std::string refused = R"(err:{"code":"hardware_unavailable")";
  EXPECT_TRUE(call("business_sso_screen").starts_with(refused));
  EXPECT_TRUE(call("business_sso_configure", configure).starts_with(refused));
  EXPECT_TRUE(call("business_scim_token").starts_with(refused));
  EXPECT_TRUE(call("business_sso_sync").starts_with(refused));
  // The administrator sign-in presents no organisation key: this account never had the screen
  // store a single-sign-on id.
  EXPECT_TRUE(call("business_sso_admin_sign_in", R"({"done":"Done"})")
                  .starts_with(R"(err:{"code":"sso_required")"));
  EXPECT_EQ(calls_of("/v1/org/sso"), 0u);
  EXPECT_EQ(calls_of("/v1/org/scim/token"), 0u);
  EXPECT_EQ(calls_of("/v1/org/sso/users"), 0u);
}

TEST_F(SsoCommandsTest, MalformedArgumentsAreRefusedBeforeAnythingRuns) {
  install_and_unlock();
  const std::string oidc(kOidc);
  const std::string cases[] = {
      R"({"idp":{"protocol":"oidc"},"loopbackPort":1,"adminSignIn":false})",
      R"({"idp":{"oidc":{"issuer":"i","client_id":"c"}},"loopbackPort":1,"adminSignIn":false})",
      R"({"idp":)" + oidc + R"(,"loopbackPort":65536,"adminSignIn":false})",
      R"({"idp":)" + oidc + R"(,"loopbackPort":-1,"adminSignIn":false})",
      R"({"idp":)" + oidc + R"(,"loopbackPort":1,"adminSignIn":"yes"})",
      R"({"idp":)" + oidc + R"(,"adminSignIn":false})",
  };
  for (const std::string& body : cases) {
    SCOPED_TRACE(body);
    const std::string answer = call("business_sso_configure", body);
    EXPECT_TRUE(answer.starts_with("err:")) << answer;
    EXPECT_EQ(answer.find("hardware_unavailable"), std::string::npos) << answer;
  }
  EXPECT_EQ(calls_of("/v1/org/sso"), 0u);
}

// One HTTP/1.1 request to 127.0.0.1:`port`; the whole answer ("" when nothing connects).
std::string http_exchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    std::array<char, 4096> chunk{};
    for (ssize_t n; (n = ::recv(fd, chunk.data(), chunk.size(), 0)) > 0;)
      answer.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

class SsoJoinFixture : public SsoCommandsTest {
 protected:
  // An organisation invitation for "ann@acme.test" whose seat the billing service holds, as the
  // service's enrolment answers it; "" when it cannot be made.
  std::string held_invitation() {
    std::array<std::uint8_t, 32> secret{};
    secret.fill(0x5A);
    const proto::Id16 seat{0x42, 1};
    auto invitation = proto::make_invitation(secret, *proto::parse_mail_address("ann@acme.test"),
                                             *proto::parse_user_address("ada.aaaa-bbbb-cccc"),
                                             proto::Digest32{}, unix_now_secs() + 1'209'600);
    if (!invitation) return {};
    const crypto::Key32 key{std::span<const std::uint8_t, 32>(secret)};
    const bool held = rt::block_on(world_.handle(),
                                   net::family_seats_call(billing_client().value(),
                                                          net::BillingAuth::bearer(key), seat, key))
                          .has_value();
    if (!held) return {};
    return proto::encode_invite_text(*invitation, proto::InviteKind::Organisation).value_or("");
  }
};

// A stand-in for the system browser: it records each address it is asked to open and, on a
// thread of its own, the pages `visit` sees for it; opening a file is refused. A subclass joins
// the threads in its own destructor, before its members go.
class RecordingOpener : public host::Opener {
 public:
  // Waits for the pages asked for.
  void join() {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(m_);
      all.swap(threads_);
    }
    for (auto& t : all) t.join();
  }
  std::expected<void, host::OpenError> open_url(std::string_view url) final {
    if (auto e = host::check_open_url(url)) return std::unexpected(std::move(*e));
    std::lock_guard lock(m_);
    opened_.emplace_back(url);
    threads_.emplace_back([this, address = std::string(url)] {
      const std::vector<std::string> seen = visit(address);
      std::lock_guard inner(m_);
      pages_.insert(pages_.end(), seen.begin(), seen.end());
    });
    return {};
  }
  std::expected<void, host::OpenError> open_path(std::string_view) final {
    return std::unexpected(host::OpenError{host::OpenError::Kind::StartFailed, "no files"});
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(m_);
    return opened_;
  }
  std::vector<std::string> pages() {
    std::lock_guard lock(m_);
    return pages_;
  }

 protected:
  // The pages the browser sees for one address, in order.
  virtual std::vector<std::string> visit(const std::string& address) = 0;
  std::mutex m_;
  std::vector<std::string> opened_;  // under m_

 private:
  std::vector<std::string> pages_;
  std::vector<std::thread> threads_;
};

// The browser the sign-in opens: it does what the identity provider's page would once the person
// has signed in, posting a SAML answer with the sign-in's relay state to the loopback address
// (first a stray request on another path, which must not end the wait), after `signing_in`: the
// time the person takes at the provider.
class LoopbackBrowser final : public RecordingOpener {
 public:
  explicit LoopbackBrowser(std::uint16_t port,
                           std::chrono::milliseconds signing_in = std::chrono::milliseconds(0))
      : port_(port), signing_in_(signing_in) {}
  ~LoopbackBrowser() override { join(); }

 private:
  std::vector<std::string> visit(const std::string& opened) override {
    std::this_thread::sleep_for(signing_in_);
    const auto at = opened.find("RelayState=");
    std::string relay = at == std::string::npos ? "" : opened.substr(at + 11);
    relay = relay.substr(0, relay.find('&'));
    const std::string stray =
        http_exchange(port_, "GET /favicon.ico HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string body = "SAMLResponse=PHNhbWw%2B&RelayState=" + relay;
    const std::string page =
        http_exchange(port_,
                      "POST /sso/saml HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                      "application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    return {stray, page};
  }

  std::uint16_t port_;
  std::chrono::milliseconds signing_in_;
};

TEST_F(SsoJoinFixture, TheJoinLinkSignsInAndJoinsWithTheInvitationTheServiceIssues) {
  auto capture = std::make_shared<rt::log::CaptureLayer>();
  rt::log::replace(*rt::log::Filter::parse("info"), {capture});
  const proto::Id16 id{0xB2, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::string link = proto::org_sso_link_text(id);
  const std::string sign_in_path = "/v1/sso/" + proto::id16_to_hex(id);
  auto join = [&](const std::string& text) {
    return call("business_sso_join",
                nlohmann::json{{"link", text}, {"done", "Signed in <ok>"}}.dump());
  };
  // Malformed links are refused before anything is asked, even without a session.
  const std::string payload = link.substr(std::string_view("vantrel-org-sso:").size());
  const std::string malformed[] = {
      "VANTREL-ORG-SSO:" + payload,
      "vantrel-org-sso:" + std::string(129, 'A'),
      link + "=",
      "vantrel-org-sso:",
  };
  for (const std::string& text : malformed)
    EXPECT_TRUE(join(text).starts_with(R"(err:{"code":"invalid_link")")) << text;
  EXPECT_TRUE(join("  " + link + " ").starts_with(R"(err:{"code":"not_initialized")"));
  EXPECT_EQ(calls_of(sign_in_path), 0u);

  install_and_unlock();
  const std::uint16_t port = vantrel::testing::sso_free_port();
  ASSERT_NE(port, 0);
  auto browser = std::make_shared<LoopbackBrowser>(port);
  world_.states().find<Mail>()->opener = browser;
  // A link the service does not know: its refusal's kind, nothing opened.
  EXPECT_TRUE(join(link).starts_with(R"(err:{"code":"server_rejected")"));
  EXPECT_TRUE(browser->opened().empty());

  // The organisation's SAML provider; the invitation the service answers holds a seat.
  net::SsoSignInConfig config;
  proto::SamlConfig saml;
  saml.idp_entity_id = *proto::BoundedString<512>::from("https://idp.acme.test/idp");
  saml.sso_url = *proto::BoundedString<1024>::from("https://idp.acme.test/sso");
  saml.sp_entity_id = *proto::BoundedString<512>::from("urn:vantrel:desktop");
  config.idp.provider = saml;
  config.loopback_port = port;
  billing_.set_sso_sign_in(proto::id16_to_hex(id), config);
  const std::string invite = held_invitation();
  ASSERT_FALSE(invite.empty());

  // The service's refusals of the enrolment: their kinds, the account as it was.
  struct Refused {
    std::uint32_t reason;
    const char* code;
  };
  for (const Refused r : {Refused{14, "not_provisioned"}, Refused{15, "already_enrolled"}}) {
    billing_.script(sign_in_path + "/enroll",
                    {vantrel::testing::BillingDouble::refusal(403, r.reason)});
    const std::string reply = join(link);
    EXPECT_TRUE(reply.starts_with(std::string(R"(err:{"code":")") + r.code)) << reply;
  }
  EXPECT_EQ(calls_of("/v1/family/claim"), 0u);

  billing_.set_sso_enroll_answer(invite);
  const std::string joined = join(" " + link + "\n");
  ASSERT_TRUE(joined.starts_with("ok:")) << joined;
  const auto status = nlohmann::json::parse(joined.substr(3));
  EXPECT_EQ(status["business"]["role"], "member");
  EXPECT_EQ(status["business"]["address"], "ann@acme.test");
  EXPECT_EQ(calls_of("/v1/family/claim"), 1u);
  // The provider's address opened; the stray request got "Not Found" and the answer the page
  // with the escaped text.
  const auto opened = browser->opened();
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_TRUE(opened.back().starts_with("https://idp.acme.test/sso?SAMLRequest=")) << opened.back();
  EXPECT_TRUE(vantrel::testing::eventually([&] { return browser->pages().size() == 6; }));
  const auto pages = browser->pages();
  EXPECT_TRUE(pages[4].starts_with("HTTP/1.1 404")) << pages[4];
  EXPECT_TRUE(pages[5].starts_with("HTTP/1.1 200")) << pages[5];
  EXPECT_NE(pages[5].find("Signed in &lt;ok&gt;"), std::string::npos) << pages[5];
  // The membership is stored: a second join is already_initialized after its sign-in.
  EXPECT_TRUE(join(link).starts_with(R"(err:{"code":"already_initialized")"));

  const auto events = capture->named("business_sso_joined");
  // Every completed run of the command body is logged; the glue's refusals are not runs.
  ASSERT_FALSE(events.empty());
  std::size_t infos = 0;
  for (const auto& e : events) {
    infos += e.level == rt::log::Level::Info ? 1 : 0;
    for (const auto& [key, value] : e.fields)
      EXPECT_EQ(value.find("vantrel-org-invite:"), std::string::npos);
  }
  EXPECT_EQ(infos, 1u);
  rt::log::uninstall();
}

// The administrator's sign-in answers the gate at the time it ends, not the time it began: a
// sign-in the service lets last one second, finished at the provider two seconds later, is
// answered closed.
TEST_F(SsoJoinFixture, TheSignInAnswersTheGateAtTheTimeItEnds) {
  VANTREL_SWTPM(tpm);
  OrgChip chip;
  chip.use(tpm);
  add_business_commands(world_.registry());
  install_and_unlock();
  const std::uint16_t port = vantrel::testing::sso_free_port();
  ASSERT_NE(port, 0);
  auto browser = std::make_shared<LoopbackBrowser>(port, std::chrono::milliseconds(2500));
  world_.states().find<Mail>()->opener = browser;
  ASSERT_TRUE(
      call("business_create", R"({"name":"Acme","domain":"acme.test"})").starts_with("ok:"));
  api::AppSessionHandle app = api::slot_current(world_.slot());
  ASSERT_TRUE(app && app->session);
  const mail::EngineHandle engine = api::session_engine(*app->session);
  auto loaded = rt::block_on(world_.handle(), api::records::load_business_state(engine));
  ASSERT_TRUE(loaded && *loaded);
  proto::BusinessState business = std::move(**loaded);
  ASSERT_TRUE(api::business::publish_org_address(business, "admin-ann@acme.test", unix_now_secs()));
  ASSERT_TRUE(rt::block_on(world_.handle(), api::records::save_business_state(engine, business)));
  const proto::Id16 id{0xC4, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  proto::SsoGateState sso;
  sso.sso_id = id;
  sso.admin_sign_in_required = true;
  ASSERT_TRUE(rt::block_on(world_.handle(), api::records::save_sso_state(engine, sso)));
  net::SsoSignInConfig config;
  proto::SamlConfig saml;
  saml.idp_entity_id = *proto::BoundedString<512>::from("https://idp.acme.test/idp");
  saml.sso_url = *proto::BoundedString<1024>::from("https://idp.acme.test/sso");
  saml.sp_entity_id = *proto::BoundedString<512>::from("urn:vantrel:desktop");
  config.idp.provider = saml;
  config.loopback_port = port;
  billing_.set_sso_sign_in(proto::id16_to_hex(id), config);
  billing_.set_sso_exchange([](const std::string&, const proto::SsoProof&) {
    return std::optional<std::string>("ann@acme.test");
  });
  const std::uint64_t expires_at = unix_now_secs() + 1;
  billing_.set_sso_admin_expiry(expires_at);
  EXPECT_EQ(
      call("business_sso_admin_sign_in", R"({"done":"Signed in."})"),
      "ok:{\"required\":true,\"open\":false,\"expires_at\":" + std::to_string(expires_at) + "}");
  EXPECT_EQ(browser->opened().size(), 1u);
}

// The system browser, for real: each address the program opens goes to headless chromium driven
// through chromedriver (the peer script's "chromium" mode), which fills the provider's sign-in
// form and follows it back to the loopback listener.
class ChromiumOpener final : public RecordingOpener {
 public:
  explicit ChromiumOpener(vantrel::testing::ChildProcess& browser) : browser_(browser) {}
  ~ChromiumOpener() override { join(); }
  // The value of `name` in the query of the last address opened.
  std::string last_query_value(std::string_view name) {
    std::lock_guard lock(m_);
    if (opened_.empty()) return {};
    const std::string& url = opened_.back();
    const std::string key = "&" + std::string(name) + "=";
    auto at = url.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    return url.substr(at, url.find('&', at) - at);
  }

 private:
  std::vector<std::string> visit(const std::string& address) override {
    std::lock_guard one(asking_);  // one page at a time
    return {browser_.ask(address, std::chrono::seconds(120))};
  }

  vantrel::testing::ChildProcess& browser_;
  std::mutex asking_;
};

std::string after_space(const std::string& line) { return line.substr(line.find(' ') + 1); }

// The commands against real outside parties: npm oidc-provider run by node (PKCE required, its
// development sign-in form) and the SAML identity provider double (python3-xmlsec), a real
// browser, and the billing double, which redeems the code at the provider or checks the SAML
// signature with xmlsec1. Skipped locally when a party is missing; a failure under CI=true.
class SsoCommandsE2e : public SsoJoinFixture {
 protected:
  static constexpr std::string_view kClientId = "vantrel-desktop";
  static constexpr std::string_view kLogin = "ann@acme.test";
  static constexpr std::string_view kDone = "Signed in. Back to Quenvale.";

  void SetUp() override {
    SsoJoinFixture::SetUp();
    root_ = vantrel::testing::sso_checkout_dir();
    if (auto missing = vantrel::testing::missing_sso_peer(root_, true)) {
      if (vantrel::testing::in_ci()) FAIL() << *missing;
      GTEST_SKIP() << *missing;
    }
    peer_ = (*root_ / "testing/sso/sso_peer.py").string();
    // The providers serve https (the program opens only https sign-in pages) with a certificate
    // for 127.0.0.1 made now; the service's side trusts it through SSL_CERT_FILE.
    char scratch_template[] = "/tmp/vantrel-sso-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(scratch_template), nullptr);
    scratch_ = scratch_template;
    ASSERT_TRUE(vantrel::testing::make_sso_tls_certificate(scratch_));
    const std::string cert = (scratch_ / "tls.pem").string();
    const std::string key = (scratch_ / "tls-key.pem").string();
    tls_.emplace_back("VANTREL_SSO_TLS_CERT", cert.c_str());
    tls_.emplace_back("VANTREL_SSO_TLS_KEY", key.c_str());
    tls_.emplace_back("SSL_CERT_FILE", cert.c_str());
    add_business_commands(world_.registry());
    port_ = vantrel::testing::sso_free_port();
    ASSERT_NE(port_, 0);
    ASSERT_TRUE(
        browser_.start({vantrel::testing::sso_python(), peer_, "chromium", std::string(kLogin)}) &&
        browser_.end_with_this_process());
    opener_ = std::make_shared<ChromiumOpener>(browser_);
  }
  // The account unlocked, with the browser as the desktop's opener (the unlock sets the opener
  // the program's desktop gives, so the browser comes after it).
  void unlock_with_browser() {
    install_and_unlock();
    world_.states().find<Mail>()->opener = opener_;
  }
  void TearDown() override {
    for (auto* p : {&browser_, &provider_, &exchange_}) p->stop();
    if (opener_) opener_->join();
    if (auto* mail = world_.states().find<Mail>()) mail->opener = nullptr;
    tls_.clear();
    std::error_code ignored;
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_, ignored);
    SsoJoinFixture::TearDown();
  }

  // The OpenID Connect provider and the service's redemption of its codes; the sign-in settings
  // of `id` name it.
  void use_oidc_provider(const proto::Id16& id) {
    ASSERT_TRUE(provider_.start({"node", (*root_ / "tests/sso-idp/oidc_provider.mjs").string(),
                                 std::string(kClientId), api::oidc_redirect_url(port_)}));
    ASSERT_TRUE(provider_.end_with_this_process());
    const auto ready = provider_.read_line(std::chrono::seconds(60));
    ASSERT_TRUE(ready && ready->starts_with("ready ")) << ready.value_or("(nothing)");
    const std::string issuer = "https://127.0.0.1:" + after_space(*ready);
    ASSERT_TRUE(exchange_.start({vantrel::testing::sso_python(), peer_, "redeem", issuer + "/token",
                                 std::string(kClientId)}));
    ASSERT_TRUE(exchange_.end_with_this_process());
    billing_.set_sso_exchange(
        [this](const std::string&, const proto::SsoProof& proof) -> std::optional<std::string> {
          const auto* oidc = std::get_if<proto::SsoProof::Oidc>(&proof.answer);
          if (!oidc) return std::nullopt;
          // The nonce the program put into the address it opened.
          const std::string nonce = opener_->last_query_value("nonce");
          std::lock_guard lock(exchange_mutex_);
          const std::string line =
              exchange_.ask(oidc->first + " " + oidc->second + " " + oidc->third + " " + nonce,
                            std::chrono::seconds(60));
          if (!line.starts_with("ok ")) return std::nullopt;
          return after_space(line);
        });
    net::SsoSignInConfig config;
    config.idp.provider =
        proto::OidcConfig{*proto::BoundedString<512>::from(issuer),
                          *proto::BoundedString<256>::from(std::string(kClientId)),
                          *proto::BoundedString<64>::from("email")};
    config.hint = *proto::BoundedString<2048>::from(issuer + "/auth");
    config.loopback_port = port_;
    billing_.set_sso_sign_in(proto::id16_to_hex(id), config);
  }

  // A command that waits for the person in the browser: answered within two minutes.
  std::string call_signing_in(const std::string& command, const std::string& body) {
    const std::size_t before = answers_.size();
    EXPECT_TRUE(
        world_.registry().ipc_invoke_handler(json_invocation(answers_, command, body, states_)));
    EXPECT_TRUE(vantrel::testing::eventually([&] { return answers_.size() > before; },
                                             std::chrono::seconds(120)));
    auto all = answers_.take();
    return all.empty() ? std::string() : reply_text(all.back().reply);
  }
  std::string join(const proto::Id16& id) {
    return call_signing_in(
        "business_sso_join",
        nlohmann::json{{"link", proto::org_sso_link_text(id)}, {"done", kDone}}.dump());
  }
  void expect_joined(const std::string& reply, std::string_view callback_path) {
    ASSERT_TRUE(reply.starts_with("ok:"))
        << reply << "; the browser: "
        << (opener_->pages().empty() ? std::string("(no page)") : opener_->pages().back())
        << "; addresses opened: " << opener_->opened().size();
    const auto status = nlohmann::json::parse(reply.substr(3));
    EXPECT_EQ(status["business"]["role"], "member");
    EXPECT_EQ(status["business"]["address"], "ann@acme.test");
    EXPECT_EQ(calls_of("/v1/family/claim"), 1u);
    ASSERT_TRUE(vantrel::testing::eventually([&] { return !opener_->pages().empty(); }));
    const std::string page = opener_->pages().back();
    EXPECT_TRUE(page.starts_with("page http://127.0.0.1:" + std::to_string(port_) +
                                 std::string(callback_path)))
        << page;
    EXPECT_TRUE(page.ends_with(kDone)) << page;
  }

  std::optional<std::filesystem::path> root_;
  std::string peer_;
  std::filesystem::path scratch_;
  std::list<vantrel::testing::ScopedEnv> tls_;
  std::uint16_t port_ = 0;
  vantrel::testing::ChildProcess browser_;
  vantrel::testing::ChildProcess provider_;
  vantrel::testing::ChildProcess exchange_;
  std::mutex exchange_mutex_;
  std::shared_ptr<ChromiumOpener> opener_;
  OrgChip chip_;
};

TEST_F(SsoCommandsE2e, AJoinLinkSignsInAtTheOpenIdConnectProviderAndTheAccountJoins) {
  unlock_with_browser();
  const proto::Id16 id{0xA1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  use_oidc_provider(id);
  const std::string invite = held_invitation();
  ASSERT_FALSE(invite.empty());
  billing_.set_sso_enroll_answer(invite);
  expect_joined(join(id), "/sso/oidc?code=");
  EXPECT_TRUE(opener_->opened().front().find("code_challenge_method=S256") != std::string::npos);
}

TEST_F(SsoCommandsE2e, AnAdministratorsSignInOpensTheGateUntilItsExpiry) {
  VANTREL_SWTPM(tpm);
  chip_.use(tpm);
  unlock_with_browser();
  const proto::Id16 id{0xA2, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  use_oidc_provider(id);
  // An owner whose organisation address is the name the service vouches for at "/admin".
  ASSERT_TRUE(
      call("business_create", R"({"name":"Acme","domain":"acme.test"})").starts_with("ok:"));
  api::AppSessionHandle app = api::slot_current(world_.slot());
  ASSERT_TRUE(app && app->session);
  const mail::EngineHandle engine = api::session_engine(*app->session);
  auto loaded = rt::block_on(world_.handle(), api::records::load_business_state(engine));
  ASSERT_TRUE(loaded && *loaded);
  proto::BusinessState business = std::move(**loaded);
  ASSERT_TRUE(api::business::publish_org_address(business, "admin-" + std::string(kLogin),
                                                 unix_now_secs()));
  ASSERT_TRUE(rt::block_on(world_.handle(), api::records::save_business_state(engine, business)));
  proto::SsoGateState sso;
  sso.sso_id = id;
  sso.admin_sign_in_required = true;
  ASSERT_TRUE(rt::block_on(world_.handle(), api::records::save_sso_state(engine, sso)));
  EXPECT_EQ(call("business_sso_gate"), R"(ok:{"required":true,"open":false,"expires_at":0})");

  // The service answers a sign-in of an hour; the browser's wait cannot outlast it.
  const std::uint64_t expires_at = unix_now_secs() + 3600;
  billing_.set_sso_admin_expiry(expires_at);
  const std::string signed_in =
      call_signing_in("business_sso_admin_sign_in", nlohmann::json{{"done", kDone}}.dump());
  EXPECT_EQ(signed_in, "ok:{\"required\":true,\"open\":true,\"expires_at\":" +
                           std::to_string(expires_at) + "}");
  EXPECT_TRUE(call("business_sso_gate").find(R"("open":true)") != std::string::npos);
  // The recorded sign-in is the service's: the own organisation address until its expiry.
  auto recorded = rt::block_on(world_.handle(), api::records::load_sso_state(engine));
  ASSERT_TRUE(recorded && *recorded && (*recorded)->admin_sign_in);
  EXPECT_EQ((*recorded)->admin_sign_in->user.view(), "admin-" + std::string(kLogin));
  EXPECT_EQ((*recorded)->admin_sign_in->expires_at, expires_at);
  // The clock reaches the expiry: the recorded sign-in is moved to end now, and the gate, which
  // reads the clock on every call, closes by itself; nothing else changes.
  proto::SsoGateState ending = **recorded;
  const std::uint64_t ended_at = unix_now_secs();
  ending.admin_sign_in->expires_at = ended_at;
  ASSERT_TRUE(rt::block_on(world_.handle(), api::records::save_sso_state(engine, ending)));
  EXPECT_EQ(call("business_sso_gate"), "ok:{\"required\":true,\"open\":false,\"expires_at\":" +
                                           std::to_string(ended_at) + "}");
  // A minute before it, the same record still opens it.
  ending.admin_sign_in->expires_at = unix_now_secs() + 60;
  ASSERT_TRUE(rt::block_on(world_.handle(), api::records::save_sso_state(engine, ending)));
  EXPECT_TRUE(call("business_sso_gate").find(R"("open":true)") != std::string::npos);
}

TEST_F(SsoCommandsE2e, AJoinLinkSignsInAtTheSamlProviderAndTheAccountJoins) {
  unlock_with_browser();
  char scratch_template[] = "/tmp/vantrel-saml-join-XXXXXX";
  ASSERT_NE(::mkdtemp(scratch_template), nullptr);
  const std::filesystem::path scratch = scratch_template;
  ASSERT_TRUE(provider_.start(
      {vantrel::testing::sso_python(), peer_, "saml-idp", std::string(kLogin), scratch.string()}));
  ASSERT_TRUE(provider_.end_with_this_process(scratch));
  const auto ready = provider_.read_line(std::chrono::seconds(60));
  ASSERT_TRUE(ready && ready->starts_with("ready ")) << ready.value_or("(nothing)");
  const std::string idp = "https://127.0.0.1:" + after_space(*ready);
  ASSERT_TRUE(exchange_.start(
      {vantrel::testing::sso_python(), peer_, "saml-verify", (scratch / "idp.pem").string()}));
  ASSERT_TRUE(exchange_.end_with_this_process());
  billing_.set_sso_exchange(
      [this](const std::string&, const proto::SsoProof& proof) -> std::optional<std::string> {
        const auto* saml = std::get_if<proto::SsoProof::Saml>(&proof.answer);
        if (!saml) return std::nullopt;
        std::lock_guard lock(exchange_mutex_);
        const std::string line =
            exchange_.ask(saml->first + " " + saml->second, std::chrono::seconds(60));
        if (!line.starts_with("ok ")) return std::nullopt;
        return after_space(line);
      });
  const proto::Id16 id{0xB3, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  net::SsoSignInConfig config;
  proto::SamlConfig saml;
  saml.idp_entity_id = *proto::BoundedString<512>::from(idp + "/idp");
  saml.sso_url = *proto::BoundedString<1024>::from(idp + "/sso");
  saml.sp_entity_id = *proto::BoundedString<512>::from("urn:vantrel:desktop");
  config.idp.provider = saml;
  config.loopback_port = port_;
  billing_.set_sso_sign_in(proto::id16_to_hex(id), config);
  const std::string invite = held_invitation();
  ASSERT_FALSE(invite.empty());
  billing_.set_sso_enroll_answer(invite);
  expect_joined(join(id), "/sso/saml");
  provider_.write_line("stop");
  provider_.stop();
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
}

}  // namespace
}  // namespace vantrel::shell::testing
