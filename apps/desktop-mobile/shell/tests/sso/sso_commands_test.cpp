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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../billing/billing_fixture.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/proto/org/invitation.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/host/desktop_services.hpp"
#include "vantrel/shell/mail/mail_source.hpp"
#include "vantrel/shell/shell/endpoints.hpp"
#include "vantrel/shell/sso/sso_commands.hpp"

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

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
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

// The browser the sign-in opens: it does what the identity provider's page would once the person
// has signed in, posting a SAML answer with the sign-in's relay state to the loopback address
// (first a stray request on another path, which must not end the wait).
class LoopbackBrowser final : public host::Opener {
 public:
  explicit LoopbackBrowser(std::uint16_t port) : port_(port) {}
  ~LoopbackBrowser() override {
    for (auto& t : threads_) t.join();
  }
  std::expected<void, host::OpenError> open_url(std::string_view url) override {
    if (auto e = host::check_open_url(url)) return std::unexpected(std::move(*e));
    const std::string opened(url);
    std::lock_guard lock(m_);
    opened_.push_back(opened);
    threads_.emplace_back([this, opened] {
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
      std::lock_guard inner(m_);
      pages_.push_back(stray);
      pages_.push_back(page);
    });
    return {};
  }
  std::expected<void, host::OpenError> open_path(std::string_view) override {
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

 private:
  std::uint16_t port_;
  std::mutex m_;
  std::vector<std::string> opened_;
  std::vector<std::string> pages_;
  std::vector<std::thread> threads_;
};

TEST_F(SsoCommandsTest, TheJoinLinkSignsInAndJoinsWithTheInvitationTheServiceIssues) {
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
  const std::uint16_t port = free_port();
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
  std::array<std::uint8_t, 32> secret{};
  secret.fill(0x5A);
  const proto::Id16 seat{0x42, 1};
  const std::uint64_t now = unix_now_secs();
  auto invitation = proto::make_invitation(secret, *proto::parse_mail_address("ann@acme.test"),
                                           *proto::parse_user_address("ada.aaaa-bbbb-cccc"),
                                           proto::Digest32{}, now + 1'209'600);
  ASSERT_TRUE(invitation);
  const std::string invite =
      *proto::encode_invite_text(*invitation, proto::InviteKind::Organisation);
  crypto::Key32 org_key{std::span<const std::uint8_t, 32>(secret)};
  ASSERT_TRUE(rt::block_on(
      world_.handle(),
      net::family_seats_call(billing_client().value(), net::BillingAuth::bearer(org_key), seat,
                             crypto::Key32{std::span<const std::uint8_t, 32>(secret)})));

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

}  // namespace
}  // namespace vantrel::shell::testing
